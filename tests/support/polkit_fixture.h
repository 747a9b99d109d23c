// pkexec's authority for tests: a private system bus and polkitd, with a
// rule that answers pkexec for one user YES, NO or "authenticate as
// yourself" (AUTH_SELF), inside the test's private view of /etc (a
// PrivateEtc must already be entered: /run/dbus becomes a tmpfs of that
// mount namespace only). polkitd is started directly rather than by bus
// activation, so that it runs before pkexec asks. Everything is stopped by
// PID.
//
//   auto etc = PrivateEtc::enter({}, &why);
//   PolkitFixture polkit("ivreltest");
//   polkit.answer(PolkitFixture::Answer::kNo);
//   PolkitAgent agent(user, program_pid, log_path);   // for kAuthSelf
#pragma once

#include <chrono>
#include <string>

#include "tests/support/test_env.h"

namespace ivrel::test {

class PolkitFixture {
 public:
  enum class Answer { kYes, kNo, kAuthSelf };
  // Throws std::runtime_error when the bus or polkitd does not start.
  explicit PolkitFixture(const std::string& user_name, Answer answer = Answer::kYes);
  ~PolkitFixture();
  PolkitFixture(const PolkitFixture&) = delete;
  PolkitFixture& operator=(const PolkitFixture&) = delete;

  // Takes effect for the next authorization check.
  void answer(Answer answer);

 private:
  pid_t bus_pid_ = -1;
  Subprocess polkitd_;
  bool mounted_ = false;
};

// A polkit text agent (pkttyagent) for one process, run as the user on a
// pseudo-terminal of its own; what it prints goes to log_path. It answers
// nothing: an AUTH_SELF request stays pending until the agent is stopped,
// which cancels it.
class PolkitAgent {
 public:
  PolkitAgent(const TestUser& user, pid_t subject, const std::string& log_path);
  ~PolkitAgent();
  // Waits until the agent shows a password prompt.
  bool wait_prompt(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void stop();

 private:
  std::string log_path_;
  Subprocess agent_;
};

}  // namespace ivrel::test
