// User authentication: start, the host-key decision, writing requests,
// message intake, password and keyboard-interactive, and the end.
#include <cstdlib>
#include <cstring>

#include "ssh/core/auth_internal.h"
#include "ssh/core/handshake.h"
#include "ssh/core/keysource.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

namespace {

// Logs a user in on a reactor whose transport is already set up, one request and one reply at a
// time. ssh_auth_start posts begin, which hands a copy of the server's key to the owner's
// callback; once the key is accepted, a "none" request fetches the method list, and its reply
// leads to password, keyboard-interactive or public key. Each step queues one packet with the
// handler for its reply, and ssh_auth_on_message calls that handler. AuthState holds it all and is
// used on the reactor's queue, apart from the host-key hand-over. However it ends, end() records
// that and finish() reports the result.
constexpr unsigned char kRequest = 50;
constexpr unsigned char kFailure = 51;
constexpr unsigned char kSuccess = 52;
constexpr unsigned char kBanner = 53;
constexpr unsigned char kInfoRequest = 60;  // also PK_OK and PASSWD_CHANGEREQ
constexpr unsigned char kInfoResponse = 61;
constexpr char kService[] = "ssh-connection";
constexpr size_t kServiceLength = sizeof kService - 1;

// Results point straight at these texts, so they need static storage and are never freed.
constexpr char kFailed[] = "SSH authentication failed.";
constexpr char kTimedOut[] = "Timed out authenticating with the SSH server.";
constexpr char kKeyLocked[] = "Could not unlock the private key. Check its passphrase.";
constexpr char kNoHostKey[] = "The SSH server did not provide a host key.";

// Packets can hold the password, hence ssh_secret_free, which needs the length too; clear both
// fields only after it.
void wipe_packet(AuthState* state) {
  if (!state->packet) return;
  ssh_secret_free(state->packet, state->packet_length);
  state->packet = nullptr;
  state->packet_length = 0;
}

// Writes the waiting packet, or the rest of it: 0, -37 or a code.
int write_packet(AuthState* state) {
  SshTransport* transport = state->reactor->transport;
  int result = state->partially_sent
                   ? ssh_transport_flush(transport)
                   : ssh_transport_send_packet(transport, state->packet, state->packet_length, nullptr, 0);
  // The transport has taken the packet but not written all of it. The flag makes the next call
  // flush the rest; sending again would put the same request on the wire twice.
  if (result == SSH_ERROR_EAGAIN) {
    state->partially_sent = true;
    return result;
  }
  state->partially_sent = false;
  // Only a packet written in full counts as sent: until then ssh_auth_on_message treats a reply as
  // a protocol error.
  if (result == 0) {
    wipe_packet(state);
    state->request_sent = true;
  }
  return result;
}

void on_readable(SSHReactor* reactor) {
  if (!ssh_reactor_can_read(reactor)) return;
  ssh_reactor_read_pump(reactor);
  // The pump may have ended authentication or let a handler queue a packet, so state is looked at
  // afresh. With a packet waiting, ssh_auth_queue_packet has already dealt with write interest.
  if (reactor->started && reactor->phase == REACTOR_PHASE_AUTHENTICATION && !ssh_auth_state(reactor)->packet)
    ssh_reactor_update_write_source(reactor);
}

// The order matters: the rest of a half-written packet goes first, because nothing else may land
// in the middle of it, then the pump's own output, then a request not yet begun. Write interest is
// dropped at the start and worked out again at the end.
void on_writable(SSHReactor* reactor) {
  if (!ssh_reactor_can_write(reactor)) return;
  AuthState* state = ssh_auth_state(reactor);
  ssh_reactor_want_write(reactor, false);
  if (state->partially_sent && !ssh_reactor_write_done(reactor, write_packet(state))) return;
  if (!ssh_reactor_write_pump(reactor)) return;
  if (state->packet && !ssh_reactor_write_done(reactor, write_packet(state))) return;
  ssh_reactor_update_write_source(reactor);
}

// Runs as its own block on the reactor's queue, once no key job or host-key decision is
// outstanding. The phase is reset and the state emptied before the completion runs, so the
// completion finds nothing of this authentication still in place.
void finish(void* data) {
  auto* state = static_cast<AuthState*>(data);
  SSHReactor* reactor = state->reactor;
  reactor->phase = REACTOR_PHASE_NONE;
  wipe_packet(state);
  std::free(state->host_key);
  state->host_key = nullptr;
  ssh_auth_pubkey_release(state);
  ssh_keysource_clear(&state->source);
  SshError result = state->result;
  // The result's detail may point into these texts. They move to locals, so that they outlive the
  // callback without staying in the state, and are freed after it.
  char* decision_text = state->decision_text;
  char* job_text = state->job_error_text;
  state->decision_text = nullptr;
  state->job_error_text = nullptr;
  ssh_log(SSH_LOG_AUTH, SSH_LOG_INFO, "SSH authentication finished: kind=%{public}u code=%{public}d library=%{public}d",
          result.kind, result.code, result.library_code);
  state->completion(state->completion_context, result);
  std::free(decision_text);
  std::free(job_text);
}

// Stops the timer and all socket interest at once, but reports later. If a job or decision is
// still out, nothing is posted here; ssh_auth_finish_if_done posts finish when it comes back.
// Callers return soon after, as the outcome is settled.
void end(AuthState* state) {
  SSHReactor* reactor = state->reactor;
  state->finished = true;
  ssh_reactor_cancel_source(&state->timer);
  ssh_reactor_want_read(reactor, false);
  ssh_reactor_want_write(reactor, false);
  reactor->started = false;
  if (!state->job_running && !state->decision_pending) dispatch_async_f(reactor->queue, state, finish);
}

void on_timeout(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  // An event of a timer that is no longer the current one, or that arrives after the phase ended,
  // is ignored.
  if (reactor->phase == REACTOR_PHASE_AUTHENTICATION && context->source == ssh_auth_state(reactor)->timer)
    ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_TIMEOUT);
}

