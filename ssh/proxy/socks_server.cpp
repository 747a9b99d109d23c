// SOCKS5 accept loop, handshake, replies and their time limits.
#include "ssh/proxy/socks_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssh/core/log.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/proxy_credentials.h"
#include "ssh/proxy/socket_slots.h"

namespace {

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
constexpr SocksFailure kNoFailure = 0;

ConnHandle handle_of(void* context) {
  auto* source_context = static_cast<SourceContext*>(context);
  return ConnHandle{source_context->conn_index, source_context->conn_generation};
}

SocketEngine* engine_of(void* context) { return static_cast<SourceContext*>(context)->engine; }

void log_failure(int fd, SocksFailure failure) {
  char text[256];
  socks_failure_text(failure, text, sizeof text);
  ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "SOCKS handshake failed for socket %lld: %{public}s",
          static_cast<long long>(fd), text);
}

void rearm(ConnectionSlot* slot, uint64_t milliseconds) {
  if (!slot->timer_source) return;
  dispatch_source_set_timer(slot->timer_source,
                            dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(milliseconds * NSEC_PER_MSEC)),
                            DISPATCH_TIME_FOREVER, 0);
}

// Records a logged failure and closes the slot.
void fail(SocketEngine* engine, ConnHandle handle, SocksFailure failure) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot) return;
  if (slot->socks) {
    slot->socks->failure = failure;
    slot->socks->log_failure = 1;
  }
  socket_engine_conn_close(engine, handle);
}

void flush(SocketEngine* engine, ConnHandle handle);

void on_writable(void* context) { flush(engine_of(context), handle_of(context)); }

// Sends pending output; a reply being written ends the slot once it is out.
void flush(SocketEngine* engine, ConnHandle handle) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state == CONN_STATE_CLOSING || slot->state == CONN_STATE_HANDED_OFF || !slot->socks) return;
  SocksHandshake* state = slot->socks;
  while (state->output_start < state->output_end) {
    ssize_t sent = send(slot->fd, state->output + state->output_start, state->output_end - state->output_start,
                        MSG_NOSIGNAL);
    if (sent > 0) {
      state->output_start += static_cast<uint64_t>(sent);
      rearm(slot, SOCKS_IDLE_MS);
      continue;
    }
    if (sent == 0) return fail(engine, handle, socks_failure(SOCKS_FAILURE_CLOSED, 0));
    int error = errno;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!slot->write_source &&
          !socket_engine_slot_source(engine, handle, DISPATCH_SOURCE_TYPE_WRITE, 0, on_writable, &slot->write_source))
        fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, ENOMEM));
      return;
    }
    return fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, static_cast<uint32_t>(error)));
  }
  state->output_start = state->output_end = 0;
  socket_engine_cancel_source(&slot->write_source);
  if (slot->state == CONN_STATE_REPLYING) {
    slot->state = slot->hand_off ? CONN_STATE_HANDED_OFF : CONN_STATE_CLOSING;
    socket_engine_conn_finalize(engine, handle.index);
  }
}

// Appends bytes to the pending output (moved to the front first); false
// when they do not fit.
bool append_output(SocksHandshake* state, const uint8_t* bytes, size_t length) {
  if (state->output_start > 0) {
    std::memmove(state->output, state->output + state->output_start, state->output_end - state->output_start);
    state->output_end -= state->output_start;
    state->output_start = 0;
  }
  if (length > sizeof state->output - state->output_end) return false;
  std::memcpy(state->output + state->output_end, bytes, length);
  state->output_end += length;
  return true;
}

// A handshake answer that lets the handshake go on.
void answer(SocketEngine* engine, ConnHandle handle, SocksHandshake* state, uint8_t first, uint8_t second) {
  const uint8_t bytes[2] = {first, second};
  if (!append_output(state, bytes, sizeof bytes))
    return fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, ENOBUFS));
  flush(engine, handle);
}

// A final reply: the slot ends once it is written.
bool queue_reply(SocketEngine* engine, ConnHandle handle, const uint8_t* bytes, size_t length, SocksFailure failure,
                 bool log) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || !slot->socks) return false;
  slot->state = CONN_STATE_REPLYING;
  slot->socks->failure = failure;
  slot->socks->log_failure = log ? 1 : 0;
  socket_engine_cancel_source(&slot->read_source);
  rearm(slot, SOCKS_IDLE_MS);
  if (!append_output(slot->socks, bytes, length)) {
    fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, ENOBUFS));
    return false;
  }
  flush(engine, handle);
  return true;
}

