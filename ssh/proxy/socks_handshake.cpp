// The SOCKS5 handshake, one phase at a time.
#include "ssh/proxy/socks_handshake.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>

#include "ssh/proxy/proxy_credentials.h"

namespace {

// Parses the server side of a SOCKS5 negotiation as a state machine that does no I/O. A caller
// starts the state, fills input with exactly the needed bytes and calls socks_handshake_advance;
// the returned SocksStep says whether to read on, send bytes, close, or route the finished
// request. The phase, the byte counts and the values received so far live in SocksHandshake
// between calls. Failures are packed into one integer and turned into text later, so the parser
// itself logs nothing.
constexpr uint8_t kSocksVersion = 5;
constexpr uint8_t kAuthVersion = 1;
constexpr uint8_t kMethodNone = 0;
constexpr uint8_t kMethodPassword = 2;
constexpr uint8_t kNoMethod = 0xFF;
constexpr uint8_t kCommandConnect = 1;
constexpr uint8_t kAddressIPv4 = 1;
constexpr uint8_t kAddressDomain = 3;
constexpr uint8_t kAddressIPv6 = 4;
constexpr uint8_t kReplyNotSupported = 7;
constexpr uint8_t kReplyAddressType = 8;

// Overwrites needed, so a phase must finish using state->needed before calling this. The input
// bytes stay in place until the next read covers them. Needed can be 0 when it comes from a length
// byte sent by the client; the next phase then runs on no bytes.
void next_phase(SocksHandshake* state, uint32_t phase, uint64_t needed) {
  state->phase = phase;
  state->needed = needed;
  state->received = 0;
}

SocksStep step_of(uint32_t kind) {
  SocksStep step{};
  step.kind = kind;
  return step;
}

SocksStep two_bytes(uint32_t kind, uint8_t first, uint8_t second, SocksFailure failure) {
  SocksStep step = step_of(kind);
  step.bytes[0] = first;
  step.bytes[1] = second;
  step.length = 2;
  step.failure = failure;
  return step;
}

SocksStep reply(uint8_t code, SocksFailure failure) {
  SocksStep step = step_of(SOCKS_STEP_REPLY);
  socks_reply_bytes(code, step.bytes);
  step.length = SOCKS_REPLY_SIZE;
  step.failure = failure;
  return step;
}

SocksStep failed(uint32_t kind) {
  SocksStep step = step_of(SOCKS_STEP_FAIL);
  step.failure = socks_failure(kind, 0);
  return step;
}

}  // namespace

void socks_failure_text(SocksFailure failure, char* out, size_t size) {
  // Splits the packed value again: kind 8 with detail 2 is 0x0000000200000008 and prints
  // "Unsupported SOCKS command 2."
  auto kind = static_cast<uint32_t>(failure & 0xFFFFFFFFu);
  auto detail = static_cast<uint32_t>(failure >> 32);
  switch (kind) {
    case SOCKS_FAILURE_READ:
      std::snprintf(out, size, "SOCKS read failed: %s.", std::strerror(static_cast<int>(detail)));
      break;
    case SOCKS_FAILURE_WRITE:
      std::snprintf(out, size, "SOCKS write failed: %s.", std::strerror(static_cast<int>(detail)));
      break;
    case SOCKS_FAILURE_TIMED_OUT:
      std::snprintf(out, size, "SOCKS handshake timed out.");
      break;
    case SOCKS_FAILURE_CLOSED:
      std::snprintf(out, size, "SOCKS client closed the connection.");
      break;
    case SOCKS_FAILURE_GREETING:
      std::snprintf(out, size, "Invalid SOCKS greeting.");
      break;
    case SOCKS_FAILURE_NO_METHOD:
      std::snprintf(out, size, "SOCKS client did not offer username/password authentication.");
      break;
    case SOCKS_FAILURE_AUTHENTICATION:
      std::snprintf(out, size, "SOCKS authentication failed.");
      break;
    case SOCKS_FAILURE_COMMAND:
      std::snprintf(out, size, "Unsupported SOCKS command %d.", static_cast<int>(detail));
      break;
    case SOCKS_FAILURE_ADDRESS_TYPE:
      std::snprintf(out, size, "Unsupported SOCKS address type %d.", static_cast<int>(detail));
      break;
    // SOCKS_FAILURE_REQUEST has no case of its own and ends here, as an unknown kind would, so out
    // gets a text for whatever value is passed.
    default:
      std::snprintf(out, size, "Invalid SOCKS request.");
      break;
  }
}

void socks_reply_bytes(uint8_t code, uint8_t out[SOCKS_REPLY_SIZE]) {
  const uint8_t bytes[SOCKS_REPLY_SIZE] = {kSocksVersion, code, 0, kAddressIPv4, 127, 0, 0, 1, 0, 0};
  std::memcpy(out, bytes, sizeof bytes);
}

void socks_handshake_start(SocksHandshake* state) { next_phase(state, SOCKS_PHASE_GREETING, 2); }