// --------------------------------------------------------- password

void on_kbdint_reply(AuthState* state, unsigned char type, WireReader* reader);

// The 8 extra bytes are the two empty strings below, four length bytes each.
void send_kbdint(AuthState* state) {
  size_t length = 0;
  unsigned char* cursor = nullptr;
  int error = 0;
  unsigned char* packet = ssh_auth_build_request(state, "keyboard-interactive", 8, &length, &cursor, &error);
  if (!packet) {
    ssh_auth_fail(state, error);
    return;
  }
  ssh_buf_put_string(&cursor, "", 0);  // language tag
  ssh_buf_put_string(&cursor, "", 0);  // submethods
  ssh_auth_queue_packet(state, packet, length, on_kbdint_reply);
}

void on_password_reply(AuthState* state, unsigned char type, WireReader*) {
  // After a password request, message 60 asks for a new password. None can be supplied, so this
  // ends as an expired password.
  if (type == kInfoRequest) {
    ssh_auth_fail(state, SSH_ERROR_PASSWORD_EXPIRED);
  } else if (type == kFailure) {
    // Servers may refuse "password" yet accept the same secret through keyboard-interactive, so
    // that is tried next if it was offered. Its own refusal is final, so there is no loop.
    if (state->kbdint_offered)
      send_kbdint(state);
    else
      ssh_auth_fail(state, SSH_ERROR_AUTHENTICATION_FAILED);
  } else {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
  }
}

