// Handshake steps and the key-exchange driver.
#include "ssh/core/handshake.h"

#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "ssh/core/channel.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/transport/errors.h"

namespace {

constexpr unsigned char kServiceRequest[SSH_SERVICE_MESSAGE_LENGTH] = {5,   0,   0,   0,   12,  's', 's', 'h', '-',
                                                                       'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
// Compared in full with the server's reply, so an acceptance that names another service fails the
// handshake.
constexpr unsigned char kServiceAccept[SSH_SERVICE_MESSAGE_LENGTH] = {6,   0,   0,   0,   12,  's', 's', 'h', '-',
                                                                      'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};

// Functions that can also run in other phases check reactor->phase before they read this state.
HandshakeState& hs(SSHReactor* reactor) { return reactor->phase_state.handshake; }

// A copy of what the completion needs, so the queued call does not read the handshake state, which
// may have changed by then.
struct PostedCompletion {
  HandshakeCompletion completion;
  void* argument;
  int32_t result;
};

void run_completion(void* data) {
  auto* posted = static_cast<PostedCompletion*>(data);
  HandshakeCompletion completion = posted->completion;
  void* argument = posted->argument;
  int32_t result = posted->result;
  // Freed before the call, so nothing here is left to clean up once the completion has run.
  std::free(posted);
  completion(argument, result);
}

// The completion runs after the current handler has returned.
void post_completion(SSHReactor* reactor) {
  HandshakeState& state = hs(reactor);
  if (!state.completion) return;
  auto* posted = static_cast<PostedCompletion*>(std::malloc(sizeof(PostedCompletion)));
  // Without memory for the copy the completion runs at once, inside the current handler, rather
  // than being lost.
  if (!posted) {
    state.completion(state.argument, state.result);
    return;
  }
  *posted = PostedCompletion{state.completion, state.argument, state.result};
  dispatch_async_f(reactor->queue, posted, run_completion);
}

// The common end for success (result 0) and failure. The timer and both directions are stopped and
// the phase is cleared before the completion is posted, so a late timer event or a second
// ssh_handshake_fail finds the phase gone and does nothing.
void end_handshake(SSHReactor* reactor, int32_t result) {
  ssh_reactor_cancel_source(&hs(reactor).timer);
  ssh_reactor_want_read(reactor, false);
  ssh_reactor_want_write(reactor, false);
  reactor->phase = REACTOR_PHASE_NONE;
  reactor->started = false;
  hs(reactor).result = result;
  post_completion(reactor);
}

// Applies the write rule while the handshake holds the socket.
void handshake_write_rule(SSHReactor* reactor) {
  if (reactor->started && reactor->phase == REACTOR_PHASE_HANDSHAKE) ssh_reactor_update_write_source(reactor);
}

// Until the server's identification is complete the input is not yet packets, so a read step takes
// it; afterwards the packet pump does. The pump may end the handshake, which is why
// handshake_write_rule checks the phase again.
void read_step_or_pump(SSHReactor* reactor) {
  if (hs(reactor).read_step) {
    hs(reactor).read_step(reactor);
    return;
  }
  ssh_reactor_read_pump(reactor);
  if (hs(reactor).service_requested) handshake_write_rule(reactor);
}

void on_handshake_readable(SSHReactor* reactor) {
  if (ssh_reactor_can_read(reactor)) read_step_or_pump(reactor);
}

void on_handshake_writable(SSHReactor* reactor) {
  if (!ssh_reactor_can_write(reactor)) return;
  // Write interest is dropped first, so a step that has more to send must have it turned on again;
  // otherwise a writable socket would keep raising events.
  ssh_reactor_want_write(reactor, false);
  if (hs(reactor).write_step) {
    hs(reactor).write_step(reactor);
  } else if (hs(reactor).service_requested) {
    if (ssh_reactor_write_pump(reactor)) handshake_write_rule(reactor);
  }
}

void read_identification(SSHReactor* reactor) {
  HandshakeState& state = hs(reactor);
  // The count is carried between calls. If 10 bytes have arrived when the read returns
  // SSH_ERROR_EAGAIN, the next readable event passes 10 back in and the line continues from there.
  size_t count = state.server_identification_length;
  int result = ssh_transport_read_banner(reactor->transport, state.server_identification,
                                         sizeof state.server_identification, &count);
  state.server_identification_length = count;
  if (result == SSH_ERROR_EAGAIN) return;
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
    return;
  }
  reactor->banner_is_windows = ssh_handshake_banner_is_windows(state.server_identification, count);
  // Cleared before the key exchange starts, so that later input goes to the packet pump.
  state.read_step = nullptr;
  int started = ssh_handshake_start_kex(reactor);
  if (started != 0 && started != SSH_ERROR_EAGAIN) ssh_reactor_fail(reactor, REACTOR_OP_READ, started);
}

// Progress is kept in identification_sent, so a partial write resumes where it stopped. Reading
// begins once the whole line is out.
void send_identification(SSHReactor* reactor) {
  HandshakeState& state = hs(reactor);
  size_t sent = state.identification_sent;
  int result = ssh_transport_send_banner(reactor->transport, &sent);
  state.identification_sent = sent;
  if (!ssh_reactor_write_done(reactor, result)) return;
  state.write_step = nullptr;
  state.read_step = read_identification;
  ssh_reactor_want_read(reactor, true);
}

// Writes (or finishes writing) the SERVICE_REQUEST: 0, -37 or a code.
int write_service_request(SSHReactor* reactor) {
  HandshakeState& state = hs(reactor);
  // A request that is partly out must be flushed, because sending it again would put a second
  // request on the wire.
  int result = state.service_partly_sent
                   ? ssh_transport_flush(reactor->transport)
                   : ssh_transport_send_packet(reactor->transport, kServiceRequest, sizeof kServiceRequest, nullptr, 0);
  if (result == SSH_ERROR_EAGAIN) {
    state.service_partly_sent = true;
    return result;
  }
  if (result == 0) {
    // Set only when the request is completely written; resume_handshake relies on it to decide
    // whether one still has to be sent.
    state.service_requested = true;
    state.service_partly_sent = false;
    state.write_step = nullptr;
  }
  return result;
}

void send_service_request(SSHReactor* reactor) {
  if (!ssh_reactor_write_done(reactor, write_service_request(reactor))) return;
  ssh_reactor_want_read(reactor, true);
  // Input that the transport has already taken from the socket raises no new event, so it is
  // handled now rather than waited for.
  if (ssh_reactor_can_read(reactor)) read_step_or_pump(reactor);
}

// Takes the socket back after a key exchange. After the first exchange the service request is
// still to be sent, and reading waits until it is out. After a later one the request has gone,
// perhaps flushed by finish_interrupted_packet, and the wait for the answer continues.
void resume_handshake(SSHReactor* reactor) {
  reactor->read_handler = on_handshake_readable;
  reactor->write_handler = on_handshake_writable;
  if (!hs(reactor).service_requested) {
    hs(reactor).write_step = send_service_request;
    ssh_reactor_want_read(reactor, false);
    ssh_reactor_want_write(reactor, true);
    return;
  }
  ssh_reactor_want_read(reactor, true);
  handshake_write_rule(reactor);
  if (ssh_reactor_can_read(reactor)) read_step_or_pump(reactor);
}

void on_handshake_timeout(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  // The source is compared as well as the phase, so an event left over from an earlier timer
  // cannot end a newer handshake.
  if (reactor->phase == REACTOR_PHASE_HANDSHAKE && context->source == hs(reactor).timer)
    ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_TIMEOUT);
}

// Guards exchanges outside the handshake phase; the first exchange has no timer of its own, since
// the handshake's timer covers it.
void on_kex_timeout(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  if (context->source != reactor->kex_timer || !ssh_reactor_is_active(reactor)) return;
  ssh_reactor_cancel_source(&reactor->kex_timer);
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR, "SSH key re-exchange timed out");
  ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_TIMEOUT);
}

