// The bridge manager against sshd, the real helper, an echo server on a
// user's Unix socket and nginx on a root-only one: starts shared by every request for a path and answered once each
// in join order, the privilege-mode refusals, starts that never get READY
// (helpers replaced by scripts on the server), a helper that disappeared,
// the sudo preparation's checks and passwords, listing and closing, and the
// pool's shutdown under a pending start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_session.h"
#include "ssh/bridge/tests/install_harness.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using ivrel::bridge_test::InstallPool;
using ivrel::bridge_test::InstallServer;
using ivrel::bridge_test::Outcome;
namespace test = ivrel::test;
using namespace std::chrono_literals;

constexpr char kPlainUser[] = "ivreltest-nosudo";

std::string password() {
  const char* set = std::getenv("IVREL_TEST_PASSWORD");
  return set && *set ? set : "ivrel-test-password";
}

// Allowlist files listing the paths: the system one root's, the user one
// the SSH user's (the helper reads only lists of the expected owner).
class Allowlist {
 public:
  Allowlist(const std::vector<std::string>& paths, const test::TestUser& user) {
    std::string text;
    for (const std::string& path : paths) text += path + "\n";
    ::chmod(dir_.path().c_str(), 0755);
    test::write_file(dir_.file("system.allow"), text, 0644);
    test::write_file(dir_.file("user.allow"), text, 0644);
    if (chown(dir_.file("user.allow").c_str(), user.uid, user.gid) != 0) ADD_FAILURE() << "chown";
  }
  std::vector<std::pair<std::string, uint8_t>> rows() const {
    return {{dir_.file("user.allow"), 0}, {dir_.file("system.allow"), 1}};
  }

 private:
  test::TempDir dir_{"ivrel-allow-"};
};

// An echo server on a Unix socket of the user's own, in a directory of its
// own (a plain bridge reaches only what the SSH user may reach).
class UserSocket {
 public:
  explicit UserSocket(const test::TestUser& user) {
    ::chmod(dir_.path().c_str(), 0755);
    dir_.chown_to(user.uid, user.gid);
    echo_.emplace(test::ByteServer::Options{test::ByteServer::Mode::kEcho, dir_.file("echo.sock"), user});
  }
  std::string path() const { return dir_.file("echo.sock"); }

 private:
  test::TempDir dir_{"ivrel-user-sock-"};
  std::optional<test::ByteServer> echo_;
};

struct StartCall {
  std::string path;
  uint8_t mode;
  std::optional<std::string> password;
};

// Makes the starts in one block on the control queue and waits for every
// answer; *order gets the order of the answers.
std::vector<Outcome> start_together(InstallPool& pool, const std::vector<StartCall>& starts,
                                    std::vector<size_t>* order = nullptr) {
  InstallPool::Calls calls;
  std::vector<size_t> slots;
  for (size_t i = 0; i < starts.size(); ++i) slots.push_back(calls.add());
  // The requests live until every callback has run.
  std::vector<BridgeStartRequest> requests(starts.size());
  std::vector<BridgeWaiter> waiters(starts.size());
  pool.on_queue(calls, [&](SessionPool* p) {
    for (size_t i = 0; i < starts.size(); ++i) {
      BridgeStartOptions options{};
      options.socket_path = starts[i].path.data();
      options.socket_path_length = starts[i].path.size();
      options.privilege_mode = starts[i].mode;
      if (starts[i].password) {
        options.sudo_password = starts[i].password->data();
        options.sudo_password_length = starts[i].password->size();
      }
      bridge_start(p, &requests[i], &waiters[i], InstallPool::Calls::start_callback, calls.data(slots[i]), options);
    }
  });
  if (order) *order = calls.order();
  return calls.outcomes();
}

Outcome start(InstallPool& pool, const std::string& path, uint8_t mode = 0) {
  return start_together(pool, {{path, mode, std::nullopt}})[0];
}

Outcome prepare(InstallPool& pool, const char* path, size_t length, const char* pw, size_t pw_length) {
  InstallPool::Calls calls;
  size_t i = calls.add();
  bridge_prepare_sudo_socket(pool.get(), path, length, pw, pw_length, InstallPool::Calls::check_callback,
                             calls.data(i));
  EXPECT_TRUE(calls.wait());
  return calls.outcomes()[i];
}

struct Listed {
  uint64_t id;
  std::string path;
  uint8_t mode;
  uint64_t live_streams;
};