void send_password(AuthState* state) {
  const AuthConfig& config = state->config;
  size_t length = 0;
  unsigned char* cursor = nullptr;
  int error = 0;
  // Checked before 5 is added, since a length near SIZE_MAX would wrap: SIZE_MAX + 5 becomes 4 and
  // would pass the builder's limit.
  if (config.password_length > SSH_PAYLOAD_MAX_OUT) {
    ssh_auth_fail(state, SSH_ERROR_OUT_OF_BOUNDARY);
    return;
  }
  // The 5 extra bytes are the change flag and the password's length field.
  unsigned char* packet =
      ssh_auth_build_request(state, "password", config.password_length + 5, &length, &cursor, &error);
  if (!packet) {
    ssh_auth_fail(state, error);
    return;
  }
  *cursor++ = 0;  // not a password change
  ssh_buf_put_string(&cursor, config.password, config.password_length);
  ssh_auth_queue_packet(state, packet, length, on_password_reply);
}

// Reads the prompts twice: the first pass checks them and adds up the answer's size, the second
// writes the answer. The handler queues itself again, because a server may ask in several rounds.
// A round with no prompts is valid and gets a 5-byte answer with count 0.
void on_kbdint_reply(AuthState* state, unsigned char type, WireReader* reader) {
  if (type == kFailure) {
    ssh_auth_fail(state, SSH_ERROR_AUTHENTICATION_FAILED);
    return;
  }
  if (type != kInfoRequest) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  unsigned char* text;
  size_t text_length;
  uint32_t count;
  // Name, instruction and language tag are read only to get past them; nothing is shown to the
  // user.
  if (ssh_buf_read_string(reader, &text, &text_length) || ssh_buf_read_string(reader, &text, &text_length) ||
      ssh_buf_read_string(reader, &text, &text_length) || ssh_buf_read_u32(reader, &count)) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  // The size limit comes first: a count this large can never be answered,
  // whatever the message holds.
  if (count >= SSH_AUTH_PROMPTS_MAX) {
    ssh_auth_fail(state, SSH_ERROR_OUT_OF_BOUNDARY);
    return;
  }
  size_t unread = reader->length - static_cast<size_t>(reader->position - reader->start);
  // A prompt takes at least 5 bytes, a length field and the echo flag. With 9 bytes left, 9 / 5 =
  // 1, so a count of 2 is refused before the loop.
  if (count > unread / 5) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  const size_t password_length = state->config.password_length;
  // A copy of the reader at the first prompt, kept for the second pass.
  WireReader prompts = *reader;
  // Type byte and count, then one length field per answer. Two prompts, the first echoed and the
  // second hidden, with an 8-byte password: 5 + 8 + 8 = 21 bytes.
  size_t size = 5 + 4 * static_cast<size_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char echo;
    if (ssh_buf_read_string(reader, &text, &text_length) || ssh_buf_read_bool(reader, &echo)) {
      ssh_auth_fail(state, SSH_ERROR_PROTO);
      return;
    }
    // Hidden prompts get the password. An echoed one gets an empty answer, so the password is not
    // sent where, say, a name is asked for, unless it is the only prompt. The second pass must use
    // the same test, or the packet's size would be wrong.
    if (!echo || count == 1) {
      if (password_length > SSH_PAYLOAD_MAX_OUT - size) {
        ssh_auth_fail(state, SSH_ERROR_OUT_OF_BOUNDARY);
        return;
      }
      size += password_length;
    }
  }
  if (!ssh_buf_reader_at_end(reader)) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  auto* packet = static_cast<unsigned char*>(std::malloc(size));
  if (!packet) {
    ssh_auth_fail(state, SSH_ERROR_ALLOC);
    return;
  }
  unsigned char* cursor = packet;
  *cursor++ = kInfoResponse;
  ssh_buf_put_u32(&cursor, count);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char echo = 0;
    // Results are not checked: the first pass has read these same bytes without error.
    ssh_buf_read_string(&prompts, &text, &text_length);
    ssh_buf_read_bool(&prompts, &echo);
    if (!echo || count == 1)
      ssh_buf_put_string(&cursor, state->config.password, password_length);
    else
      ssh_buf_put_string(&cursor, "", 0);
  }
  ssh_log(SSH_LOG_AUTH, SSH_LOG_DEBUG, "Answering %{public}u keyboard-interactive prompts", count);
  ssh_auth_queue_packet(state, packet, size, on_kbdint_reply);
}

