// The answer to the browser's homepage request: the server's homepage file
// through the pool's lookup, else whatever the companion discovery finds.
#include <cstring>

#include "session/companion.h"
#include "session/controller_internal.h"
#include "ssh/core/homepage.h"

namespace {

// On the control queue.
void on_homepage(void* data, const HomepageResult* result, SshError error) {
  auto* event = static_cast<SessionEvent*>(data);
  // Success without a result means the server has no homepage file. Discovery takes over the
  // event, so it must not be posted or touched here afterwards.
  if (error.kind == SSH_ERROR_NONE && !result) {
    event->windows_form_tried = ssh_pool_remote_is_windows(event->pool);
    companion_setup_discover(event);
    return;
  }
  session_event_set_error(event, &error);
  if (result) {
    // The URL comes with a length, so a terminated copy is made for the parser.
    char* text = g_strndup(result->url, result->url_length);
    GError* parse_error = nullptr;
    event->owned_address = address_parse_input(text, nullptr, &parse_error);
    if (!event->owned_address) {
      SshError invalid;
      // An address that does not parse turns success into an error. The earlier text is freed
      // before its pointer is overwritten, and text stays alive until the message, which may quote
      // it, has been built.
      std::free(event->owned_error_text);
      ssh_error_format(&invalid, &event->owned_error_text, SSH_CODE_BAD_INPUT, "Invalid server homepage: %s",
                       parse_error && parse_error->message[0] ? parse_error->message : text);
      event->error = invalid;
    }
    g_clear_error(&parse_error);
    g_free(text);
  }
  session_ctl_post_event(event);
}

}  // namespace

// Null means the request has already been answered with a closing error, so the caller must do
// nothing more. Otherwise the caller holds the event and must see that it gets posted.
SessionEvent* session_homepage_event(SessionController* controller, uint32_t request_number) {
  SessionEvent* event = session_event_new(controller, EVENT_HOMEPAGE);
  event->request_number = request_number;
  if (!controller->pool || controller->closed) {
    SshError closing;
    ssh_error_closing(&closing);
    session_event_set_error(event, &closing);
    session_ctl_post_event(event);
    return nullptr;
  }
  event->pool = controller->pool;
  return event;
}

void session_ctl_request_homepage(SessionController* controller, uint32_t request_number) {
  if (SessionEvent* event = session_homepage_event(controller, request_number))
    ssh_homepage_lookup(event->pool, on_homepage, event);
}