std::vector<Listed> list(InstallPool& pool) {
  std::promise<std::vector<Listed>> done;
  bridge_list(
      pool.get(),
      [](void* data, const BridgeListEntry* entries, size_t count, SshError error) {
        EXPECT_EQ(error.kind, 0u);
        std::vector<Listed> out;
        for (size_t i = 0; i < count; ++i)
          out.push_back(Listed{entries[i].id, std::string(entries[i].socket_path, entries[i].socket_path_length),
                               entries[i].privilege_mode, entries[i].live_streams});
        static_cast<std::promise<std::vector<Listed>>*>(data)->set_value(out);
      },
      &done);
  return done.get_future().get();
}

Outcome close_bridge(InstallPool& pool, uint64_t id) {
  InstallPool::Calls calls;
  size_t i = calls.add();
  bridge_close(pool.get(), id, InstallPool::Calls::check_callback, calls.data(i));
  EXPECT_TRUE(calls.wait());
  return calls.outcomes()[i];
}

// The installed copy of the user's helper (installing it first).
std::string installed_helper(InstallPool& pool) {
  Outcome installed = pool.ensure();
  EXPECT_EQ(installed.kind, 0u) << installed.message;
  return installed.text;
}

#define NEED_USER(var, name)                                                    \
  auto var = ivrel::bridge_test::login_test_user(name);                         \
  if (!var) GTEST_SKIP() << "needs root and the test user " << (name);          \
  if (!ivrel::bridge_test::have_packaged_helper()) GTEST_SKIP() << "no helper"; \
  test::HomeLock home_lock_(name)

// The plain user's echo socket on its allowlists, and a pool logged in as
// that user.
struct PlainRig {
  explicit PlainRig(const test::TestUser& user)
      : socket(user), allow({socket.path()}, user), pool(server.sshd().port(), options(user)) {}
  InstallPool::Options options(const test::TestUser& user) {
    InstallPool::Options o = server.login(user.name);
    o.allowlist = allow.rows();
    return o;
  }
  UserSocket socket;
  Allowlist allow;
  InstallServer server;
  InstallPool pool;
};

// Three requests for one path at once make one bridge, and all three hear
// of it, in the order they asked; the other privilege mode is refused while
// the bridge starts and while it runs.
TEST(BridgeManager, SharedStartsAnswerEveryWaiterOnceInOrder) {
  NEED_USER(user, kPlainUser);
  PlainRig rig(*user);
  InstallPool& pool = rig.pool;
  const std::string path = rig.socket.path();

  std::vector<size_t> order;
  std::vector<Outcome> seen = start_together(
      pool, {{path, 0, std::nullopt}, {path, 0, std::nullopt}, {path, 1, std::nullopt}, {path, 0, std::nullopt}},
      &order);
  ASSERT_EQ(seen.size(), 4u);
  // The sudo request is refused at once, inside its call.
  EXPECT_EQ(seen[2].message, "The remote Unix socket path is already being bridged with a different privilege mode.");
  EXPECT_EQ(seen[2].code, 7);
  EXPECT_EQ(order, (std::vector<size_t>{2, 0, 1, 3}));
  for (size_t i : {0, 1, 3}) {
    EXPECT_EQ(seen[i].kind, 0u) << i << ": " << seen[i].message;
    EXPECT_EQ(seen[i].text, "record 0") << i;
  }
  Outcome sudo = start(pool, path, 1);
  EXPECT_EQ(sudo.message, "The remote Unix socket path is already bridged with a different privilege mode.");
  EXPECT_EQ(start(pool, path).text, "record 0");
  std::vector<Listed> listed = list(pool);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, 1u);
  EXPECT_EQ(listed[0].path, path);
  EXPECT_EQ(listed[0].mode, 0);
  EXPECT_EQ(listed[0].live_streams, 0u);

  // Closed by the user, it is no longer listed; an id beyond the table
  // changes nothing. The next start makes a new record.
  EXPECT_EQ(close_bridge(pool, 7).kind, 0u);
  EXPECT_EQ(list(pool).size(), 1u);
  EXPECT_EQ(close_bridge(pool, 1).kind, 0u);
  EXPECT_TRUE(list(pool).empty());
  // The closing bridge no longer blocks the other mode (this user has no
  // sudo, so that start ends at sudo).
  Outcome other_mode = start(pool, path, 1);
  EXPECT_NE(other_mode.code, SSH_LOCAL_PRIVILEGE_CONFLICT) << other_mode.message;
  EXPECT_NE(other_mode.kind, 0u);
  EXPECT_EQ(start(pool, path).text, "record 1 concerned 0");
  // A failing start reaches every waiter, in order, with the same error.
  const std::string missing = "/run/ivrel-no-such-dir/app.sock";
  seen = start_together(pool, {{missing, 0, std::nullopt}, {missing, 0, std::nullopt}, {missing, 0, std::nullopt}},
                        &order);
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  for (const Outcome& o : seen) {
    EXPECT_EQ(o.kind, SSH_ERROR_SSH);
    EXPECT_EQ(o.code, SSH_CODE_SESSION_UNAVAILABLE);
    EXPECT_EQ(o.message, seen[0].message);
    EXPECT_EQ(o.text, "none concerned 2");
  }
  EXPECT_FALSE(seen[0].message.empty());
}