bool queue_reply_code(SocketEngine* engine, ConnHandle handle, uint8_t code, SocksFailure failure, bool log) {
  // Every reply names 127.0.0.1 port 0 as the bound address.
  const uint8_t reply[10] = {kSocksVersion, code, 0, kAddressIPv4, 127, 0, 0, 1, 0, 0};
  return queue_reply(engine, handle, reply, sizeof reply, failure, log);
}

void next_phase(SocksHandshake* state, uint32_t phase, uint64_t needed) {
  state->phase = phase;
  state->needed = needed;
  state->received = 0;
}

// The request is complete: classify its target and route it.
void finish_request(SocketEngine* engine, ConnHandle handle, ConnectionSlot* slot) {
  SocksHandshake* state = slot->socks;
  auto port = static_cast<uint16_t>((state->input[0] << 8) | state->input[1]);
  SocksListener* listener =
      socks_listener_at(engine, ConnHandle{slot->listener_index, slot->listener_generation});
  ForwardRequest request{};
  if (!listener || !forward_request_make(state->host, state->host_length, port, &request))
    return fail(engine, handle, socks_failure(SOCKS_FAILURE_REQUEST, 0));
  ForwardTarget target = forward_target_classify(request);
  if (target.kind == FORWARD_TARGET_REFUSED) {
    queue_reply_code(engine, handle, CLOSE_CODE_NOT_ALLOWED, kNoFailure, false);
    return;
  }
  slot->target = target;
  slot->state = CONN_STATE_OPEN;
  rearm(slot, listener->time_limit_ms);
  forwarder_attach_socket(engine->owner, handle, target);
  if (socket_engine_conn_lookup(engine, handle)) socket_engine_conn_probe(engine, handle);
}

