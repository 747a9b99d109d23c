// The TCP connector: opens the TCP connection a new SSH connection is built
// on. The server's name is resolved on the global concurrent queue; the
// resolved addresses are tried one after another with non-blocking connects,
// each watched by a write source and limited to 10 seconds. Each connection
// being made lives in a TCP-connect slot of a SocketEngine, on the engine's
// queue, and reports to its requester exactly once: the connected socket, or
// an SshError.
#pragma once

#include <netdb.h>

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"
#include "ssh/core/ssh_error.h"

// Who asked for the connection (the session pool's connection being
// created embeds one). Both run on the engine's queue; exactly one of them
// runs, once.
struct TcpConnectRequester {
  // The socket is connected, blocking, close-on-exec, with TCP_NODELAY; it
  // belongs to the requester from here on.
  void (*connected)(TcpConnectRequester* requester, int socket);
  // The error's texts are valid only during the call.
  void (*failed)(TcpConnectRequester* requester, SshError error);
};

struct TcpConnectHandle {
  uint64_t index;
  uint64_t generation;  // 0: none
};

// Why a slot ended without a socket.
enum TcpConnectFailure : int32_t {
  TCP_CONNECT_RESOLUTION_FAILED = 0,
  TCP_CONNECT_CONNECTION_FAILED = 1,
  TCP_CONNECT_CANCELLED = 2,
};

using TcpConnectStep = void (*)(SocketEngine* engine, uint64_t index);

// An entry of the engine's TCP-connect table; zero-filled when free (except
// its generation).
struct TcpConnectSlot {
  uint64_t generation;
  char* host;  // owned copy, NUL-terminated
  size_t host_length;
  int32_t port;
  TcpConnectRequester* requester;
  addrinfo* addresses;  // owned resolver list
  addrinfo* current;    // the address being tried
  int socket;           // -1 when none
  dispatch_source_t write_source;
  dispatch_source_t timer_source;
  char address_text[1059];  // "host:port" of the address being tried, numeric
  int32_t last_error;       // errno of the last failed attempt
  uint64_t attempt;         // stale source events carry an older number
  bool active;
  bool waiting_for_cancel;  // the write source's cancel handler runs `stored`
  TcpConnectStep stored;    // runs once the sources are gone
  int32_t failure_kind;     // TcpConnectFailure
  int32_t error_number;     // resolver code or errno
};

// How long one connect attempt may take.
constexpr uint64_t TCP_CONNECT_ATTEMPT_NS = 10ull * 1000000000ull;

// Starts connecting to host:port. On the engine's queue. On success the
// handle is written to *handle_out and true returned; nothing of the
// requester has run yet. When it fails at once the requester's failure path
// has already run, inside this call, false is returned and *handle_out is
// left untouched (the failure path may have started a newer connection that
// stored its own handle there).
bool tcp_connect_start(SocketEngine* engine, const char* host, size_t host_length, int32_t port,
                       TcpConnectRequester* requester, TcpConnectHandle* handle_out);

// Ends the connection being made with "The SSH operation was cancelled.";
// false for a stale handle or one that is already ending. The requester hears
// of it once the slot's sources are gone (at once while the name is still
// being resolved).
bool tcp_connect_cancel(SocketEngine* engine, TcpConnectHandle handle);

// Cancels every active slot (the engine's release).
void tcp_connect_cancel_all(SocketEngine* engine);

// The slot of a live handle, or none (tests and diagnostics).
TcpConnectSlot* tcp_connect_slot_at(SocketEngine* engine, TcpConnectHandle handle);
