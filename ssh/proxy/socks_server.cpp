// SOCKS5 accept loop, handshake, replies and their time limits.
#include "ssh/proxy/socks_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ssh/core/log.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/proxy_credentials.h"
#include "ssh/proxy/socks_handshake.h"
#include "ssh/proxy/socket_slots.h"
#include "ssh/transport/wire.h"

namespace {

// Accepts clients of a listener, drives their handshakes over non-blocking sockets and sends the
// final replies. An accept event drains the queue into admit, which gives a client its slot,
// handshake state, read source and timer. Read events then feed socks_handshake_advance phase by
// phase until a reply, a failure or a finished request, which is classified and passed to the
// forwarder. Output goes through a small buffer in the state that flush empties. Many calls here
// can end a connection, so code looks the slot up again by handle instead of trusting an older
// pointer.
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

// Replaces the previous deadline with a single shot, since the repeat interval is
// DISPATCH_TIME_FOREVER. Progress in either direction calls this, so the idle limit counts from
// the last bytes moved and not from the start of the handshake.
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
  // The failure is only stored here; socks_state_free writes the log line. It replaces one
  // recorded earlier, so a reply that cannot be delivered is logged with the delivery error.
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
  // A late write event may find the slot finished or its state gone, and must not send then.
  if (!slot || slot->state == CONN_STATE_CLOSING || slot->state == CONN_STATE_HANDED_OFF || !slot->socks) return;
  SocksHandshake* state = slot->socks;
  while (state->output_start < state->output_end) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error, where the default would be
    // a SIGPIPE that can end the process.
    ssize_t sent =
        send(slot->fd, state->output + state->output_start, state->output_end - state->output_start, MSG_NOSIGNAL);
    if (sent > 0) {
      state->output_start += static_cast<uint64_t>(sent);
      rearm(slot, SOCKS_IDLE_MS);
      continue;
    }
    if (sent == 0) return fail(engine, handle, socks_failure(SOCKS_FAILURE_CLOSED, 0));
    int error = errno;
    if (error == EINTR) continue;
    // The socket buffer is full: the unsent rest stays between output_start and output_end, and
    // on_writable comes back here. A source left from an earlier attempt is kept.
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!slot->write_source &&
          !socket_engine_slot_source(engine, handle, DISPATCH_SOURCE_TYPE_WRITE, 0, on_writable, &slot->write_source))
        fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, ENOMEM));
      return;
    }
    return fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, static_cast<uint32_t>(error)));
  }
  state->output_start = state->output_end = 0;
  // An idle socket is nearly always writable, so a write source left active with nothing to send
  // would fire again and again.
  socket_engine_cancel_source(&slot->write_source);
  // Answers within the handshake also pass through here, but in another state, and leave the slot
  // open. Only a final reply ends it, and hand_off decides whether the slot is marked as handed
  // off or as closing.
  if (slot->state == CONN_STATE_REPLYING) {
    slot->state = slot->hand_off ? CONN_STATE_HANDED_OFF : CONN_STATE_CLOSING;
    socket_engine_conn_finalize(engine, handle.index);
  }
}

// Appends bytes to the pending output (moved to the front first); false
// when they do not fit.
bool append_output(SocksHandshake* state, const uint8_t* bytes, size_t length) {
  // With start 2 and end 12, the ten pending bytes move to the front and 22 of the 32 become free.
  // The ranges may overlap, hence memmove. A handshake's two 2-byte answers and one 10-byte reply
  // come to 14 bytes, so they fit even if none has been sent.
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
  // Set before flush, which may write everything at once and ends the slot only if it sees this
  // state. Cancelling the read source below keeps further client bytes from being taken as
  // handshake input.
  slot->state = CONN_STATE_REPLYING;
  slot->socks->failure = failure;
  // The flag decides about logging because the value cannot: kNoFailure is 0, the same number as
  // SOCKS_FAILURE_READ with detail 0.
  slot->socks->log_failure = log ? 1 : 0;
  socket_engine_cancel_source(&slot->read_source);
  rearm(slot, SOCKS_IDLE_MS);
  if (!append_output(slot->socks, bytes, length)) {
    fail(engine, handle, socks_failure(SOCKS_FAILURE_WRITE, ENOBUFS));
    return false;
  }
  flush(engine, handle);
  // True means the reply was queued. The flush may already have ended the slot, so callers must
  // not go on using a slot pointer.
  return true;
}

