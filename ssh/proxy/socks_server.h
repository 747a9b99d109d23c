// The SOCKS5 server on a forwarder's listener: accepting clients, reading
// their handshake (socks_handshake.h) and writing the replies. A client
// whose handshake names an allowed target becomes an open connection slot
// and is routed by the engine's owner; the reply that tells it the outcome
// is sent when the slot is handed off or refused.
//
// The handshake reads exactly the bytes each phase needs, so whatever the
// client sends after its request stays in the socket for the next owner.
// Everything runs on the engine's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"
#include "ssh/proxy/socks_handshake.h"

// How long a handshake or a reply may stall.
constexpr uint64_t SOCKS_IDLE_MS = 5000;

// Read event of a listening socket: accepts every waiting client.
void socks_listener_on_accept(void* context);
void socks_accept(SocketEngine* engine, ConnHandle listener);
// Read event of a client socket.
void socks_handshake_step(void* context);
// The replies the engine sends for a SOCKS slot that is handed off or
// refused; a failure with code 0 sends nothing and gives false.
bool socks_send_success(SocketEngine* engine, ConnHandle connection);
bool socks_send_failure(SocketEngine* engine, ConnHandle connection, int32_t code);
// The engine's probe saw the client end (end_of_stream) or a read error.
void socks_fail_read(SocketEngine* engine, ConnHandle connection, bool end_of_stream, int error_number);
// Logs the recorded failure when flagged and frees the state.
void socks_state_free(SocksHandshake* state, int fd);
