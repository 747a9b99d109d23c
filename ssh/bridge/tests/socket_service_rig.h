// Test rig for the socket service against a real sshd: a pool logged in as
// the rig's test user, whose helper is installed from the packaged binaries
// into a runtime directory of the test's own (or, for misbehaviour, is the
// service stand-in of standin_helper.py), with a user and a system
// allowlist file of the rig's, sockets to list in them, and a record of
// every presence report the pool's watch handler hears.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/bridge/socket_service_internal.h"
#include "ssh/bridge/tests/install_harness.h"

namespace ivrel::bridge_test {

using namespace std::chrono_literals;

// A Unix socket listening at a path, removed when dropped.
class BoundSocket {
 public:
  BoundSocket(std::string path, uid_t owner, gid_t group, mode_t mode);
  ~BoundSocket();
  BoundSocket(const BoundSocket&) = delete;
  BoundSocket& operator=(const BoundSocket&) = delete;
  const std::string& path() const { return path_; }
  void remove();
  void bind();

 private:
  std::string path_;
  uid_t owner_;
  gid_t group_;
  mode_t mode_;
  int fd_ = -1;
};

// One presence report of the watch handler.
struct WatchReport {
  std::string path;
  bool present;
  std::chrono::steady_clock::time_point at;
};

class ServiceRig {
 public:
  struct Options {
    std::vector<std::string> sshd_lines;
    bool standin = false;  // the service stand-in instead of the real helper
    std::string sshd_log_level = "VERBOSE";
  };
  ServiceRig(const test::TestUser& user, Options options);
  explicit ServiceRig(const test::TestUser& user) : ServiceRig(user, Options{}) {}
  ~ServiceRig();

  InstallPool& pool() { return *pool_; }
  test::SshdFixture& sshd() { return server_.sshd(); }
  const std::string& runtime_dir() const { return runtime_.path(); }

  // A socket of the test user in its own directory, listed in the user list
  // when `listed`.
  std::unique_ptr<BoundSocket> user_socket(const std::string& name, bool listed = true);
  // A root-owned 0600 socket in a root-owned directory, listed in the
  // root-owned system list.
  std::unique_ptr<BoundSocket> system_socket(const std::string& name);
  // A path in the user's socket directory (nothing made there).
  std::string user_path(const std::string& name) const { return user_dir_.file(name); }
  void list_user(const std::string& path);

  // socket_service_authorize for each path in one block on the control
  // queue; the outcomes in call order and, when asked, the request ids.
  std::vector<Outcome> authorize(const std::vector<std::string>& paths, std::vector<uint32_t>* ids = nullptr);
  Outcome authorize(const std::string& path) { return authorize(std::vector<std::string>{path})[0]; }
  // Starts an authorization and returns at once; wait() answers it.
  struct Started {
    InstallPool::Calls calls;
    Outcome wait();
  };
  std::unique_ptr<Started> start_authorize(const std::string& path);

  // The cache entries of the path: how many, and the first one's state.
  struct Cached {
    size_t count = 0;
    bool pending = false;
    int32_t answer = -1;
  };
  Cached cached(const std::string& path);

  Outcome watch(const std::string& path);
  Outcome unwatch(const std::string& path);
  std::vector<WatchReport> reports();
  // Waits for a report of the path with that presence after `from` reports.
  bool wait_report(const std::string& path, bool present, size_t from, std::chrono::milliseconds limit = 10s);

  // Runs fn on the control queue and waits for it.
  void run(const std::function<void(SessionPool*)>& fn);
  // The service's own record, read on the control queue.
  void with_service(const std::function<void(SocketService*)>& fn);
  // The stand-in's log of frames read ("TYPE ID LENGTH" lines).
  std::string standin_log() const;
  // The PID of the user's helper running in service mode, or 0.
  pid_t helper_pid(std::chrono::milliseconds limit = 10s) const;

 private:
  static void on_watch(void* user_data, const char* path, size_t length, bool present);

  test::TestUser user_;
  test::TempDir runtime_{"ivrel-runtime-"};
  test::TempDir user_dir_{"ivrel-service-user-"};
  test::TempDir system_dir_{"ivrel-service-system-"};
  test::TempDir standin_dir_{"ivrel-service-standin-"};
  InstallServer server_;
  std::unique_ptr<InstallPool> pool_;
  std::mutex mutex_;
  std::vector<WatchReport> reports_;
  // Requests and waiters stay alive until the pool is gone.
  std::deque<std::pair<SocketServiceRequest, SocketAuthorizationWaiter>> requests_;
};

}  // namespace ivrel::bridge_test