// Acts on the bytes of the current phase; false once the handshake does not
// go on in this event (a reply, a failure, or the request routed).
bool advance(SocketEngine* engine, ConnHandle handle, ConnectionSlot* slot) {
  SocksHandshake* state = slot->socks;
  const uint8_t* in = state->input;
  switch (state->phase) {
    case SOCKS_PHASE_GREETING:
      if (in[0] != kSocksVersion) return fail(engine, handle, socks_failure(SOCKS_FAILURE_GREETING, 0)), false;
      next_phase(state, SOCKS_PHASE_METHODS, in[1]);
      return true;
    case SOCKS_PHASE_METHODS: {
      uint8_t wanted = state->auth_required ? kMethodPassword : kMethodNone;
      if (!std::memchr(in, wanted, state->needed)) {
        const uint8_t refusal[2] = {kSocksVersion, kNoMethod};
        queue_reply(engine, handle, refusal, sizeof refusal, socks_failure(SOCKS_FAILURE_NO_METHOD, 0), true);
        return false;
      }
      if (state->auth_required)
        next_phase(state, SOCKS_PHASE_AUTH_HEADER, 2);
      else
        next_phase(state, SOCKS_PHASE_REQUEST, 4);
      answer(engine, handle, state, kSocksVersion, wanted);
      return true;
    }
    case SOCKS_PHASE_AUTH_HEADER:
      if (in[0] != kAuthVersion) return fail(engine, handle, socks_failure(SOCKS_FAILURE_REQUEST, 0)), false;
      next_phase(state, SOCKS_PHASE_USERNAME, in[1]);
      return true;
    case SOCKS_PHASE_USERNAME:
      std::memcpy(state->received_username, in, state->needed);
      state->received_username_length = state->needed;
      next_phase(state, SOCKS_PHASE_PASSWORD_LENGTH, 1);
      return true;
    case SOCKS_PHASE_PASSWORD_LENGTH:
      next_phase(state, SOCKS_PHASE_PASSWORD, in[0]);
      return true;
    case SOCKS_PHASE_PASSWORD: {
      // Both comparisons always run, each in time that depends on the
      // lengths only.
      bool user_ok = proxy_secret_equal(state->received_username, state->received_username_length, state->username,
                                        state->username_length);
      bool password_ok = proxy_secret_equal(in, state->needed, state->password, state->password_length);
      OPENSSL_cleanse(state->received_username, sizeof state->received_username);
      OPENSSL_cleanse(state->input, sizeof state->input);
      state->received_username_length = 0;
      if (!(user_ok & password_ok)) {
        const uint8_t refusal[2] = {kAuthVersion, 1};
        queue_reply(engine, handle, refusal, sizeof refusal, socks_failure(SOCKS_FAILURE_AUTHENTICATION, 0), true);
        return false;
      }
      next_phase(state, SOCKS_PHASE_REQUEST, 4);
      answer(engine, handle, state, kAuthVersion, 0);
      return true;
    }
    case SOCKS_PHASE_REQUEST:
      if (in[0] != kSocksVersion || in[2] != 0)
        return fail(engine, handle, socks_failure(SOCKS_FAILURE_REQUEST, 0)), false;
      if (in[1] != kCommandConnect) {
        queue_reply_code(engine, handle, kReplyNotSupported, socks_failure(SOCKS_FAILURE_COMMAND, in[1]), true);
        return false;
      }
      state->address_type = in[3];
      if (in[3] == kAddressIPv4) {
        next_phase(state, SOCKS_PHASE_ADDRESS, 4);
      } else if (in[3] == kAddressDomain) {
        next_phase(state, SOCKS_PHASE_DOMAIN_LENGTH, 1);
      } else if (in[3] == kAddressIPv6) {
        next_phase(state, SOCKS_PHASE_ADDRESS, 16);
      } else {
        queue_reply_code(engine, handle, kReplyAddressType, socks_failure(SOCKS_FAILURE_ADDRESS_TYPE, in[3]), true);
        return false;
      }
      return true;
    case SOCKS_PHASE_DOMAIN_LENGTH:
      next_phase(state, SOCKS_PHASE_ADDRESS, in[0]);
      return true;
    case SOCKS_PHASE_ADDRESS:
      if (state->address_type == kAddressDomain) {
        std::memcpy(state->host, in, state->needed);
        state->host_length = state->needed;
        state->host[state->host_length] = '\0';
      } else {
        int family = state->address_type == kAddressIPv4 ? AF_INET : AF_INET6;
        if (!inet_ntop(family, in, state->host, sizeof state->host))
          return fail(engine, handle, socks_failure(SOCKS_FAILURE_REQUEST, 0)), false;
        state->host_length = std::strlen(state->host);
      }
      next_phase(state, SOCKS_PHASE_PORT, 2);
      return true;
    default:
      finish_request(engine, handle, slot);
      return false;
  }
}

void on_timer(void* context) {
  SocketEngine* engine = engine_of(context);
  ConnHandle handle = handle_of(context);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state == CONN_STATE_CLOSING || slot->state == CONN_STATE_HANDED_OFF) return;
  SocksFailure timed_out = socks_failure(SOCKS_FAILURE_TIMED_OUT, 0);
  if (slot->state == CONN_STATE_OPEN)
    queue_reply_code(engine, handle, CLOSE_CODE_GENERAL_FAILURE, timed_out, true);
  else
    fail(engine, handle, timed_out);
}

bool prepare_client(int fd) {
  int one = 1;
  return socket_add_flag(fd, F_GETFD, F_SETFD, FD_CLOEXEC) &&
         setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 &&
         socket_add_flag(fd, F_GETFL, F_SETFL, O_NONBLOCK);
}

bool credentials_usable(const SocksListener* listener) {
  if (!listener->auth_required) return true;  // nothing is checked
  return listener->username && listener->password && listener->username_length >= 1 &&
         listener->username_length <= PROXY_CREDENTIAL_MAX && listener->password_length >= 1 &&
         listener->password_length <= PROXY_CREDENTIAL_MAX;
}