void on_kex_readable(SSHReactor* reactor) {
  if (!ssh_reactor_can_read(reactor)) return;
  ssh_reactor_read_pump(reactor);
  // The pump may have failed the reactor or already finished the exchange, so both are checked
  // before finishing it here.
  if (ssh_reactor_is_active(reactor) && reactor->kex_in_progress && reactor->kex.state == SSH_KEX_COMPLETE)
    ssh_handshake_on_kex_done(reactor);
}

// A half-written packet of the interrupted phase must go out before the key
// exchange may write: true once nothing is left half written.
bool finish_interrupted_packet(SSHReactor* reactor) {
  int result = 0;
  // The owner of the partial packet must finish it, so that its own record of what was sent stays
  // right: authentication, the service request, or otherwise the channel operation in flight.
  if (reactor->phase == REACTOR_PHASE_AUTHENTICATION && ssh_auth_has_partial_packet(reactor)) {
    result = ssh_auth_flush_pending(reactor);
  } else if (reactor->phase == REACTOR_PHASE_HANDSHAKE && hs(reactor).service_partly_sent) {
    result = write_service_request(reactor);
  } else {
    return ssh_reactor_flush_inflight_op(reactor);
  }
  return ssh_reactor_write_done(reactor, result);
}

void on_kex_writable(SSHReactor* reactor) {
  if (!ssh_reactor_can_write(reactor)) return;
  ssh_reactor_want_write(reactor, false);
  // Cleared only after the interrupted packet is out. The exchange is then driven for the first
  // time, since ssh_handshake_start_kex returned without doing so.
  if (reactor->kex_waits_for_write) {
    if (!finish_interrupted_packet(reactor)) return;
    reactor->kex_waits_for_write = false;
    int driven = ssh_handshake_drive_kex(reactor);
    if (driven != 0) {
      ssh_reactor_fail(reactor, REACTOR_OP_WRITE, driven);
      return;
    }
  }
  // Each round sends the queued packet and asks the exchange for its next step, which may queue
  // another. Leaving the loop means the exchange is waiting for the server or complete.
  while (reactor->kex.state == SSH_KEX_QUEUED) {
    if (!ssh_reactor_write_done(reactor, ssh_kex_send_pending(reactor->transport, &reactor->kex))) return;
    int driven = ssh_handshake_drive_kex(reactor);
    if (driven != 0) {
      ssh_reactor_fail(reactor, REACTOR_OP_WRITE, driven);
      return;
    }
    // The server's next packet may already be inside the transport. Pumping it here can queue a
    // reply, which the loop then sends without another socket event.
    if (reactor->read_resumed && ssh_transport_input_pending(reactor->transport)) ssh_reactor_read_pump(reactor);
    if (!ssh_reactor_is_active(reactor) || !reactor->started) return;
  }
  // The pump inside the loop may have finished the exchange already; kex_in_progress keeps it from
  // being finished twice.
  if (reactor->kex_in_progress && reactor->kex.state == SSH_KEX_COMPLETE) ssh_handshake_on_kex_done(reactor);
}