SocksStep socks_handshake_advance(SocksHandshake* state) {
  const uint8_t* in = state->input;
  switch (state->phase) {
    case SOCKS_PHASE_GREETING:
      if (in[0] != kSocksVersion) return failed(SOCKS_FAILURE_GREETING);
      next_phase(state, SOCKS_PHASE_METHODS, in[1]);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_METHODS: {
      uint8_t wanted = state->auth_required ? kMethodPassword : kMethodNone;
      // The search must stop at needed, because input still holds older bytes behind the new ones.
      // After the greeting 05 00 no methods follow and needed is 0; looking further would find the
      // 00 of the greeting and take it for an offered method.
      if (!std::memchr(in, wanted, state->needed))
        return two_bytes(SOCKS_STEP_REPLY, kSocksVersion, kNoMethod, socks_failure(SOCKS_FAILURE_NO_METHOD, 0));
      if (state->auth_required)
        next_phase(state, SOCKS_PHASE_AUTH_HEADER, 2);
      else
        next_phase(state, SOCKS_PHASE_REQUEST, 4);
      return two_bytes(SOCKS_STEP_ANSWER, kSocksVersion, wanted, 0);
    }
    case SOCKS_PHASE_AUTH_HEADER:
      if (in[0] != kAuthVersion) return failed(SOCKS_FAILURE_REQUEST);
      next_phase(state, SOCKS_PHASE_USERNAME, in[1]);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_USERNAME:
      // The name has to be copied out because the password phases refill input from its start. Its
      // length came from one byte, so it is at most 255, the size of received_username.
      std::memcpy(state->received_username, in, state->needed);
      state->received_username_length = state->needed;
      next_phase(state, SOCKS_PHASE_PASSWORD_LENGTH, 1);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_PASSWORD_LENGTH:
      next_phase(state, SOCKS_PHASE_PASSWORD, in[0]);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_PASSWORD: {
      // Both comparisons always run, each in time that depends on the
      // lengths only.
      bool user_ok = proxy_secret_equal(state->received_username, state->received_username_length, state->username,
                                        state->username_length);
      bool password_ok = proxy_secret_equal(in, state->needed, state->password, state->password_length);
      // The wipe comes after both comparisons because in points into input. OPENSSL_cleanse is
      // used since a compiler may drop a plain memset on memory that is not read again. The
      // expected credentials stay in the state until it is freed.
      OPENSSL_cleanse(state->received_username, sizeof state->received_username);
      OPENSSL_cleanse(state->input, sizeof state->input);
      state->received_username_length = 0;
      // Both kinds of mismatch give the client the same 01 01, so the answer does not tell whether
      // the name or the password was wrong.
      if (!(user_ok & password_ok))
        return two_bytes(SOCKS_STEP_REPLY, kAuthVersion, 1, socks_failure(SOCKS_FAILURE_AUTHENTICATION, 0));
      next_phase(state, SOCKS_PHASE_REQUEST, 4);
      return two_bytes(SOCKS_STEP_ANSWER, kAuthVersion, 0, 0);
    }
    case SOCKS_PHASE_REQUEST:
      if (in[0] != kSocksVersion || in[2] != 0) return failed(SOCKS_FAILURE_REQUEST);
      // The command is judged before any address bytes are read. Command 2, for example, is
      // answered with code 7 at once, and the 2 becomes the detail of the logged failure.
      if (in[1] != kCommandConnect) return reply(kReplyNotSupported, socks_failure(SOCKS_FAILURE_COMMAND, in[1]));
      // Kept because the address overwrites input, and needed cannot stand in for the type: a
      // domain may also be 4 or 16 bytes long.
      state->address_type = in[3];
      if (in[3] == kAddressIPv4)
        next_phase(state, SOCKS_PHASE_ADDRESS, 4);
      else if (in[3] == kAddressDomain)
        next_phase(state, SOCKS_PHASE_DOMAIN_LENGTH, 1);
      else if (in[3] == kAddressIPv6)
        next_phase(state, SOCKS_PHASE_ADDRESS, 16);
      else
        return reply(kReplyAddressType, socks_failure(SOCKS_FAILURE_ADDRESS_TYPE, in[3]));
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_DOMAIN_LENGTH:
      next_phase(state, SOCKS_PHASE_ADDRESS, in[0]);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_ADDRESS:
      if (state->address_type == kAddressDomain) {
        std::memcpy(state->host, in, state->needed);
        state->host_length = state->needed;
        // A domain of 255 bytes still leaves the last of host's 256 bytes for the terminator. The
        // bytes are copied as received, so host_length is the length to rely on.
        state->host[state->host_length] = '\0';
      } else {
        int family = state->address_type == kAddressIPv4 ? AF_INET : AF_INET6;
        if (!inet_ntop(family, in, state->host, sizeof state->host)) return failed(SOCKS_FAILURE_REQUEST);
        state->host_length = std::strlen(state->host);
      }
      next_phase(state, SOCKS_PHASE_PORT, 2);
      return step_of(SOCKS_STEP_CONTINUE);
    case SOCKS_PHASE_PORT: {
      SocksStep step = step_of(SOCKS_STEP_REQUEST);
      // The high byte comes first: 01 BB gives 0x01BB, port 443. No next phase is set up here, so
      // the caller must stop advancing after this step.
      step.port = static_cast<uint16_t>((in[0] << 8) | in[1]);
      return step;
    }
    default:
      return failed(SOCKS_FAILURE_REQUEST);
  }
}
