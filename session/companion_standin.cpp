// The companion entry points of a build that can neither discover nor
// install Ivrel Dazi: a server without a homepage file has no homepage, and
// an installation ends at once with an error, so the browser's request is
// always answered.
#include "session/companion.h"
#include "session/controller_internal.h"

namespace {

constexpr char kNotAvailable[] = "Ivrel Dazi cannot be installed by this version of the app.";

}  // namespace

void companion_setup_discover(SessionEvent* event) {
  event->type = EVENT_NO_HOMEPAGE;
  session_ctl_post_event(event);
}

void companion_setup_install(SessionController* controller, uint32_t request_number) {
  SessionEvent* event = session_event_new(controller, EVENT_HOMEPAGE);
  event->request_number = request_number;
  SshError error = SSH_ERROR_LITERAL(SSH_CODE_BAD_INPUT, kNotAvailable);
  session_event_set_error(event, &error);
  session_ctl_post_event(event);
}