// First step on the reactor's queue. From here control passes from send_identification to
// read_identification, the key exchange, send_service_request and ssh_handshake_on_service_accept,
// which ends the handshake with 0.
void begin(void* data) {
  auto* reactor = static_cast<SSHReactor*>(data);
  reactor->phase = REACTOR_PHASE_HANDSHAKE;
  if (reactor->state != REACTOR_ACTIVE) {
    // Stopped before the handshake could start.
    hs(reactor).result = SSH_ERROR_SOCKET_DISCONNECT;
    reactor->phase = REACTOR_PHASE_NONE;
    post_completion(reactor);
    return;
  }
  reactor->read_handler = on_handshake_readable;
  reactor->write_handler = on_handshake_writable;
  reactor->started = true;
  // One timer spans all these steps, so a server that stalls in the middle is cut off too.
  hs(reactor).timer = ssh_reactor_make_timer(reactor, SSH_HANDSHAKE_TIMEOUT_NS, on_handshake_timeout, nullptr);
  if (!hs(reactor).timer) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, SSH_ERROR_ALLOC);
    return;
  }
  hs(reactor).write_step = send_identification;
  ssh_reactor_want_write(reactor, true);
}

void abort_on_queue(void* data) {
  auto* reactor = static_cast<SSHReactor*>(data);
  // shutdown stops traffic in both directions but leaves the descriptor open, so its number cannot
  // be reused while the reactor still holds it.
  if (reactor->socket >= 0) shutdown(reactor->socket, SHUT_RDWR);
  ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_SOCKET_DISCONNECT);
}

}  // namespace