// Helpers that end, talk nonsense or stay silent before READY: each start
// fails with its event's error, and the record never becomes active.
TEST(BridgeManager, StartsThatNeverGetReadyFailWithTheirEventsError) {
  NEED_USER(user, kPlainUser);
  InstallServer server;
  InstallPool pool(server.sshd().port(), server.login(user->name));
  const std::string helper = installed_helper(pool);
  ASSERT_FALSE(helper.empty());
  struct Case {
    const char* what;
    const char* script;
    int32_t code;
    const char* message;
  } cases[] = {
      {"silent exit", "exit 3", SSH_CODE_SESSION_UNAVAILABLE, "The remote socket bridge failed."},
      {"a complaint", "echo 'the socket is gone' >&2; exit 1", SSH_CODE_SESSION_UNAVAILABLE, "the socket is gone\n"},
      {"silence", "exec sleep 30", SSH_CODE_OPEN_TIMED_OUT, "The remote socket bridge took too long to start."},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(helper, std::string("#!/bin/sh\n") + c.script + "\n", 0755);
    Outcome o = start(pool, "/run/ivrel-never-ready-" + std::to_string(n++) + ".sock");
    EXPECT_EQ(o.kind, SSH_ERROR_SSH);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.text.rfind("none concerned ", 0), 0u) << o.text;
  }
  // Text where frames belong: the connection's own protocol error.
  test::write_file(helper, "#!/bin/sh\necho 'Welcome to the server'\nexec sleep 30\n", 0755);
  Outcome o = start(pool, "/run/ivrel-never-ready-text.sock");
  EXPECT_EQ(o.kind, SSH_ERROR_SSH);
  EXPECT_EQ(o.code, SSH_CODE_SESSION_UNAVAILABLE);
  EXPECT_FALSE(o.message.empty());
  EXPECT_NE(o.message, "The remote socket bridge failed.");
  EXPECT_TRUE(list(pool).empty());
}

// The installed helper disappeared: the start installs it again, once, and
// the bridge runs.
TEST(BridgeManager, AMissingHelperIsInstalledAgain) {
  NEED_USER(user, kPlainUser);
  PlainRig rig(*user);
  InstallPool& pool = rig.pool;
  const std::string helper = installed_helper(pool);
  ASSERT_EQ(unlink(helper.c_str()), 0);
  Outcome o = start(pool, rig.socket.path());
  EXPECT_EQ(o.kind, 0u) << o.message;
  EXPECT_EQ(pool.loader_calls(), 2);
  EXPECT_EQ(list(pool).size(), 1u);
}

