// Drives a session controller on the test's main loop and records every
// event it hands to its window, for the controller tests.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "foundation/server_profile.h"
#include "session/controller_internal.h"

namespace ivrel::session_test {

// A copy of one delivered event.
struct SeenEvent {
  int type = -1;
  uint32_t error_kind = 0;
  int32_t error_code = 0;
  std::string message;
  std::string user_url;     // address_user_url of the event's address
  std::string socket_path;  // of the address
  uint32_t request_number = 0;
  uint32_t prompt_id = 0;
  std::string fingerprint;
  std::string proxy_url;
};

// A profile of 127.0.0.1:port; key is a key file path (key authentication)
// or empty (password authentication).
ServerProfile* test_profile(int port, const std::string& user, const std::string& key,
                            const std::string& fingerprint = "");

class ControllerRun {
 public:
  // Connects at once. on_event, when set, sees each event during delivery
  // (to answer prompts synchronously, as a window does). The socket-bridge
  // helpers are read from helpers_dir (by default there are none).
  ControllerRun(const ServerProfile* profile, const std::string& secret,
                std::function<void(ControllerRun&, const SessionEvent*)> on_event = {},
                const std::string& helpers_dir = "/nonexistent-helpers");
  ~ControllerRun();

  SessionController* controller() const { return controller_; }
  const std::vector<SeenEvent>& events() const { return events_; }
  // Runs the main loop until pred holds; false at the time-out.
  static bool pump_until(const std::function<bool()>& pred,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The first event of that type delivered at or after index from (null at
  // the time-out).
  const SeenEvent* wait_event(int type, size_t from = 0, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Runs the main loop for a while.
  static void pump_for(std::chrono::milliseconds time);
  // Disconnects (once) and waits until the controller is freed, which
  // happens after the pool's shutdown; false when that takes longer.
  bool disconnect_and_wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));

 private:
  static void on_event(SessionController* controller, const SessionEvent* event, void* self);

  SessionController* controller_ = nullptr;
  std::function<void(ControllerRun&, const SessionEvent*)> hook_;
  std::vector<SeenEvent> events_;
  bool disconnected_ = false;
};

// The application every controller holds; tests watch its reference count
// to see when controllers are freed.
GApplication* test_application();

}  // namespace ivrel::session_test
