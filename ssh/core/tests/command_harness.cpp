/*
 * Turns the callback interface of a session pool into calls that a test can wait on. Each command
 * or lookup has heap state with two owners: the waiting side and a shared_ptr copy that travels as
 * user data. The completion fills the outcome under the state's mutex, wakes the waiter and
 * deletes its copy, so a completion that comes after a timed-out wait still writes to live memory.
 * The pool is used until shutdown() clears pool_, and the context outlives it because its queue
 * carries the shutdown.
 */
#include "ssh/core/tests/command_harness.h"

#include <condition_variable>
#include <future>
#include <mutex>

namespace ivrel::core_test {
namespace {

// Answers from inside the callback with a default SshError, whatever key is offered.
void accept_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

std::string text(const char* bytes, size_t length) { return bytes ? std::string(bytes, length) : std::string(); }

// Copies the bytes into strings, so the outcome does not depend on the result's buffers once the
// completion returns. With a null result, out and err stay empty and status stays -1.
void record(CommandOutcome* outcome, const CommandResult* result, const SshError& error) {
  outcome->completed = true;
  outcome->has_result = result != nullptr;
  outcome->kind = error.kind;
  outcome->code = error.code;
  outcome->open_reason = error.open_reason;
  outcome->message = text(error.message, error.message_length);
  if (result) {
    outcome->out = text(reinterpret_cast<const char*>(result->standard_output), result->standard_output_length);
    outcome->err = text(reinterpret_cast<const char*>(result->standard_error), result->standard_error_length);
    outcome->status = result->exit_status;
  }
}

}  // namespace

struct TestPool::PendingState {
  std::mutex mutex;
  std::condition_variable changed;
  CommandOutcome outcome;
};

namespace {

// The completion of every command a test runs; user data is a heap copy of
// the shared state (a second call would touch freed memory).
void complete_pending(void* user_data, const CommandResult* result, SshError error) {
  auto* held = static_cast<std::shared_ptr<TestPool::PendingState>*>(user_data);
  {
    // The lock's scope must close before the delete below: if the Pending is already gone, that
    // copy is the last owner, and dropping it destroys this mutex.
    std::lock_guard lock((*held)->mutex);
    record(&(*held)->outcome, result, error);
  }
  (*held)->changed.notify_all();
  delete held;
}

}  // namespace

TestPool::Pending::Pending() : state_(std::make_shared<PendingState>()) {}
TestPool::Pending::~Pending() = default;

CommandOutcome TestPool::Pending::wait(std::chrono::seconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate also covers a completion that came before the wait. On timeout the outcome is
  // returned as it stands, with completed still false, so callers should check that field first.
  state_->changed.wait_for(lock, timeout, [&] { return state_->outcome.completed; });
  return state_->outcome;
}

bool TestPool::Pending::done() {
  std::lock_guard lock(state_->mutex);
  return state_->outcome.completed;
}

// The config holds bare pointers, so they point into the login_ member and a static host string,
// not into the caller's argument.
TestPool::TestPool(int port, const Login& login) : login_(login) {
  static const std::string host = "127.0.0.1";
  SessionPoolConfig c{};
  c.host = host.data();
  c.host_length = host.size();
  c.user = login_.user.data();
  c.user_length = login_.user.size();
  c.port = port;
  // A non-empty private key wins even if a password is also given; the password is used only
  // without a key.
  if (login_.private_key.empty()) {
    c.mode = AUTH_MODE_PASSWORD;
    c.password = login_.password.data();
    c.password_length = login_.password.size();
  } else {
    c.mode = AUTH_MODE_KEY;
    c.private_key = login_.private_key.data();
    c.private_key_length = login_.private_key.size();
  }
  c.no_agent = true;
  c.host_key_callback = accept_host_key;
  context_ = ssh_context_create();
  SshError error{};
  pool_ = ssh_pool_create(context_, &c, &error);
}

TestPool::~TestPool() {
  shutdown();
  ssh_context_free(context_);
}

bool TestPool::shutdown(const std::function<void(SessionPool*)>& right_after) {
  if (!pool_) return true;
  std::promise<void> done;
  SessionPool* pool = pool_;
  // Cleared before the shutdown is queued, so a second call, such as the destructor's after an
  // explicit shutdown(), returns true at once. The local copy carries the pointer into the blocks.
  pool_ = nullptr;
  // From the control queue, so that right_after is queued directly behind
  // the shutdown's own block (a live session keeps the pool until then).
  dispatch_async(queue(), [&, pool] {
    ssh_pool_shutdown(
        pool, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done);
    // Queued from within the control queue's own block, after the shutdown call, so it cannot run
    // before that call has returned.
    if (right_after) dispatch_async(queue(), [&, pool] { right_after(pool); });
  });
  return done.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

CommandOutcome TestPool::run(const std::string& command, const std::string& input, std::chrono::seconds timeout) {
  Pending pending;
  // The new shared_ptr belongs to complete_pending, which deletes it; pending keeps its own
  // reference for the wait.
  ssh_command_run(pool_, command.data(), command.size(), reinterpret_cast<const unsigned char*>(input.data()),
                  input.size(), complete_pending, new std::shared_ptr<PendingState>(pending.shared()));
  return pending.wait(timeout);
}

void TestPool::start(Pending* pending, const std::string& command, uint64_t open_limit_ms, uint64_t run_limit_ms) {
  struct Start {
    std::string command;
    std::shared_ptr<PendingState>* state;
  };
  // The block runs after start() may have returned, so the command text is copied to the heap. The
  // two allocations have separate owners: the release hook deletes Start, while complete_pending
  // deletes the shared_ptr that state points to, which Start's deletion leaves alone.
  auto* start = new Start{command, new std::shared_ptr<PendingState>(pending->shared())};
  SessionPool* pool = pool_;
  // Captures by value, as the parameters and locals may be gone when the block runs.
  dispatch_async(queue(), [=] {
    CommandRequest request{};
    request.command = start->command.data();
    request.command_length = start->command.size();
    request.release_command = [](void* argument) { delete static_cast<Start*>(argument); };
    request.release_command_argument = start;
    ssh_command_run_queued_with_limits(pool, complete_pending, start->state, request, open_limit_ms, run_limit_ms);
  });
}

HomepageOutcome TestPool::homepage(std::chrono::seconds timeout) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    HomepageOutcome outcome;
  };
  // Same ownership as for commands: one reference for this wait, one for the callback. The
  // callback captures nothing, so that it converts to a plain function pointer, and reaches the
  // state through user_data alone.
  auto shared = std::make_shared<Shared>();
  auto* keep = new std::shared_ptr<Shared>(shared);
  ssh_homepage_lookup(
      pool_,
      [](void* user_data, const HomepageResult* result, SshError error) {
        auto* held = static_cast<std::shared_ptr<Shared>*>(user_data);
        {
          std::lock_guard lock((*held)->mutex);
          HomepageOutcome& o = (*held)->outcome;
          o.completed = true;
          o.has_result = result != nullptr;
          o.kind = error.kind;
          o.code = error.code;
          o.message = text(error.message, error.message_length);
          if (result) {
            o.url = text(result->url, result->url_length);
            o.path = text(result->path, result->path_length);
          }
        }
        (*held)->changed.notify_all();
        delete held;
      },
      keep);
  std::unique_lock lock(shared->mutex);
  shared->changed.wait_for(lock, timeout, [&] { return shared->outcome.completed; });
  return shared->outcome;
}

}  // namespace ivrel::core_test