// Takes one accepted client into a handshake slot; false when it was closed.
void admit(SocketEngine* engine, ConnHandle listener_handle, int fd) {
  SocksListener* listener = socks_listener_at(engine, listener_handle);
  if (!listener) {
    close(fd);
    return;
  }
  if (listener->clients >= SOCKS_MAX_CLIENTS) {
    close(fd);
    return;
  }
  if (!credentials_usable(listener)) {
    close(fd);
    log_failure(fd, socks_failure(SOCKS_FAILURE_AUTHENTICATION, 0));
    return;
  }
  auto* state = static_cast<SocksHandshake*>(std::calloc(1, sizeof(SocksHandshake)));
  ConnHandle handle = state ? socket_engine_add_handshake(engine, fd) : ConnHandle{0, 0};
  if (handle.generation == 0) {
    std::free(state);
    close(fd);
    log_failure(fd, socks_failure(SOCKS_FAILURE_READ, ENOMEM));
    return;
  }
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  slot->socks = state;
  slot->listener_index = listener_handle.index;
  slot->listener_generation = listener_handle.generation;
  std::memcpy(state->username, listener->username, listener->username_length);
  state->username_length = listener->username_length;
  std::memcpy(state->password, listener->password, listener->password_length);
  state->password_length = listener->password_length;
  state->auth_required = listener->auth_required;
  next_phase(state, SOCKS_PHASE_GREETING, 2);
  ++listener->clients;
  if (!socket_engine_watch_read(engine, handle, socks_handshake_step) ||
      !socket_engine_slot_source(engine, handle, DISPATCH_SOURCE_TYPE_TIMER, SOCKS_IDLE_MS * NSEC_PER_MSEC, on_timer,
                                 &socket_engine_conn_at(engine, handle)->timer_source))
    fail(engine, handle, socks_failure(SOCKS_FAILURE_READ, ENOMEM));
}

}  // namespace

void socks_failure_text(SocksFailure failure, char* out, size_t size) {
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
    default:
      std::snprintf(out, size, "Invalid SOCKS request.");
      break;
  }
}

void socks_listener_on_accept(void* context) {
  auto* source_context = static_cast<SourceContext*>(context);
  socks_accept(source_context->engine,
               ConnHandle{source_context->listener_index, source_context->listener_generation});
}

void socks_accept(SocketEngine* engine, ConnHandle listener_handle) {
  for (;;) {
    SocksListener* listener = socks_listener_at(engine, listener_handle);
    if (!listener || listener->fd < 0) return;
    int fd = accept(listener->fd, nullptr, nullptr);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "SOCKS proxy accept failed: %{public}s", std::strerror(error));
      return;
    }
    if (!prepare_client(fd)) {
      int error = errno;
      close(fd);
      log_failure(fd, socks_failure(SOCKS_FAILURE_READ, static_cast<uint32_t>(error)));
      continue;
    }
    admit(engine, listener_handle, fd);
  }
}

void socks_handshake_step(void* context) {
  SocketEngine* engine = engine_of(context);
  ConnHandle handle = handle_of(context);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot) return;
  if (slot->state == CONN_STATE_OPEN) return socket_engine_conn_probe(engine, handle);
  for (;;) {
    slot = socket_engine_conn_at(engine, handle);
    if (!slot || slot->state != CONN_STATE_HANDSHAKE || !slot->socks) return;
    SocksHandshake* state = slot->socks;
    while (state->received < state->needed) {
      ssize_t got = recv(slot->fd, state->input + state->received, state->needed - state->received, 0);
      if (got > 0) {
        state->received += static_cast<uint64_t>(got);
        rearm(slot, SOCKS_IDLE_MS);
        continue;
      }
      if (got == 0) return fail(engine, handle, socks_failure(SOCKS_FAILURE_CLOSED, 0));
      int error = errno;
      if (error == EINTR) continue;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      return fail(engine, handle, socks_failure(SOCKS_FAILURE_READ, static_cast<uint32_t>(error)));
    }
    if (!advance(engine, handle, slot)) return;
  }
}

bool socks_send_success(SocketEngine* engine, ConnHandle connection) {
  return queue_reply_code(engine, connection, 0, kNoFailure, false);
}

bool socks_send_failure(SocketEngine* engine, ConnHandle connection, int32_t code) {
  if (code <= 0 || code > 0xFF) return false;
  return queue_reply_code(engine, connection, static_cast<uint8_t>(code), kNoFailure, false);
}

void socks_fail_read(SocketEngine* engine, ConnHandle connection, bool end_of_stream, int error_number) {
  fail(engine, connection,
       end_of_stream ? socks_failure(SOCKS_FAILURE_CLOSED, 0)
                     : socks_failure(SOCKS_FAILURE_READ, static_cast<uint32_t>(error_number)));
}

void socks_state_free(SocksHandshake* state, int fd) {
  if (!state) return;
  if (state->log_failure) log_failure(fd, state->failure);
  OPENSSL_cleanse(state, sizeof *state);
  std::free(state);
}
