// A session pool for tests of remote commands and the homepage lookup: key
// login as the current user, or password login as a test user, to a server
// on 127.0.0.1; and synchronous runs of commands and lookups.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ssh/core/command.h"
#include "ssh/core/context.h"
#include "ssh/core/homepage.h"
#include "ssh/core/session_pool.h"

namespace ivrel::core_test {

// What a command's completion said.
struct CommandOutcome {
  bool completed = false;
  bool has_result = false;
  uint32_t kind = 0;
  int32_t code = 0;
  uint32_t open_reason = 0;
  std::string message;
  std::string out;
  std::string err;
  int32_t status = -1;
};

// What a homepage lookup's callback said.
struct HomepageOutcome {
  bool completed = false;
  bool has_result = false;
  uint32_t kind = 0;
  int32_t code = 0;
  std::string message;
  std::string url;
  std::string path;
};

class TestPool {
 public:
  // Key login (the private key file's contents), else password login.
  struct Login {
    std::string user;
    std::string private_key;
    std::string password;
  };
  TestPool(int port, const Login& login);
  ~TestPool();  // shuts down and waits
  TestPool(const TestPool&) = delete;
  TestPool& operator=(const TestPool&) = delete;

  SessionPool* get() { return pool_; }
  dispatch_queue_t queue() { return context_->queue; }
  // Shuts the pool down and waits for its completion; true when it ran.
  // right_after runs on the control queue right behind the shutdown's start
  // (use it only while a session is live, which keeps the pool till then).
  bool shutdown(const std::function<void(SessionPool*)>& right_after = {});

  // ssh_command_run, waiting for the completion.
  CommandOutcome run(const std::string& command, const std::string& input = "",
                     std::chrono::seconds timeout = std::chrono::seconds(60));

  // A command started with ssh_command_run_queued_with_limits on the
  // control queue; wait() for its completion.
  struct PendingState;
  class Pending {
   public:
    Pending();
    ~Pending();
    CommandOutcome wait(std::chrono::seconds timeout = std::chrono::seconds(60));
    bool done();
    std::shared_ptr<PendingState> shared() { return state_; }

   private:
    std::shared_ptr<PendingState> state_;
  };
  void start(Pending* pending, const std::string& command, uint64_t open_limit_ms = SSH_COMMAND_OPEN_LIMIT_MS,
             uint64_t run_limit_ms = SSH_COMMAND_RUN_LIMIT_MS);

  HomepageOutcome homepage(std::chrono::seconds timeout = std::chrono::seconds(60));

 private:
  Login login_;
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
};

}  // namespace ivrel::core_test
