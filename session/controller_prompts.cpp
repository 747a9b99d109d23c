// What the pool and the proxy ask or report while a session runs: host-key
// trust, sockets that need a sudo bridge, forwards the server refused, and
// the presence of the watched homepage socket. Each arrives on an IvrelSSH
// queue, is copied into a record and decided on the main loop.
#include <cstdlib>
#include <cstring>

#include "pairing/pairing_codec.h"
#include "session/controller_internal.h"
#include "ssh/bridge/bridge_session.h"

namespace {

// Two kinds of question wait in lists on the controller, host keys as HostKeyPrompt and sudo
// passwords as SessionEvent, until the window answers by prompt id or disconnects. Both draw ids
// from one counter, so an id belongs to one question only. A bridge request tries without a
// password first and comes back as a question if one is needed, keeping the proxy connection
// waiting throughout. Refused forwards and a vanished homepage socket need no answer and are
// simply posted as events.
constexpr char kNotTrusted[] = "The server's SSH host key was not trusted.";
// Searched for inside error messages by on_sudo_prepared, so the wording has to match the text the
// bridge reports.
constexpr char kSudoNeeded[] = "A sudo password is required to start the socket bridge.";

bool attached(const SessionController* controller) { return controller->callback != nullptr; }

// The message is a constant, so the returned error owns nothing and may be passed by value.
SshError host_key_refusal() {
  return SshError{SSH_ERROR_HOST_KEY, SSH_HOST_KEY_NOT_TRUSTED, 0,       0, 0,
                  kNotTrusted,        sizeof kNotTrusted - 1,   nullptr, 0};
}

// ---------------------------------------------------------------- host key

gboolean check_host_key(gpointer data) {
  // Decides on the main loop, where trusted_fingerprint and the prompt list are used without a
  // lock. A detached window means refusal, a match with the trusted fingerprint means acceptance,
  // and anything else is put to the window.
  auto* prompt = static_cast<HostKeyPrompt*>(data);
  SessionController* controller = prompt->controller;
  if (!attached(controller)) {
    session_ctl_finish_host_key(prompt, false);
    return G_SOURCE_REMOVE;
  }
  if (controller->trusted_fingerprint && g_strcmp0(prompt->fingerprint, controller->trusted_fingerprint) == 0) {
    session_ctl_finish_host_key(prompt, true);
    return G_SOURCE_REMOVE;
  }
  prompt->prompt_id = ++controller->prompt_counter;
  // The prompt is listed before the window is called, so an answer given inside the callback finds
  // it. Such an answer frees the prompt, so it is not touched after the callback.
  controller->host_key_prompts = g_list_append(controller->host_key_prompts, prompt);
  // A stack event is enough because the prompt keeps the ownership. It borrows the controller and
  // the fingerprint and must not go through session_event_free.
  SessionEvent event{};
  event.controller = controller;
  event.type = EVENT_HOST_KEY;
  event.prompt_id = prompt->prompt_id;
  event.fingerprint = prompt->fingerprint;
  event.proxy_url = controller->proxy_url;
  controller->callback(controller, &event, controller->callback_data);
  return G_SOURCE_REMOVE;
}

// ------------------------------------------------------- sudo preparation

void on_sudo_prepared(void* data, SshError error);

// Passes the event on to on_sudo_prepared. A null password, with length 0, is the first attempt;
// session_ctl_answer_sudo comes here again with the typed one. The path lives in the event's own
// address, so it stays valid as long as the event does.
void prepare_socket(SessionEvent* event, const char* password) {
  const char* path = event->owned_address->socket_path;
  bridge_prepare_sudo_socket(event->controller->pool, path, std::strlen(path), password,
                             password ? std::strlen(password) : 0, on_sudo_prepared, event);
}

void ask_for_sudo(SessionEvent* event) {
  SessionController* controller = event->controller;
  if (!attached(controller)) {
    session_event_free(event);
    return;
  }
  // The event stays in the pending list, owned there, until it is answered
  // or the controller disconnects; delivering it only shows the prompt.
  event->type = EVENT_SUDO_NEEDED;
  // Each round gets a fresh id. If the typed password leads to the same error again, the event
  // returns here as a new question, and an answer to the old id finds nothing.
  event->prompt_id = ++controller->prompt_counter;
  SshError none{};
  // Clears the error left by an earlier attempt, so the window sees a question and not a failure.
  session_event_set_error(event, &none);
  controller->sudo_prompts = g_list_append(controller->sudo_prompts, event);
  event->proxy_url = controller->proxy_url;
  event->address = event->owned_address;
  controller->callback(controller, event, controller->callback_data);
}

// Either asks for a password or finishes the request. When a password is needed the completion
// stays set, so the browser's connection keeps waiting while the user types.
void on_sudo_prepared(void* data, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  bool needs_password = (error.kind == SSH_ERROR_LOCAL && error.code == SSH_LOCAL_SUDO_PASSWORD_NEEDED) ||
                        (error.message && g_strstr_len(error.message, error.message_length, kSudoNeeded) != nullptr);
  if (needs_password) {
    session_ctl_post_step(event, ask_for_sudo);
    return;
  }
  ForwarderResume completion = event->completion;
  // Cleared before the call, so that session_event_free does not answer the same connection a
  // second time with failure.
  event->completion = nullptr;
  if (completion) completion(event->completion_data, error.kind == SSH_ERROR_NONE ? 1 : 0);
  event->type = EVENT_BRIDGE;
  session_event_set_error(event, &error);
  session_ctl_post_event(event);
}

// First main-loop step of a bridge request. For a detached window, freeing the event fails the
// waiting connection.
void start_preparation(SessionEvent* event) {
  if (!attached(event->controller)) {
    session_event_free(event);
    return;
  }
  if (event->completion)
    prepare_socket(event, nullptr);
  else
    session_ctl_deliver_event(event);
}

void on_watch_result(void*, SshError error) {
  // The message comes with a length, so the precision limits how much of it is printed.
  if (error.kind != SSH_ERROR_NONE)
    g_warning("Could not monitor Ivrel Dazi: %.*s", static_cast<int>(error.message_length), error.message);
}

}  // namespace