// ------------------------------------------------------------ "none"

void on_none_reply(AuthState* state, unsigned char type, WireReader* reader) {
  // Success never reaches a handler, as ssh_auth_on_message deals with it; a server that accepts
  // "none" is therefore logged in without any further request.
  if (type != kFailure) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  unsigned char* list;
  size_t length;
  ssh_buf_read_string(reader, &list, &length);  // checked by the intake
  const char* methods = reinterpret_cast<const char*>(list);
  ssh_log(SSH_LOG_AUTH, SSH_LOG_DEBUG, "SSH server offers authentication methods: %{public}.*s",
          static_cast<int>(length), methods);
  if (state->config.mode != AUTH_MODE_PASSWORD) {
    ssh_auth_start_pubkey(state);
    return;
  }
  // Remembered for on_password_reply, which no longer has this list.
  state->kbdint_offered = ssh_auth_methods_contain(methods, length, "keyboard-interactive");
  if (ssh_auth_methods_contain(methods, length, "password"))
    send_password(state);
  else if (state->kbdint_offered)
    send_kbdint(state);
  else
    ssh_auth_fail(state, SSH_ERROR_AUTHENTICATION_FAILED);
}

void send_none(AuthState* state) {
  size_t length = 0;
  unsigned char* cursor = nullptr;
  int error = 0;
  unsigned char* packet = ssh_auth_build_request(state, "none", 0, &length, &cursor, &error);
  if (!packet) {
    ssh_auth_fail(state, error);
    return;
  }
  ssh_auth_queue_packet(state, packet, length, on_none_reply);
}

// ------------------------------------------------------ host key

void ask_host_key(void* data) {
  // Runs on the owner's decision queue. The callback must answer through ssh_auth_decide_host_key
  // exactly once, now or later: without an answer finish is never posted and the hold on the
  // reactor stays.
  auto* state = static_cast<AuthState*>(data);
  state->config.host_key_callback(state->config.host_key_user_data, state->host_key, state->host_key_length,
                                  state->host_key_type, ssh_auth_decide_host_key, state);
}

void on_host_key_decision(void* data) {
  auto* state = static_cast<AuthState*>(data);
  SSHReactor* reactor = state->reactor;
  // Cleared before ssh_auth_finish_if_done, which posts nothing while the flag is set.
  // Authentication may have ended meanwhile, for instance through a lost connection; the decision
  // is then dropped.
  state->decision_pending = false;
  std::free(state->host_key);
  state->host_key = nullptr;
  if (!ssh_auth_finish_if_done(state)) {
    if (state->decision.kind != SSH_ERROR_NONE) {
      ssh_log(SSH_LOG_AUTH, SSH_LOG_INFO, "The SSH server's host key was refused");
      state->result = state->decision;
      end(state);
    } else {
      // The clock starts only now, so the time a user spends on the host key does not count. A
      // timeout_ms of 10000 becomes 10,000,000,000 ns, or 10 s.
      dispatch_source_set_timer(
          state->timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(state->config.timeout_ms) * 1000000),
          DISPATCH_TIME_FOREVER, 0);
      send_none(state);
    }
  }
  // Comes last, since the hold taken in begin is what keeps the reactor, and the state used above,
  // in place.
  ssh_reactor_drop_pending(reactor);
}