bool ssh_handshake_banner_is_windows(const char* line, size_t length) {
  // The terminating NUL is left out of the prefix, and the length test keeps memcmp from reading
  // past a shorter line.
  constexpr size_t kPrefix = sizeof SSH_WINDOWS_BANNER_PREFIX - 1;
  return length >= kPrefix && std::memcmp(line, SSH_WINDOWS_BANNER_PREFIX, kPrefix) == 0;
}

// Clears the state before queuing begin, so a caller must not start a handshake while another is
// using it. The result arrives through the completion, even if the reactor is stopped before begin
// runs.
void ssh_handshake_start(SSHReactor* reactor, HandshakeCompletion completion, void* argument) {
  HandshakeState& state = hs(reactor);
  std::memset(static_cast<void*>(&state), 0, sizeof state);
  state.reactor = reactor;
  state.completion = completion;
  state.argument = argument;
  dispatch_async_f(reactor->queue, reactor, begin);
}

void ssh_handshake_abort(SSHReactor* reactor) { dispatch_async_f(reactor->queue, reactor, abort_on_queue); }

// Used for the first exchange and for re-exchanges in later phases. It takes over both socket
// handlers, and ssh_handshake_on_kex_done gives them back to the interrupted phase. A nonzero
// return is left to the caller to report.
int ssh_handshake_start_kex(SSHReactor* reactor) {
  reactor->kex_in_progress = true;
  reactor->read_handler = on_kex_readable;
  reactor->write_handler = on_kex_writable;
  if (reactor->phase != REACTOR_PHASE_HANDSHAKE) {
    reactor->kex_timer = ssh_reactor_make_timer(reactor, SSH_HANDSHAKE_TIMEOUT_NS, on_kex_timeout, nullptr);
    if (!reactor->kex_timer) return SSH_ERROR_ALLOC;
    // The validation's time must not run while the exchange holds up its answer;
    // ssh_handshake_on_kex_done arms it again if a keepalive is still outstanding.
    ssh_reactor_cancel_validation_timer(reactor);
    ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG, "Starting SSH key re-exchange");
  }
  bool half_written = ssh_reactor_output_half_written(reactor) ||
                      (reactor->phase == REACTOR_PHASE_AUTHENTICATION && ssh_auth_has_partial_packet(reactor)) ||
                      (reactor->phase == REACTOR_PHASE_HANDSHAKE && hs(reactor).service_partly_sent);
  if (half_written) {
    // The transport cannot start a key-exchange packet inside another one.
    reactor->kex_waits_for_write = true;
    ssh_reactor_want_read(reactor, false);
    ssh_reactor_want_write(reactor, true);
    return 0;
  }
  return ssh_handshake_drive_kex(reactor);
}

// Advances the exchange and sets socket interest to match: reading while awaiting the server,
// writing while a packet is queued, neither when complete. Completion also returns 0, so callers
// must check kex.state and finish the exchange themselves.
int ssh_handshake_drive_kex(SSHReactor* reactor) {
  switch (ssh_kex_drive(reactor->transport, &reactor->kex)) {
    case SSH_KEX_AWAITING:
      ssh_reactor_want_read(reactor, true);
      ssh_reactor_want_write(reactor, false);
      return 0;
    case SSH_KEX_QUEUED:
      ssh_reactor_want_read(reactor, false);
      ssh_reactor_want_write(reactor, true);
      return 0;
    case SSH_KEX_COMPLETE:
      ssh_reactor_want_read(reactor, false);
      ssh_reactor_want_write(reactor, false);
      return 0;
    default:
      ssh_reactor_cancel_source(&reactor->kex_timer);
      // Falls back to a general code when no error was recorded, so that a failed exchange cannot
      // be returned as 0.
      return reactor->kex.error != 0 ? reactor->kex.error : SSH_ERROR_KEX_FAILURE;
  }
}

