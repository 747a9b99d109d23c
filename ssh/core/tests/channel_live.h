// An authenticated, started connection to a real server for the channel
// tests, and the commands they run on it through the command probe.
#pragma once

#include <chrono>
#include <string>

#include "ssh/core/tests/auth_harness.h"
#include "ssh/core/tests/command_probe.h"

namespace ivrel::core_test {

// Key login as the current user with a fresh ed25519 key the caller
// authorizes (public_line), or password login.
AuthSettings key_login(const std::string& private_key);
AuthSettings password_login(const std::string& user, const std::string& password);

class LiveSession {
 public:
  LiveSession(int port, const AuthSettings& settings);
  bool ready() const { return ready_; }
  SSHReactor* reactor() { return run_.harness().reactor(); }
  ReactorHarness& harness() { return run_.harness(); }
  void on_queue(const std::function<void()>& fn) { run_.harness().on_queue(fn); }

  // Opens the probe's channel (on the queue) and waits for its end.
  bool run(CommandProbe& probe, uint64_t open_timeout_ms = 5000,
           std::chrono::milliseconds limit = std::chrono::seconds(120));
  int start(CommandProbe& probe, uint64_t open_timeout_ms = 5000);
  bool failed() { return ssh_reactor_is_failed(reactor()); }
  uint64_t live_channels();
  // Makes the last inbound packet look `seconds` old.
  void backdate(uint64_t seconds);

 private:
  AuthRun run_;
  bool ready_ = false;
};

}  // namespace ivrel::core_test