void begin(void* data) {
  auto* reactor = static_cast<SSHReactor*>(data);
  AuthState* state = ssh_auth_state(reactor);
  reactor->phase = REACTOR_PHASE_AUTHENTICATION;
  reactor->read_handler = on_readable;
  reactor->write_handler = on_writable;
  // Phase, handlers and this flag are set before the first check that can fail, so that even an
  // early failure goes through end and finish.
  reactor->started = true;
  if (!ssh_reactor_is_active(reactor)) {
    ssh_auth_fail(state, SSH_ERROR_SOCKET_DISCONNECT);
    return;
  }
  // Created without a deadline; on_host_key_decision sets one.
  state->timer = ssh_reactor_make_timer(reactor, DISPATCH_TIME_FOREVER, on_timeout, nullptr);
  if (!state->timer) {
    ssh_auth_fail(state, SSH_ERROR_ALLOC);
    return;
  }
  const char* cs = ssh_transport_method_name(reactor->transport, SSH_METHOD_CRYPT_CS);
  const char* sc = ssh_transport_method_name(reactor->transport, SSH_METHOD_CRYPT_SC);
  ssh_log(SSH_LOG_AUTH, SSH_LOG_DEBUG, "SSH ciphers: client-to-server=%{public}s, server-to-client=%{public}s",
          cs ? cs : "unknown", sc ? sc : "unknown");
  ssh_reactor_want_read(reactor, true);
  // Handles what has already arrived. No request is out yet, so a banner is accepted and other
  // authentication messages end it, which the check of finished below catches.
  if (ssh_reactor_can_read(reactor)) {
    ssh_reactor_read_pump(reactor);
    if (!state->packet) ssh_reactor_update_write_source(reactor);
  }
  if (state->finished) return;
  size_t length = 0;
  int type = 0;
  const unsigned char* key = ssh_transport_server_hostkey(reactor->transport, &length, &type);
  if (!key || length == 0) {
    ssh_error_make(&state->result, SSH_CODE_NO_HOST_KEY, kNoHostKey, sizeof kNoHostKey - 1);
    end(state);
    return;
  }
  // The callback runs later and on another queue, so it gets a copy that lasts until the decision
  // is back.
  state->host_key = static_cast<unsigned char*>(std::malloc(length));
  if (!state->host_key) {
    ssh_auth_fail(state, SSH_ERROR_ALLOC);
    return;
  }
  std::memcpy(state->host_key, key, length);
  state->host_key_length = length;
  state->host_key_type = type;
  state->decision_pending = true;
  // The decision comes back to this queue: the reactor stays until then.
  ssh_reactor_add_pending(reactor);
  dispatch_async_f(state->config.decision_queue, state, ask_host_key);
}

}  // namespace

// ------------------------------------------------------------ shared

unsigned char* ssh_auth_build_request(AuthState* state, const char* method, size_t extra, size_t* length,
                                      unsigned char** cursor, int* error) {
  // The fixed 27 bytes are the type, three length fields and the 14 bytes of the service name: 1 +
  // 12 + 14. For "password", user "bob" and a 6-byte password, extra is 11 and the total 8 + 3 +
  // 27 + 11 = 49. The caller must fill exactly extra bytes from the cursor on, then hand the
  // packet to ssh_auth_queue_packet.
  size_t method_length = std::strlen(method);
  size_t user_length = state->config.user_length;
  // The user's length is tested alone first so the sums cannot wrap, and extra is compared with
  // what remains instead of being added.
  if (user_length > SSH_PAYLOAD_MAX_OUT || method_length + user_length + 27 > SSH_PAYLOAD_MAX_OUT ||
      extra > SSH_PAYLOAD_MAX_OUT - (method_length + user_length + 27)) {
    *error = SSH_ERROR_OUT_OF_BOUNDARY;
    return nullptr;
  }
  size_t total = method_length + user_length + 27 + extra;
  auto* packet = static_cast<unsigned char*>(std::malloc(total));
  if (!packet) {
    *error = SSH_ERROR_ALLOC;
    return nullptr;
  }
  unsigned char* p = packet;
  *p++ = kRequest;
  ssh_buf_put_string(&p, state->config.user, user_length);
  ssh_buf_put_string(&p, kService, kServiceLength);
  ssh_buf_put_string(&p, method, method_length);
  *cursor = p;
  *length = total;
  return packet;
}