// Input the preparation refuses before anything runs (code 13, at once) or
// on the control queue (code 6).
TEST(BridgeManager, SudoPreparationChecksItsInput) {
  NEED_USER(user, kPlainUser);
  InstallServer server;
  InstallPool pool(server.sshd().port(), server.login(user->name));
  const std::string too_long(4096, 'a');
  struct Case {
    std::string path;
    bool null_path;
    bool null_password;
    size_t password_length;
    int32_t code;
  } cases[] = {
      {"", true, false, 2, SSH_LOCAL_PROXY_SETUP},
      {"/" + too_long, false, false, 2, SSH_LOCAL_PROXY_SETUP},
      {"/run/app.sock", false, true, 3, SSH_LOCAL_PROXY_SETUP},
      {"", false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {"run/app.sock", false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {"/run/a\nb", false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {"/run/a\rb", false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {std::string("/run/a\0b", 8), false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {"\\\\.\\pipe\\Upper", false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
      {"\\\\.\\pipe\\" + std::string(102, 'x'), false, false, 2, SSH_LOCAL_INVALID_SOCKET_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 40) + " (" + std::to_string(c.path.size()) + " bytes)");
    Outcome o = prepare(pool, c.null_path ? nullptr : c.path.data(), c.path.size(), c.null_password ? nullptr : "pw",
                        c.password_length);
    EXPECT_EQ(o.kind, SSH_ERROR_LOCAL);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.code == SSH_LOCAL_PROXY_SETUP ? "Invalid socket preparation input."
                                                         : "The remote Unix socket path is invalid.");
  }
  EXPECT_EQ(pool.loader_calls(), 0);
}

// A sudo start without a password that a request with the password joined:
// sudo's refusal of the first is followed by one try with the joined
// password, which works; sudo logs no wrong attempt. The wrong password is
// refused with code 12 after exactly one attempt.
TEST(BridgeManager, SudoStartJoinedWithThePasswordTriesItOnce) {
  NEED_USER(user, "ivreltest");
  if (!test::running_as_root()) GTEST_SKIP();
  test::MachineLock root_lock(test::kSudoBridgeRootLock);
  test::MachineLock log_lock(test::kSudoLogLock);
  size_t log_start = test::read_file(test::kTestSudoLog).size();
  auto wrong_attempts = [&] {
    std::string all = test::read_file(test::kTestSudoLog);
    return test::count_of(all.substr(std::min(log_start, all.size())), " : ivreltest : 1 incorrect password attempt");
  };
  test::NginxFixture web({.root_only_socket = true});
  const std::string path = web.root_socket_path();
  Allowlist allow({path}, *user);
  InstallServer server;
  InstallPool::Options options = server.login(user->name);
  options.allowlist = allow.rows();
  InstallPool pool(server.sshd().port(), options);

  std::vector<Outcome> seen = start_together(pool, {{path, 1, std::nullopt}, {path, 1, password()}});
  EXPECT_EQ(seen[0].kind, 0u) << seen[0].message;
  EXPECT_EQ(seen[1].kind, 0u) << seen[1].message;
  EXPECT_EQ(seen[0].text, seen[1].text);
  EXPECT_EQ(wrong_attempts(), 0u);
  std::vector<Listed> listed = list(pool);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].mode, 1);

  // Closed, the path takes a plain bridge of its own (which cannot reach a
  // root socket, but is the other mode's own record).
  EXPECT_EQ(close_bridge(pool, listed[0].id).kind, 0u);
  Outcome wrong = prepare(pool, path.data(), path.size(), "not-the-password", 16);
  EXPECT_EQ(wrong.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(wrong.code, SSH_LOCAL_SUDO_PASSWORD_NEEDED);
  EXPECT_EQ(wrong_attempts(), 1u);
  Outcome right = prepare(pool, path.data(), path.size(), password().data(), password().size());
  EXPECT_EQ(right.kind, 0u) << right.message;
  EXPECT_EQ(wrong_attempts(), 1u);
  EXPECT_TRUE(pool.shutdown());
  EXPECT_TRUE(web.stop().empty());
}

// The pool shuts down while a start waits for READY: every waiter hears
// that the connection is closing, and the pool is freed.
TEST(BridgeManager, ShutdownEndsPendingStartsAsClosing) {
  NEED_USER(user, kPlainUser);
  InstallServer server;
  InstallPool pool(server.sshd().port(), server.login(user->name));
  const std::string helper = installed_helper(pool);
  test::write_file(helper, "#!/bin/sh\nexec sleep 30\n", 0755);
  InstallPool::Calls calls;
  std::vector<size_t> slots{calls.add(), calls.add()};
  const std::string path = "/run/ivrel-pending.sock";
  BridgeStartRequest requests[2];
  BridgeWaiter waiters[2];
  std::promise<void> made;
  dispatch_async(pool.queue(), [&] {
    for (int i = 0; i < 2; ++i) {
      BridgeStartOptions options{};
      options.socket_path = path.data();
      options.socket_path_length = path.size();
      bridge_start(pool.get(), &requests[i], &waiters[i], InstallPool::Calls::start_callback, calls.data(slots[i]),
                   options);
    }
    made.set_value();
  });
  made.get_future().wait();
  std::this_thread::sleep_for(1s);  // the helper runs, silent
  pool.start_shutdown();
  ASSERT_TRUE(calls.wait());
  for (const Outcome& o : calls.outcomes()) {
    EXPECT_EQ(o.kind, SSH_ERROR_LOCAL);
    EXPECT_EQ(o.code, SSH_LOCAL_CLOSING);
    EXPECT_EQ(o.message, "The SSH connection is closing.");
  }
  EXPECT_TRUE(pool.wait_shutdown());
}

}  // namespace
