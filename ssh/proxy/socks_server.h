// The server side of SOCKS version 5 on a forwarder's listener: CONNECT
// only, with the username/password sub-negotiation when the listener
// requires authentication. A client whose handshake names an allowed target
// becomes an open connection slot and is routed by the engine's owner; the
// reply that tells it the outcome is sent when the slot is handed off or
// refused.
//
// The handshake reads exactly the bytes each phase needs, so whatever the
// client sends after its request stays in the socket for the next owner.
// Everything runs on the engine's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"

// Why a handshake failed: kind in the low 32 bits, detail (an errno, a
// command or an address type) in the high 32 bits.
using SocksFailure = uint64_t;

enum SocksFailureKind : uint32_t {
  SOCKS_FAILURE_READ = 0,
  SOCKS_FAILURE_WRITE = 1,
  SOCKS_FAILURE_TIMED_OUT = 2,
  SOCKS_FAILURE_CLOSED = 3,
  SOCKS_FAILURE_GREETING = 4,
  SOCKS_FAILURE_NO_METHOD = 5,
  SOCKS_FAILURE_AUTHENTICATION = 6,
  SOCKS_FAILURE_REQUEST = 7,
  SOCKS_FAILURE_COMMAND = 8,
  SOCKS_FAILURE_ADDRESS_TYPE = 9,
};

inline SocksFailure socks_failure(uint32_t kind, uint32_t detail) {
  return static_cast<uint64_t>(kind) | (static_cast<uint64_t>(detail) << 32);
}

// The failure's text, formatted into `out` (256 bytes are enough).
void socks_failure_text(SocksFailure failure, char* out, size_t size);

enum SocksPhase : uint32_t {
  SOCKS_PHASE_GREETING = 0,     // VER, NMETHODS
  SOCKS_PHASE_METHODS = 1,
  SOCKS_PHASE_AUTH_HEADER = 2,  // VER, ULEN
  SOCKS_PHASE_USERNAME = 3,
  SOCKS_PHASE_PASSWORD_LENGTH = 4,
  SOCKS_PHASE_PASSWORD = 5,
  SOCKS_PHASE_REQUEST = 6,  // VER, CMD, RSV, ATYP
  SOCKS_PHASE_DOMAIN_LENGTH = 7,
  SOCKS_PHASE_ADDRESS = 8,
  SOCKS_PHASE_PORT = 9,
};

// One accepted client's handshake; owned by its connection slot.
struct SocksHandshake {
  char username[255];  // the listener's credentials
  size_t username_length;
  char password[255];
  size_t password_length;
  char received_username[255];
  size_t received_username_length;
  char host[256];  // the request's host as text, NUL-terminated
  size_t host_length;
  SocksFailure failure;
  uint8_t log_failure;  // the failure is logged when the state is freed
  uint32_t phase;       // SocksPhase
  uint8_t address_type;
  uint8_t input[255];
  uint64_t needed;
  uint64_t received;
  uint8_t output[32];  // pending bytes lie between start and end
  uint64_t output_end;
  uint64_t output_start;
  uint8_t auth_required;
};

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