// Takes over the packet, which is freed once sent, replaced or at the end. During a key exchange
// it only waits here; ssh_auth_resume_after_rekey then asks for the write.
void ssh_auth_queue_packet(AuthState* state, unsigned char* packet, size_t length, AuthReplyHandler handler) {
  wipe_packet(state);
  state->packet = packet;
  state->packet_length = length;
  state->reply_handler = handler;
  if (!state->reactor->kex_in_progress) ssh_reactor_want_write(state->reactor, true);
}

void ssh_auth_fail(AuthState* state, int code) {
  // The first outcome stands; later failures, often consequences of it, change nothing.
  if (state->finished) return;
  SshError result{};
  result.kind = SSH_ERROR_SSH;
  result.code = SSH_CODE_AUTHENTICATION;
  result.library_code = code;
  if (code == SSH_ERROR_TIMEOUT) {
    result.message = kTimedOut;
    result.message_length = sizeof kTimedOut - 1;
  } else {
    result.message = kFailed;
    result.message_length = sizeof kFailed - 1;
  }
  // A job's text is used only if the job is over and this failure carries the job's own code, so
  // it cannot explain an unrelated error.
  if (!state->job_running && state->job_error_text && code == state->job_error_code) {
    result.detail = state->job_error_text;
    result.detail_length = std::strlen(state->job_error_text);
  }
  // A server that hangs up says why: its text reaches the owner.
  if (!result.detail) ssh_error_add_disconnect_detail(&result, state->reactor->transport, code);
  ssh_log(SSH_LOG_AUTH, SSH_LOG_INFO, "SSH authentication failed with code %{public}d", code);
  state->result = result;
  end(state);
}

// Has its own code, so the owner can tell a wrong passphrase from a server's refusal.
void ssh_auth_fail_key_locked(AuthState* state, int code) {
  if (state->finished) return;
  ssh_error_make(&state->result, SSH_CODE_KEY_LOCKED, kKeyLocked, sizeof kKeyLocked - 1);
  state->result.library_code = code;
  end(state);
}

void ssh_auth_succeed(AuthState* state) {
  if (state->finished) return;
  state->result = SshError{};
  end(state);
}

// For work coming back to the queue: clear its own flag first, then call this. True means
// authentication is already over and the caller must start nothing new.
bool ssh_auth_finish_if_done(AuthState* state) {
  if (!state->finished) return false;
  if (!state->job_running && !state->decision_pending) dispatch_async_f(state->reactor->queue, state, finish);
  return true;
}

bool ssh_auth_methods_contain(const char* list, size_t length, const char* name) {
  // An empty list counts as offering every method. In password mode that means "password" is tried
  // first and keyboard-interactive after a refusal.
  if (length == 0) return true;
  return ssh_kex_namelist_find(list, length, name, std::strlen(name)) >= 0;
}

// Clears the whole state, so an earlier authentication on this reactor must have completed. The
// config is copied by plain assignment; whatever it points to must stay valid until the
// completion.
void ssh_auth_start(SSHReactor* reactor, AuthCompletion completion, void* completion_context, AuthConfig config) {
  AuthState* state = ssh_auth_state(reactor);
  std::memset(static_cast<void*>(state), 0, sizeof *state);
  state->reactor = reactor;
  state->config = config;
  state->completion = completion;
  state->completion_context = completion_context;
  dispatch_async_f(reactor->queue, reactor, begin);
}

// May run on any thread. The decision is copied before the block is posted and read only in that
// block, so no lock is needed and the caller may free its text on return.
void ssh_auth_decide_host_key(void* decide_context, SshError decision) {
  auto* state = static_cast<AuthState*>(decide_context);
  ssh_error_copy(&state->decision, &state->decision_text, &decision);
  dispatch_async_f(state->reactor->queue, state, on_host_key_decision);
}