// Copies what the question needs and returns at once. The pool gets its answer later, through
// decide, from the main loop.
void session_ctl_on_host_key(void* data, const unsigned char* blob, size_t length, int, SshHostKeyDecide decide,
                             void* decide_context) {
  auto* controller = static_cast<SessionController*>(data);
  auto* prompt = g_new0(HostKeyPrompt, 1);
  prompt->controller = session_ctl_ref(controller);
  // Only the fingerprint of the key is kept; it is what gets compared with the trusted one and
  // shown to the window.
  prompt->fingerprint = g_strdup(pairing_sha256_fingerprint(blob, length).c_str());
  prompt->decide = decide;
  prompt->decide_context = decide_context;
  g_idle_add(check_host_key, prompt);
}

// Ends the prompt in one place for all outcomes. The caller must already have taken it off
// host_key_prompts, because it is freed here and decide may be called only once.
void session_ctl_finish_host_key(HostKeyPrompt* prompt, bool accept) {
  prompt->decide(prompt->decide_context, accept ? SshError{} : host_key_refusal());
  g_free(prompt->fingerprint);
  session_ctl_unref(prompt->controller);
  g_free(prompt);
}

// An unknown id, such as one already answered or refused at disconnect, is ignored.
void session_ctl_answer_host_key(SessionController* controller, uint32_t prompt_id, bool accept) {
  for (GList* item = controller->host_key_prompts; item; item = item->next) {
    auto* prompt = static_cast<HostKeyPrompt*>(item->data);
    if (prompt->prompt_id != prompt_id) continue;
    controller->host_key_prompts = g_list_delete_link(controller->host_key_prompts, item);
    if (accept) {
      // An accepted key replaces the trusted one for the life of this controller, so a further
      // session that presents the same key passes check_host_key without a question.
      g_free(controller->trusted_fingerprint);
      controller->trusted_fingerprint = g_strdup(prompt->fingerprint);
    }
    session_ctl_finish_host_key(prompt, accept);
    return;
  }
}