bool queue_reply_code(SocketEngine* engine, ConnHandle handle, uint8_t code, SocksFailure failure, bool log) {
  // Every reply names 127.0.0.1 port 0 as the bound address.
  uint8_t reply[SOCKS_REPLY_SIZE];
  socks_reply_bytes(code, reply);
  return queue_reply(engine, handle, reply, sizeof reply, failure, log);
}

// The request is complete: classify its target and route it.
void finish_request(SocketEngine* engine, ConnHandle handle, ConnectionSlot* slot, uint16_t port) {
  SocksHandshake* state = slot->socks;
  // The listener can close while its client is still in the handshake, so it is looked up by
  // handle; without it there is no time limit to apply and the request fails.
  SocksListener* listener = socks_listener_at(engine, ConnHandle{slot->listener_index, slot->listener_generation});
  ForwardRequest request{};
  if (!listener || !forward_request_make(state->host, state->host_length, port, &request))
    return fail(engine, handle, socks_failure(SOCKS_FAILURE_REQUEST, 0));
  ForwardTarget target = forward_target_classify(request);
  // A refused target is a decision and not a fault of the handshake, so the client gets its code
  // and nothing is logged.
  if (target.kind == FORWARD_TARGET_REFUSED) {
    queue_reply_code(engine, handle, CLOSE_CODE_NOT_ALLOWED, kNoFailure, false);
    return;
  }
  slot->target = target;
  // The state and the longer limit are set before the forwarder is called, so that whatever it
  // does with the connection finds an open slot. From here on_timer answers with a reply instead
  // of just closing.
  slot->state = CONN_STATE_OPEN;
  rearm(slot, listener->time_limit_ms);
  forwarder_attach_socket(engine->owner, handle, target);
  // The attach call may have ended the connection, so the handle is checked again and slot is no
  // longer used.
  if (socket_engine_conn_lookup(engine, handle)) socket_engine_conn_probe(engine, handle);
}

// Acts on the bytes of the current phase; false once the handshake does not
// go on in this event (a reply, a failure, or the request routed).
bool advance(SocketEngine* engine, ConnHandle handle, ConnectionSlot* slot) {
  SocksStep step = socks_handshake_advance(slot->socks);
  switch (step.kind) {
    case SOCKS_STEP_CONTINUE:
      return true;
    case SOCKS_STEP_ANSWER:
      answer(engine, handle, slot->socks, step.bytes[0], step.bytes[1]);
      // Returned even if sending the answer closed the slot; socks_handshake_step notices that in
      // its next lookup.
      return true;
    case SOCKS_STEP_REPLY:
      queue_reply(engine, handle, step.bytes, step.length, step.failure, true);
      return false;
    case SOCKS_STEP_FAIL:
      fail(engine, handle, step.failure);
      return false;
    default:
      finish_request(engine, handle, slot, step.port);
      return false;
  }
}

void on_timer(void* context) {
  SocketEngine* engine = engine_of(context);
  ConnHandle handle = handle_of(context);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state == CONN_STATE_CLOSING || slot->state == CONN_STATE_HANDED_OFF) return;
  SocksFailure timed_out = socks_failure(SOCKS_FAILURE_TIMED_OUT, 0);
  // An open connection has sent its request and awaits a reply, so it is told of the failure. In
  // the handshake, or with a reply already stuck in the buffer, the slot is closed directly.
  if (slot->state == CONN_STATE_OPEN)
    queue_reply_code(engine, handle, CLOSE_CODE_GENERAL_FAILURE, timed_out, true);
  else
    fail(engine, handle, timed_out);
}

