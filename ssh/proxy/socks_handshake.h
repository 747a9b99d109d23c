// The SOCKS version 5 handshake as the server reads it: CONNECT only, with
// the username/password sub-negotiation when the listener requires
// authentication. The parser works on one phase at a time: the caller
// fills `input` with the `needed` bytes of the current phase and calls
// socks_handshake_advance, which says what to do and sets up the next phase.
// No sockets here; the server (socks_server.h) does the reading and writing.
#pragma once

#include <cstddef>
#include <cstdint>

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
  SOCKS_PHASE_GREETING = 0,  // VER, NMETHODS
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

enum SocksStepKind : uint32_t {
  SOCKS_STEP_CONTINUE = 0,  // read the next phase
  SOCKS_STEP_ANSWER = 1,    // send `bytes` (2) and read the next phase
  SOCKS_STEP_REPLY = 2,     // send `bytes`, then close; the failure is logged
  SOCKS_STEP_FAIL = 3,      // close at once; the failure is logged
  SOCKS_STEP_REQUEST = 4,   // complete: state->host and `port` name the target
};

constexpr size_t SOCKS_REPLY_SIZE = 10;

struct SocksStep {
  uint32_t kind;  // SocksStepKind
  uint8_t bytes[SOCKS_REPLY_SIZE];
  size_t length;
  SocksFailure failure;
  uint16_t port;
};

// The reply to a request: version 5, the code, and 127.0.0.1 port 0 as the
// bound address.
void socks_reply_bytes(uint8_t code, uint8_t out[SOCKS_REPLY_SIZE]);

// Phase 0, two bytes needed. The credentials and the authentication flag are
// the caller's to fill.
void socks_handshake_start(SocksHandshake* state);

// Acts on the `needed` bytes in `input`.
SocksStep socks_handshake_advance(SocksHandshake* state);