// ------------------------------------------------ reactor entry points

void ssh_auth_on_message(SSHReactor* reactor, const unsigned char* payload, size_t length) {
  // Once finished, ssh_auth_fail would ignore the error, so it goes to the reactor instead.
  if (length == 0 || reactor->phase != REACTOR_PHASE_AUTHENTICATION || ssh_auth_state(reactor)->finished) {
    ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_PROTO);
    return;
  }
  AuthState* state = ssh_auth_state(reactor);
  const unsigned char type = payload[0];
  WireReader reader = ssh_buf_reader(payload + 1, length - 1);
  unsigned char* text;
  size_t text_length;
  if (type == kBanner) {
    // Read and dropped: the banner is never shown.
    if (ssh_buf_read_string(&reader, &text, &text_length) || ssh_buf_read_string(&reader, &text, &text_length) ||
        !ssh_buf_reader_at_end(&reader))
      ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  // Apart from banners, a message must answer a request that was sent in full, with no key job
  // running.
  if (!state->request_sent || !state->reply_handler || state->job_running) {
    ssh_auth_fail(state, SSH_ERROR_PROTO);
    return;
  }
  // One reply per request: a second one fails the check above unless a handler's new packet has
  // gone out by then.
  state->request_sent = false;
  if (type == kFailure) {
    unsigned char partial;
    if (ssh_buf_read_string(&reader, &text, &text_length) || ssh_buf_read_bool(&reader, &partial) ||
        !ssh_buf_reader_at_end(&reader)) {
      ssh_auth_fail(state, SSH_ERROR_PROTO);
      return;
    }
    // The failure message was checked as a whole; the handler gets a reader at its start again and
    // may read the list without checking.
    reader = ssh_buf_reader(payload + 1, length - 1);
    state->reply_handler(state, type, &reader);
    return;
  }
  if (type == kSuccess) {
    if (length != 1) {
      ssh_auth_fail(state, SSH_ERROR_PROTO);
      return;
    }
    // The transport learns of it before finish can run the completion, so the owner's next step
    // starts on an authenticated transport.
    ssh_transport_set_authenticated(reactor->transport);
    ssh_log(SSH_LOG_AUTH, SSH_LOG_INFO, "SSH authentication succeeded");
    ssh_auth_succeed(state);
    return;
  }
  state->reply_handler(state, type, &reader);
}

void ssh_auth_fail_reactor(SSHReactor* reactor, int code) {
  if (reactor->phase == REACTOR_PHASE_AUTHENTICATION) ssh_auth_fail(ssh_auth_state(reactor), code);
}

int ssh_auth_flush_pending(SSHReactor* reactor) {
  AuthState* state = ssh_auth_state(reactor);
  // Returns 0 when nothing waits, so the caller can go on writing; otherwise write_packet's
  // result, including -37 for a packet still not fully out.
  if (reactor->phase != REACTOR_PHASE_AUTHENTICATION || !state->packet) return 0;
  return write_packet(state);
}

bool ssh_auth_has_partial_packet(SSHReactor* reactor) {
  return reactor->phase == REACTOR_PHASE_AUTHENTICATION && ssh_auth_state(reactor)->partially_sent;
}

// Puts this phase's handlers back after a key exchange and asks for the write that
// ssh_auth_queue_packet held back meanwhile.
void ssh_auth_resume_after_rekey(SSHReactor* reactor) {
  AuthState* state = ssh_auth_state(reactor);
  reactor->read_handler = on_readable;
  reactor->write_handler = on_writable;
  ssh_reactor_want_read(reactor, true);
  if (state->packet)
    ssh_reactor_want_write(reactor, true);
  else
    ssh_reactor_update_write_source(reactor);
  // Called directly so that input which is already there is handled now, without waiting for
  // another socket event.
  on_readable(reactor);
}