bool ssh_handshake_rekey_if_due(SSHReactor* reactor, int operation) {
  if (reactor->phase != REACTOR_PHASE_CONNECTED || reactor->kex_in_progress || !ssh_reactor_is_active(reactor))
    return false;
  // A configured limit of 0 selects the standard one.
  auto limit = [](uint64_t set, uint64_t standard) { return set ? set : standard; };
  uint64_t bytes = 0, packets = 0;
  ssh_transport_traffic_since_keys(reactor->transport, &bytes, &packets);
  uint64_t age = ssh_reactor_now() - reactor->keys_installed_at;
  // Keys that are only old let a validation finish first: its keepalive
  // finds a dead server within seconds, a re-exchange only after 60 s.
  bool validating = reactor->validation_pending || reactor->keepalive_outstanding ||
                    (reactor->ops_count > 0 && ssh_reactor_op_at(reactor, 0)->type == CHANNEL_OP_KEEPALIVE);
  // Reaching one limit is enough. If the byte and packet counts are low and just the age is over,
  // a validation postpones the exchange; if the byte count is reached, it starts despite the
  // validation.
  if (bytes < limit(reactor->rekey_bytes, SSH_REKEY_BYTES) &&
      packets < limit(reactor->rekey_packets, SSH_REKEY_PACKETS) &&
      (age < limit(reactor->rekey_interval_ns, SSH_REKEY_INTERVAL_NS) || validating))
    return false;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG,
          "SSH keys are due for a re-exchange: bytes=%{public}llu packets=%{public}llu age_ms=%{public}llu",
          static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(packets),
          static_cast<unsigned long long>(age / 1000000));
  int result = ssh_handshake_start_kex(reactor);
  if (result != 0) ssh_reactor_fail(reactor, operation, result);
  // True also when starting failed, so the caller learns that the reactor is no longer in its
  // ordinary connected state.
  return true;
}

void ssh_handshake_on_kex_packet(SSHReactor* reactor, unsigned char* packet, size_t length) {
  // Read before the packet is fed in, because feeding can change it. Idle means no exchange was
  // running, so this packet opened one and our side has to join; otherwise the handlers are
  // already in place.
  uint32_t before = reactor->kex.state;
  int result = ssh_kex_feed_packet(reactor->transport, &reactor->kex, packet, length);
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
    return;
  }
  if (before != SSH_KEX_IDLE) return;
  // The server's KEXINIT of a re-exchange.
  int started = ssh_handshake_start_kex(reactor);
  if (started != 0) ssh_reactor_fail(reactor, REACTOR_OP_READ, started);
}

void ssh_handshake_on_service_accept(SSHReactor* reactor, const unsigned char* payload, size_t length) {
  // The length is checked before memcmp, so a short payload is not read past its end. An
  // acceptance before our request, or outside the handshake, is a protocol error.
  if (reactor->phase != REACTOR_PHASE_HANDSHAKE || !hs(reactor).service_requested ||
      length != SSH_SERVICE_MESSAGE_LENGTH || std::memcmp(payload, kServiceAccept, length) != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_PROTO);
    return;
  }
  end_handshake(reactor, 0);
}

