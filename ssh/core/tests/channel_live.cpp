/*
 * Logs in to a server with a key or a password and starts the reactor on that connection, so that
 * tests can run command probes over it. The constructor does the login and waits for the connected
 * phase; a step that fails leaves ready_ false, which callers check first. The later methods reach
 * reactor state through on_queue and bring results back in captured locals.
 */
#include "ssh/core/tests/channel_live.h"

#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/test_env.h"

namespace ivrel::core_test {

AuthSettings key_login(const std::string& private_key) {
  AuthSettings s;
  s.user = ivrel::test::current_user_name();
  s.mode = AUTH_MODE_KEY;
  s.private_key = private_key;
  s.no_agent = true;
  return s;
}

AuthSettings password_login(const std::string& user, const std::string& password) {
  AuthSettings s;
  s.user = user;
  s.mode = AUTH_MODE_PASSWORD;
  s.password = password;
  s.no_agent = true;
  return s;
}

LiveSession::LiveSession(int port, const AuthSettings& settings) : run_(port) {
  if (!run_.ok()) return;
  auto outcome = run_.run(settings);
  if (!outcome || outcome->kind != 0) return;
  ssh_reactor_start(reactor());
  ready_ = wait_for([&] {
    bool connected = false;
    on_queue([&] { connected = reactor()->started && reactor()->phase == REACTOR_PHASE_CONNECTED; });
    return connected;
  });
}

int LiveSession::start(CommandProbe& probe, uint64_t open_timeout_ms) {
  int result = 0;
  on_queue([&] { result = probe.start(reactor(), open_timeout_ms); });
  return result;
}

bool LiveSession::run(CommandProbe& probe, uint64_t open_timeout_ms, std::chrono::milliseconds limit) {
  // A nonzero result from start ends the run at once, without the wait.
  return start(probe, open_timeout_ms) == 0 && probe.wait_end(limit);
}

uint64_t LiveSession::live_channels() {
  uint64_t live = 0;
  on_queue([&] { live = ssh_channel_live_count(reactor()); });
  return live;
}

void LiveSession::backdate(uint64_t seconds) {
  // The clock counts nanoseconds: 61 seconds sets it back by 61,000,000,000.
  on_queue([&] { reactor()->last_activity = ssh_reactor_now() - seconds * 1000000000ull; });
}

}  // namespace ivrel::core_test