bool prepare_client(int fd) {
  int one = 1;
  return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
}

bool credentials_usable(const SocksListener* listener) {
  if (!listener->auth_required) return true;  // nothing is checked
  // The lower bound of 1 matters because a client may send zero-length fields, which would
  // otherwise be compared with empty credentials. The upper bound limits the copies admit makes
  // into fixed arrays.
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
  // The zeroed memory gives an empty output buffer and no failure to log; socks_handshake_start
  // sets only the phase and its byte counts.
  auto* state = static_cast<SocksHandshake*>(std::calloc(1, sizeof(SocksHandshake)));
  ConnHandle handle = state ? socket_engine_add_handshake(engine, fd) : ConnHandle{0, 0};
  // Until the slot exists, this function owns both the state and the descriptor and releases them
  // itself. Later errors go through fail, because a direct close would release the descriptor a
  // second time.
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
  socks_handshake_start(state);
  ++listener->clients;
  // The timer is created only if watching for reads succeeded. Either error closes the new slot,
  // so no client stays without a time limit.
  if (!socket_engine_watch_read(engine, handle, socks_handshake_step) ||
      !socket_engine_slot_source(engine, handle, DISPATCH_SOURCE_TYPE_TIMER, SOCKS_IDLE_MS * NSEC_PER_MSEC, on_timer,
                                 &socket_engine_conn_at(engine, handle)->timer_source))
    fail(engine, handle, socks_failure(SOCKS_FAILURE_READ, ENOMEM));
}

}  // namespace

void socks_listener_on_accept(void* context) {
  auto* source_context = static_cast<SourceContext*>(context);
  socks_accept(source_context->engine, ConnHandle{source_context->listener_index, source_context->listener_generation});
}

void socks_accept(SocketEngine* engine, ConnHandle listener_handle) {
  for (;;) {
    // Looked up on each round, since handling the previous client may have closed or detached the
    // listener.
    SocksListener* listener = socks_listener_at(engine, listener_handle);
    if (!listener || listener->fd < 0) return;
    // Other threads may fork and exec at any moment: the flags come with the descriptor.
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int error = errno;
      if (error == EINTR) continue;
      if (error != EAGAIN && error != EWOULDBLOCK)
        ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "SOCKS proxy accept failed: %{public}s", std::strerror(error));
      return;
    }
    if (!prepare_client(fd)) {
      // Saved first because close may change errno. One client that cannot be set up does not stop
      // the loop from accepting the next.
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
  // One event can carry several phases. For 05 01 00 the loop reads 05 01, then the single method
  // 00, answers 05 00 and goes on to the request if its bytes are already there.
  for (;;) {
    slot = socket_engine_conn_at(engine, handle);
    if (!slot || slot->state != CONN_STATE_HANDSHAKE || !slot->socks) return;
    SocksHandshake* state = slot->socks;
    // The check also covers phases that need 0 bytes: recv with length 0 would return 0 and be
    // taken for a closed connection.
    while (state->received < state->needed) {
      // Asks for no more than the current phase needs, so data the client sends right after its
      // request stays in the socket for the code that relays it.
      ssize_t got = recv(slot->fd, state->input + state->received, state->needed - state->received, 0);
      if (got > 0) {
        state->received += static_cast<uint64_t>(got);
        rearm(slot, SOCKS_IDLE_MS);
        continue;
      }
      if (got == 0) return fail(engine, handle, socks_failure(SOCKS_FAILURE_CLOSED, 0));
      int error = errno;
      if (error == EINTR) continue;
      // A partly read phase resumes at the next event, because received keeps its count in the
      // state.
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
  // Code 0 is the success reply and is refused here. The upper bound keeps the cast honest: 256
  // would shrink to 0 and tell the client it is connected.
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
  // Logging here gives one line per handshake, with the last failure recorded. It must come before
  // the state is released; fd serves only as a number in the text.
  if (state->log_failure) log_failure(fd, state->failure);
  ssh_secret_free(state, sizeof *state);
}
