/*
 * Drives one login over a loopback connection and turns the reactor's callbacks into a result that
 * a test thread can wait for. The constructor connects and completes the handshake, start()
 * launches authentication on the reactor's queue, and the completion stores a copied outcome under
 * the mutex and wakes wait(). The host-key callback answers at once or parks the decision for
 * decide_now(). Refusal and hold are plain fields read by callbacks, so a test sets them before
 * start().
 */
#include "ssh/core/tests/auth_harness.h"

#include "ssh/core/tests/queue_helpers.h"

namespace ivrel::core_test {

std::string describe(const std::optional<AuthOutcome>& outcome) {
  if (!outcome) return "no completion";
  return "kind " + std::to_string(outcome->kind) + " code " + std::to_string(outcome->code) + " library " +
         std::to_string(outcome->library_code) + ": " + outcome->message + " / " + outcome->detail;
}

AuthRun::AuthRun(int port) : harness_(connect_loopback(port)) {
  decision_queue_ = dispatch_queue_create("org.ivrelssh.test.decision", nullptr);
  if (!harness_.created()) return;
  harness_.start_handshake();
  auto result = harness_.wait_handshake();
  handshake_ok_ = result.has_value() && *result == 0;
}

AuthRun::~AuthRun() {
  // The connection is torn down before the decision queue it was given is released.
  harness_.teardown();
  dispatch_release(decision_queue_);
}

void AuthRun::on_host_key(void* user_data, const unsigned char* blob, size_t length, int type, SshHostKeyDecide decide,
                          void* decide_context) {
  auto* self = static_cast<AuthRun*>(user_data);
  {
    std::lock_guard lock(self->mutex_);
    self->host_key_.assign(reinterpret_cast<const char*>(blob), length);
    self->host_key_type_ = type;
    ++self->host_key_calls_;
    if (self->hold_) {
      self->held_decide_ = decide;
      self->held_context_ = decide_context;
      // Returning without calling decide leaves authentication suspended; decide_now() picks up
      // the stored function and context.
      self->changed_.notify_all();
      return;
    }
  }
  // The mutex is already released here, so whatever decide triggers can take it again. With no
  // refusal set, an empty SshError means acceptance.
  decide(decide_context, self->refusal_.value_or(SshError{}));
}

void AuthRun::decide_now() {
  SshHostKeyDecide decide = nullptr;
  void* context = nullptr;
  {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return held_decide_ != nullptr; });
    decide = held_decide_;
    context = held_context_;
    // Clearing the pointer keeps one held decision from being answered twice.
    held_decide_ = nullptr;
  }
  if (decide) decide(context, refusal_.value_or(SshError{}));
}

void AuthRun::on_done(void* context, SshError result) {
  auto* self = static_cast<AuthRun*>(context);
  AuthOutcome outcome;
  outcome.kind = result.kind;
  outcome.code = result.code;
  outcome.library_code = result.library_code;
  // The texts are copied by length into the outcome, so they stay readable after the callback
  // returns.
  if (result.message) outcome.message.assign(result.message, result.message_length);
  if (result.detail) outcome.detail.assign(result.detail, result.detail_length);
  const char* label = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL);
  outcome.queue = label ? label : "";
  std::lock_guard lock(self->mutex_);
  self->outcome_ = outcome;
  self->changed_.notify_all();
}

void AuthRun::start(const AuthSettings& settings) {
  // The config below only points into these strings, so the copy in the member must come first and
  // stay unchanged until the completion.
  settings_ = settings;
  AuthConfig config{};
  config.user = settings_.user.data();
  config.user_length = settings_.user.size();
  config.mode = settings_.mode;
  config.public_key = settings_.public_key.data();
  config.public_key_length = settings_.public_key.size();
  config.private_key = settings_.private_key.data();
  config.private_key_length = settings_.private_key.size();
  if (settings_.passphrase) {
    config.passphrase = settings_.passphrase->data();
    config.passphrase_length = settings_.passphrase->size();
  }
  if (settings_.password) {
    config.password = settings_.password->data();
    config.password_length = settings_.password->size();
  }
  config.agent_socket = settings_.agent_socket.data();
  config.agent_socket_length = settings_.agent_socket.size();
  config.no_agent = settings_.no_agent;
  config.decision_queue = decision_queue_;
  config.host_key_callback = on_host_key;
  config.host_key_user_data = this;
  config.timeout_ms = settings_.timeout_ms;
  harness_.on_queue([&] { ssh_auth_start(harness_.reactor(), on_done, this, config); });
}

std::optional<AuthOutcome> AuthRun::wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return outcome_.has_value(); });
  return outcome_;
}

std::optional<AuthOutcome> AuthRun::run(const AuthSettings& settings, std::chrono::milliseconds timeout) {
  start(settings);
  return wait(timeout);
}

}  // namespace ivrel::core_test
