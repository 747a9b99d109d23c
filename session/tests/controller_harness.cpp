// The controller test harness: a default application and a main loop.
#include "session/tests/controller_harness.h"

#include <gio/gio.h>

#include <thread>

namespace ivrel::session_test {

// Connects a controller, keeps a copy of each event it delivers and runs the default main context
// until a condition holds. The constructor creates the shared application before connecting;
// on_event then fills events_, which wait_event searches while pump_until turns the loop. The
// application is made once and its first reference is never dropped, so a reference count of 1
// tells disconnect_and_wait that the controllers have let go of it.
GApplication* test_application() {
  static GApplication* application = [] {
    GApplication* app = g_application_new("dev.ivrelgroup.SessionTest", G_APPLICATION_NON_UNIQUE);
    g_application_set_default(app);
    return app;
  }();
  return application;
}

ServerProfile* test_profile(int port, const std::string& user, const std::string& key, const std::string& fingerprint) {
  ServerProfile* profile = server_profile_new();
  server_profile_set_text(&profile->name, "Rig server");
  server_profile_set_text(&profile->host, "127.0.0.1");
  server_profile_set_text(&profile->username, user.c_str());
  server_profile_set_text(&profile->key_file, key.c_str());
  server_profile_set_text(&profile->host_key_fingerprint, fingerprint.c_str());
  profile->port = port;
  profile->authentication = key.empty() ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY;
  return profile;
}

ControllerRun::ControllerRun(const ServerProfile* profile, const std::string& secret,
                             std::function<void(ControllerRun&, const SessionEvent*)> on_event,
                             const std::string& helpers_dir)
    : hook_(std::move(on_event)) {
  test_application();
  controller_ = session_ctl_connect(profile, secret.c_str(), helpers_dir.c_str(), &ControllerRun::on_event, this);
}

ControllerRun::~ControllerRun() { disconnect_and_wait(); }

void ControllerRun::on_event(SessionController*, const SessionEvent* event, void* data) {
  auto* self = static_cast<ControllerRun*>(data);
  SeenEvent seen;
  seen.type = event->type;
  seen.error_kind = event->error.kind;
  seen.error_code = event->error.code;
  // Copied by length, so the text need not end in a NUL.
  if (event->error.message) seen.message.assign(event->error.message, event->error.message_length);
  if (event->address) {
    char* user_url = address_user_url(event->address, event->address->url);
    seen.user_url = user_url ? user_url : "";
    g_free(user_url);
    if (event->address->socket_path) seen.socket_path = event->address->socket_path;
  }
  seen.request_number = event->request_number;
  seen.prompt_id = event->prompt_id;
  if (event->fingerprint) seen.fingerprint = event->fingerprint;
  if (event->proxy_url) seen.proxy_url = event->proxy_url;
  // Stored before the hook runs, so the hook already finds the event in events(). Growing the
  // vector can invalidate pointers that wait_event returned earlier.
  self->events_.push_back(seen);
  if (self->hook_) self->hook_(*self, event);
}

bool ControllerRun::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Does not block, so the condition and the deadline are checked after each round. It sleeps
    // only when nothing was ready, which avoids a busy loop.
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void ControllerRun::pump_for(std::chrono::milliseconds time) {
  auto deadline = std::chrono::steady_clock::now() + time;
  // The extra second lets the condition end the wait, not the time-out.
  pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, time + std::chrono::seconds(1));
}

const SeenEvent* ControllerRun::wait_event(int type, size_t from, std::chrono::milliseconds timeout) {
  const SeenEvent* found = nullptr;
  pump_until(
      [&] {
        for (size_t i = from; i < events_.size(); ++i) {
          if (events_[i].type == type) {
            found = &events_[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

bool ControllerRun::disconnect_and_wait(std::chrono::milliseconds timeout) {
  // A second call returns true at once, even if the first one timed out, so the destructor is
  // harmless after an explicit disconnect.
  if (disconnected_) return true;
  disconnected_ = true;
  GApplication* application = test_application();
  session_ctl_disconnect(controller_);
  controller_ = nullptr;
  // Counts references from all controllers, so another run still connected would keep this from
  // coming true.
  return pump_until([&] { return G_OBJECT(application)->ref_count == 1; }, timeout);
}

}  // namespace ivrel::session_test
