// A session pool for the installation tests: key login to sshd on
// 127.0.0.1 as a given user, with a packaged-binary loader that serves the
// helpers in build/bin/helpers (or fixed bytes) and counts its calls; the
// installation calls are made on the control queue and waited for.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/core/context.h"
#include "ssh/core/session_pool.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace ivrel::bridge_test {

// What one callback said.
struct Outcome {
  bool done = false;
  uint32_t kind = 0;
  int32_t code = 0;
  std::string message;
  std::string detail;
  std::string text;  // the path or the platform text
};

// What a command said.
struct CommandSeen {
  bool done = false;
  uint32_t kind = 0;
  std::string message;
  int32_t status = -1;
  std::string out;
  std::string err;
};

class InstallPool {
 public:
  struct Options {
    std::string user;
    std::string private_key;  // the key file's contents
    bool loader = true;
    std::optional<std::string> helper_bytes;  // served for every name instead of the packaged files
    std::optional<std::string> loader_error;  // the loader fails with this (kind 4 code 2)
    std::function<void()> in_loader;          // runs inside the loader, on the control queue
    // Rows of the remote allowlist table: (path, 0 user or 1 system).
    std::vector<std::pair<std::string, uint8_t>> allowlist;
  };
  InstallPool(int port, Options options);
  ~InstallPool();  // shuts down and waits
  InstallPool(const InstallPool&) = delete;
  InstallPool& operator=(const InstallPool&) = delete;

  SessionPool* get() { return pool_; }
  dispatch_queue_t queue() { return context_->queue; }

  // Callbacks made on the control queue; their outcomes in call order and
  // the order in which they were answered.
  class Calls {
   public:
    // Adds a call; hand callback() and data() to the function called.
    size_t add();
    static void install_callback(void* data, const char* path, size_t length, SshError error);
    static void platform_callback(void* data, const char* text, size_t length, SshError error);
    static void check_callback(void* data, SshError error);
    // A bridge start's answer; the text is "record INDEX" (or "none") and
    // " concerned INDEX" when the result names one.
    static void start_callback(void* data, BridgeStartResult result);
    void* data(size_t index);
    // Waits until every call added is answered (60 s at most).
    bool wait();
    std::vector<Outcome> outcomes();
    std::vector<size_t> order();

   private:
    struct Shared {
      std::mutex mutex;
      std::condition_variable changed;
      std::vector<Outcome> outcomes;
      std::vector<size_t> order;
      size_t answered = 0;
    };
    struct Slot {
      std::shared_ptr<Shared> shared;
      size_t index;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::vector<std::unique_ptr<Slot>> slots_;
  };
  // Runs `work` on the control queue and waits for every call it added.
  void on_queue(Calls& calls, const std::function<void(SessionPool*)>& work);

  Outcome ensure();
  // `count` ensures made in one block on the control queue; *order (when
  // given) gets the order in which they were answered.
  std::vector<Outcome> ensure_together(size_t count, std::vector<size_t>* order = nullptr);
  Outcome ensure_sudo(const std::optional<std::string>& password);
  Outcome detect();
  Outcome check_sudo(const std::optional<std::string>& password);
  void forget(const std::string& path);
  // Runs a built script on the pool (ssh_command_run_queued).
  CommandSeen run(const BridgeScript& script);
  CommandSeen run_text(const std::string& command, const std::string& input = "");
  // ssh_command_run from this thread (it knows the Windows pseudo-commands).
  CommandSeen run_command(const std::string& command);
  // Asks for the shutdown (from any thread, the loader included), and waits
  // for its completion; false on a time-out.
  void start_shutdown();
  bool wait_shutdown();
  bool shutdown() {
    start_shutdown();
    return wait_shutdown();
  }

  int loader_calls() const { return loader_calls_.load(); }
  std::vector<std::string> loader_names();

 private:
  static void load(PackagedBinary* out, void* user_data, const char* name, size_t length);

  Options options_;
  std::string key_copy_;
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
  std::atomic<int> loader_calls_{0};
  std::mutex mutex_;
  std::vector<std::string> names_;
  struct ShutdownState;
  std::shared_ptr<ShutdownState> shutdown_;
};

// sshd on 127.0.0.1 (one ed25519 host key) and a key that logs users in.
class InstallServer {
 public:
  explicit InstallServer(const std::vector<std::string>& config_lines = {}, const std::string& log_level = "VERBOSE");
  // Pool options that log `user` in with the key.
  InstallPool::Options login(const std::string& user);
  test::SshdFixture& sshd() { return sshd_; }

 private:
  test::KeyFile key_;
  test::SshdFixture sshd_;
};

// Owner and permission bits of a path (not following links), or nullopt.
struct FileMode {
  uid_t owner;
  mode_t mode;
};
std::optional<FileMode> file_mode(const std::string& path);

// The packaged helper for this machine, which the loader serves.
extern const char kGlibcHelper[];
bool have_packaged_helper();
// The rig's test user when the tests can log in as it here (as root, once
// tests/support/setup-test-host made it), else nullopt.
std::optional<test::TestUser> login_test_user(const std::string& name);
// Skips the test unless the user and the packaged helper are there.
#define NEED_INSTALL_USER(var, name)                                   \
  auto var = ivrel::bridge_test::login_test_user(name);                \
  if (!var) GTEST_SKIP() << "needs root and the test user " << (name); \
  if (!ivrel::bridge_test::have_packaged_helper()) GTEST_SKIP() << "no packaged " << ivrel::bridge_test::kGlibcHelper

// The pool's installation ids (read on its control queue).
std::string user_install_id(InstallPool& pool);
std::string sudo_install_id(InstallPool& pool);

}  // namespace ivrel::bridge_test