// Puts an exchange that is under way back in charge of the socket. It resumes by state: first the
// interrupted packet, else the awaited input, including what can be read right now, else the
// queued packet.
void ssh_handshake_install_kex_handlers(SSHReactor* reactor) {
  reactor->read_handler = on_kex_readable;
  reactor->write_handler = on_kex_writable;
  if (reactor->kex_waits_for_write) {
    ssh_reactor_want_write(reactor, true);
    return;
  }
  if (reactor->kex.state == SSH_KEX_AWAITING) {
    ssh_reactor_want_read(reactor, true);
    if (ssh_reactor_can_read(reactor)) ssh_reactor_read_pump(reactor);
    if (ssh_reactor_is_active(reactor) && reactor->kex_in_progress && reactor->kex.state == SSH_KEX_COMPLETE)
      ssh_handshake_on_kex_done(reactor);
  } else if (reactor->kex.state == SSH_KEX_QUEUED) {
    ssh_reactor_want_write(reactor, true);
  }
}

void ssh_handshake_fail(SSHReactor* reactor, int code) {
  // Makes a repeated call, or one from another phase, do nothing, so the completion is not posted
  // a second time.
  if (reactor->phase != REACTOR_PHASE_HANDSHAKE) return;
  end_handshake(reactor, code);
}

void ssh_handshake_on_kex_done(SSHReactor* reactor) {
  ssh_reactor_cancel_source(&reactor->kex_timer);
  ssh_kex_reset(reactor->transport, &reactor->kex);
  reactor->last_activity = ssh_reactor_now();
  // Start of the age that ssh_handshake_rekey_if_due measures; the first exchange sets it too.
  reactor->keys_installed_at = reactor->last_activity;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG, "SSH key exchange complete");
  if (reactor->validation_pending && reactor->keepalive_outstanding) {
    int result = ssh_reactor_arm_validation_timer(reactor);
    if (result != 0) {
      // The exchange is over, so the flag is cleared before the failure is handled.
      reactor->kex_in_progress = false;
      ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
      return;
    }
  }
  // Cleared before the phase resumes, because handlers and rekey checks that run from there must
  // see no exchange in progress.
  reactor->kex_in_progress = false;
  switch (reactor->phase) {
    case REACTOR_PHASE_HANDSHAKE:
      resume_handshake(reactor);
      break;
    case REACTOR_PHASE_AUTHENTICATION:
      ssh_auth_resume_after_rekey(reactor);
      break;
    case REACTOR_PHASE_CONNECTED:
      ssh_reactor_install_connected_handlers(reactor);
      break;
    default:
      break;
  }
}

void ssh_error_add_disconnect_detail(SshError* error, const SshTransport* transport, int code) {
  if (!transport || code != SSH_ERROR_SOCKET_DISCONNECT) return;
  const char* text = ssh_transport_disconnect_reason(transport, nullptr);
  if (!text || text[0] == '\0') return;
  // Points at the transport's own text rather than a copy, so the error must be used while that
  // text is still valid.
  error->detail = text;
  error->detail_length = std::strlen(text);
}

void ssh_handshake_result_error(SshTransport* transport, int code, SshError* out, char** owned) {
  char* message = nullptr;
  size_t length = 0;
  const char* text;
  int text_length;
  // The transport's message is used only when its last error is this very code, as otherwise it
  // would describe a different failure. A timeout without a message gives "Timed out waiting for
  // the SSH server" in the brackets.
  if (transport && ssh_transport_last_error(transport, &message, &length, false) == code && message && length > 0) {
    text = message;
    text_length = static_cast<int>(length);
  } else if (code == SSH_ERROR_TIMEOUT) {
    text = "Timed out waiting for the SSH server";
    text_length = static_cast<int>(std::strlen(text));
  } else {
    text = "Could not complete the SSH handshake";
    text_length = static_cast<int>(std::strlen(text));
  }
  SshError base{};
  base.kind = SSH_ERROR_SSH;
  base.code = SSH_CODE_HANDSHAKE;
  base.library_code = code;
  ssh_error_add_disconnect_detail(&base, transport, code);
  // The text is printed by length, so a message from the transport needs no terminator.
  ssh_error_format_on(out, owned, "SSH handshake failed with code %d (%.*s).", &base, code, text_length, text);
}
