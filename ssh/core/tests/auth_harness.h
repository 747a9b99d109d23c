// Runs user authentication on a reactor whose handshake the harness has
// completed, with the owner's host-key decision made by the test, and
// records the result.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "ssh/core/auth.h"
#include "ssh/core/tests/reactor_harness.h"

namespace ivrel::core_test {

struct AuthOutcome {
  uint32_t kind = 0;
  int32_t code = 0;
  int32_t library_code = 0;
  std::string message;
  std::string detail;
  std::string queue;  // label of the queue the completion ran on
};

// The texts of an AuthConfig, kept alive for the run.
struct AuthSettings {
  std::string user;
  int32_t mode = AUTH_MODE_PASSWORD;
  std::string public_key;
  std::string private_key;
  std::optional<std::string> passphrase;
  std::optional<std::string> password;
  std::string agent_socket;
  bool no_agent = false;
  uint64_t timeout_ms = SSH_AUTH_TIMEOUT_MS;
};

// The outcome as one line for failure messages.
std::string describe(const std::optional<AuthOutcome>& outcome);

class AuthRun {
 public:
  // Connects to 127.0.0.1:port, runs the handshake; ok() tells whether it
  // reached SERVICE_ACCEPT.
  explicit AuthRun(int port);
  ~AuthRun();
  bool ok() const { return handshake_ok_; }
  ReactorHarness& harness() { return harness_; }

  // The owner's answer: accept (default), or refuse with this error.
  void refuse_host_key(const SshError& error) { refusal_ = error; }
  // The decision waits until decide_now() is called.
  void hold_decision() { hold_ = true; }
  void decide_now();

  // Starts authentication and waits for its completion.
  std::optional<AuthOutcome> run(const AuthSettings& settings,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(60));
  void start(const AuthSettings& settings);
  std::optional<AuthOutcome> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

  std::string host_key() const { return host_key_; }  // the blob shown to the owner
  int host_key_type() const { return host_key_type_; }
  int host_key_calls() const { return host_key_calls_; }

 private:
  static void on_host_key(void* user_data, const unsigned char* blob, size_t length, int type, SshHostKeyDecide decide,
                          void* decide_context);
  static void on_done(void* context, SshError result);

  ReactorHarness harness_;
  bool handshake_ok_ = false;
  AuthSettings settings_;
  dispatch_queue_t decision_queue_ = nullptr;
  std::optional<SshError> refusal_;
  bool hold_ = false;
  SshHostKeyDecide held_decide_ = nullptr;
  void* held_context_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<AuthOutcome> outcome_;
  std::string host_key_;
  int host_key_type_ = -1;
  int host_key_calls_ = 0;
};

}  // namespace ivrel::core_test