void session_ctl_on_bridge_event(void* data, SessionPool*, uint32_t, const char* path, size_t length,
                                 ForwarderResume resume, void* resume_data) {
  auto* controller = static_cast<SessionController*>(data);
  WebAddress* address = session_socket_address(path, length);
  if (!address) {
    // Only a pseudo host leads here, so the path always has an address.
    resume(resume_data, 0);
    return;
  }
  // The event takes over both the address and the completion, so whichever way it ends the
  // connection gets an answer.
  SessionEvent* event = session_event_new(controller, EVENT_BRIDGE);
  event->owned_address = address;
  event->completion = resume;
  event->completion_data = resume_data;
  session_ctl_post_step(event, start_preparation);
}

void session_ctl_answer_sudo(SessionController* controller, uint32_t prompt_id, const char* password) {
  for (GList* item = controller->sudo_prompts; item; item = item->next) {
    auto* event = static_cast<SessionEvent*>(item->data);
    if (event->prompt_id != prompt_id) continue;
    // The event leaves the list first, because both branches give it away: to on_sudo_prepared
    // with a password, or to session_event_free without one.
    controller->sudo_prompts = g_list_delete_link(controller->sudo_prompts, item);
    if (password)
      prepare_socket(event, password);
    else
      session_event_free(event);  // fails the waiting connection; the browser is told nothing
    return;
  }
}

// Reports a refused host and port to the window. Denied socket paths and errors with another
// open_reason are dropped here without an event.
void session_ctl_on_forwarding_denied(void* data, SessionPool*, int32_t, const char* host, size_t host_length,
                                      uint16_t port, const char*, size_t socket_path_length, SshError error) {
  if (socket_path_length != 0 || error.kind != SSH_ERROR_SSH || error.open_reason != 1) return;
  auto* controller = static_cast<SessionController*>(data);
  SessionEvent* event = session_event_new(controller, EVENT_FORWARDING_DENIED);
  char* host_text = g_strndup(host, host_length);
  char* url = g_uri_join(G_URI_FLAGS_NONE, "https", nullptr, host_text, port, "/", nullptr, nullptr);
  event->owned_address = address_parse_url(url);
  g_free(url);
  g_free(host_text);
  SshError explanation;
  ssh_error_format(&explanation, &event->owned_error_text, SSH_CODE_INTERNAL,
                   "Your SSH connection succeeded, but the server refused forwarding to port %u. The server's SSH "
                   "policy does not allow this connection.",
                   static_cast<unsigned>(port));
  // Assigned directly, because ssh_error_format has already put the text under the event's
  // ownership. session_event_set_error would free that text before copying it.
  event->error = explanation;
  session_ctl_post_event(event);
}

// Only a disappearance is passed on; a report that the socket is present changes nothing.
void session_ctl_on_socket_watch(void* data, const char* path, size_t length, bool present) {
  if (present) return;
  // A socket the browser cannot name has no tab to tell.
  WebAddress* address = session_socket_address(path, length);
  if (!address) return;
  SessionEvent* event = session_event_new(static_cast<SessionController*>(data), EVENT_HOMEPAGE_SOCKET_GONE);
  event->owned_address = address;
  session_ctl_post_event(event);
}

// Moves the watch from the old path to the new one. A null path only ends the current watch.
void session_ctl_track_homepage_socket(SessionController* controller, const char* path) {
  // g_strcmp0 treats two nulls as equal, so repeated answers without a homepage socket do nothing.
  // After a disconnect the pool is null and there is nothing left to change.
  if (g_strcmp0(path, controller->watched_socket) == 0 || !controller->pool) return;
  if (controller->watched_socket)
    socket_service_unwatch(controller->pool, controller->watched_socket, std::strlen(controller->watched_socket),
                           on_watch_result, nullptr);
  // Freed only after the unwatch call above, which still reads the old path.
  g_free(controller->watched_socket);
  controller->watched_socket = g_strdup(path);
  if (path) socket_service_watch(controller->pool, path, std::strlen(path), on_watch_result, nullptr);
}
