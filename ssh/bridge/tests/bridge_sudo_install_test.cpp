// The root-owned installation of the helper against sshd and the rig's sudo
// users: the password user and the NOPASSWD user, a wrong or missing
// password (one attempt in sudo's log, then code 12), a later caller's
// password, sudo's own refusals, a root path that another user made first,
// and a shutdown that waits for the installations and removes both copies.
// Every test here uses /var/tmp/vaduruzor-socket-bridge and holds its lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/bridge/tests/install_harness.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::bridge_test::file_mode;
using ivrel::bridge_test::InstallPool;
using ivrel::bridge_test::InstallServer;
using ivrel::bridge_test::Outcome;
using ivrel::bridge_test::sudo_install_id;
using ivrel::bridge_test::user_install_id;
namespace test = ivrel::test;

constexpr char kRoot[] = "/var/tmp/vaduruzor-socket-bridge";

std::string password() {
  const char* set = std::getenv("IVREL_TEST_PASSWORD");
  return set && *set ? set : "ivrel-test-password";
}

// The password user (with its password) and the NOPASSWD user.
struct SudoUser {
  const char* user;
  std::optional<std::string> password;
};
std::vector<SudoUser> sudo_users() { return {{"ivreltest", password()}, {"ivreltest-nopw", std::nullopt}}; }

// What sudo logged for the test users since the object was made.
class SudoLog {
 public:
  SudoLog() : lock_(test::kSudoLogLock), start_(test::read_file(test::kTestSudoLog).size()) {}
  bool enabled() const { return access(test::kTestSudoLog, R_OK) == 0; }
  std::string since() const {
    std::string all = test::read_file(test::kTestSudoLog);
    return all.size() > start_ ? all.substr(start_) : std::string();
  }
  size_t incorrect_attempts(const std::string& user) const {
    return test::count_of(since(), " : " + user + " : 1 incorrect password attempt");
  }

 private:
  test::MachineLock lock_;
  size_t start_;
};

// The directories of a root-owned copy are root's own, mode 0700.
void expect_root_owned(const std::string& executable) {
  std::string install_dir = executable.substr(0, executable.rfind('/'));
  std::string base_dir = install_dir.substr(0, install_dir.rfind('/'));
  for (const std::string& dir : {std::string(kRoot), base_dir, install_dir}) {
    auto mode = file_mode(dir);
    ASSERT_TRUE(mode) << dir;
    EXPECT_EQ(mode->owner, 0u) << dir;
    EXPECT_EQ(mode->mode, 0700u) << dir;
  }
  auto exe = file_mode(executable);
  ASSERT_TRUE(exe);
  EXPECT_EQ(exe->owner, 0u);
  EXPECT_EQ(exe->mode, 0755u);
  EXPECT_TRUE(test::read_file(executable) ==
              test::read_file(test::bin_dir() + "/helpers/" + ivrel::bridge_test::kGlibcHelper));
}

TEST(BridgeInstallSudo, PasswordAndNopasswdUsersGetARootOwnedCopyRemovedAtShutdown) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  for (const SudoUser& c : sudo_users()) {
    SCOPED_TRACE(c.user);
    NEED_INSTALL_USER(user, c.user);
    InstallServer server;
    InstallPool pool(server.sshd().port(), server.login(user->name));
    std::string expected =
        std::string(kRoot) + "/" + std::to_string(user->uid) + "/" + sudo_install_id(pool) + "/ivrel-socket-bridge";
    Outcome installed = pool.ensure_sudo(c.password);
    ASSERT_EQ(installed.kind, 0u) << installed.message << "\n" << installed.detail;
    EXPECT_EQ(installed.text, expected);
    expect_root_owned(expected);
    EXPECT_EQ(pool.ensure_sudo(c.password).text, expected);  // cached
    EXPECT_EQ(pool.loader_calls(), 1);
    EXPECT_EQ(pool.check_sudo(c.password).kind, 0u);

    ASSERT_TRUE(pool.shutdown());
    EXPECT_FALSE(file_mode(expected.substr(0, expected.rfind('/'))));
    EXPECT_FALSE(file_mode(std::string(kRoot) + "/" + std::to_string(user->uid)));
  }
}

TEST(BridgeInstallSudo, AWrongOrMissingPasswordAsksAgainAfterOneAttempt) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  NEED_INSTALL_USER(user, "ivreltest");
  SudoLog log;
  if (!log.enabled()) GTEST_SKIP() << "sudo's log is not enabled (run tests/support/setup-test-host)";
  InstallServer server;
  InstallPool pool(server.sshd().port(), server.login(user->name));

  Outcome wrong = pool.ensure_sudo(std::string("not the password"));
  EXPECT_EQ(wrong.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(wrong.code, SSH_LOCAL_SUDO_PASSWORD_NEEDED);
  EXPECT_EQ(wrong.message, BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED);
  EXPECT_EQ(log.incorrect_attempts(user->name), 1u) << log.since();

  Outcome missing = pool.ensure_sudo(std::nullopt);
  EXPECT_EQ(missing.code, SSH_LOCAL_SUDO_PASSWORD_NEEDED);
  EXPECT_EQ(missing.message, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED);

  Outcome checked = pool.check_sudo(std::string("still wrong"));
  EXPECT_EQ(checked.code, SSH_LOCAL_SUDO_PASSWORD_NEEDED);
  EXPECT_EQ(log.incorrect_attempts(user->name), 2u) << log.since();
  EXPECT_EQ(pool.loader_calls(), 0);  // nothing was uploaded
}

TEST(BridgeInstallSudo, ALaterCallersPasswordIsTriedOnce) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  NEED_INSTALL_USER(user, "ivreltest");
  SudoLog log;
  struct Case {
    std::optional<std::string> first;
    size_t incorrect;
  };
  const Case cases[] = {{std::nullopt, 0}, {std::string("wrong"), 1}};
  InstallServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.first.value_or("no password"));
    size_t before = log.incorrect_attempts(user->name);
    InstallPool pool(server.sshd().port(), server.login(user->name));
    std::string right = password();
    InstallPool::Calls calls;
    size_t a = calls.add();
    size_t b = calls.add();
    pool.on_queue(calls, [&](SessionPool* p) {
      bridge_install_ensure_sudo(p, c.first ? c.first->data() : nullptr, c.first ? c.first->size() : 0,
                                 InstallPool::Calls::install_callback, calls.data(a));
      bridge_install_ensure_sudo(p, right.data(), right.size(), InstallPool::Calls::install_callback, calls.data(b));
    });
    auto outcomes = calls.outcomes();
    EXPECT_EQ(calls.order(), (std::vector<size_t>{a, b}));
    for (const Outcome& o : outcomes) EXPECT_EQ(o.kind, 0u) << o.message << "\n" << o.detail;
    EXPECT_EQ(outcomes[a].text, outcomes[b].text);
    if (log.enabled()) {
      EXPECT_EQ(log.incorrect_attempts(user->name) - before, c.incorrect) << log.since();
    }
    ASSERT_TRUE(pool.shutdown());
    EXPECT_FALSE(file_mode(outcomes[a].text));
  }
}

TEST(BridgeInstallSudo, RefusalsSayWhatSudoSaid) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  NEED_INSTALL_USER(nosudo, "ivreltest-nosudo");
  {
    InstallServer server;
    InstallPool pool(server.sshd().port(), server.login(nosudo->name));
    Outcome refused = pool.ensure_sudo(password());
    EXPECT_EQ(refused.kind, SSH_ERROR_LOCAL);
    EXPECT_EQ(refused.code, SSH_LOCAL_HELPER_INSTALL);
    EXPECT_EQ(refused.message, nosudo->name + " is not in the sudoers file.");
    EXPECT_EQ(pool.loader_calls(), 0);
  }
  {
    // A server without sudo: the shell finds no sudo on the PATH.
    InstallServer server({"SetEnv PATH=/nonexistent"});
    InstallPool pool(server.sshd().port(), server.login(nosudo->name));
    for (const std::optional<std::string>& given : {std::optional<std::string>(), std::optional(password())}) {
      Outcome none = pool.ensure_sudo(given);
      EXPECT_EQ(none.kind, SSH_ERROR_LOCAL);
      EXPECT_EQ(none.code, SSH_LOCAL_HELPER_INSTALL);
      EXPECT_EQ(none.message, BRIDGE_SCRIPT_NO_SUDO);
    }
  }
}

// A listening Unix socket of root's in a directory of its own, and a
// root-owned system allowlist that names it.
class RootSocket {
 public:
  RootSocket() {
    path_ = dir_.file("app.sock");
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd_, 4) != 0)
      throw std::runtime_error("cannot listen on " + path_);
    test::write_file(dir_.file("http-unix.allow"), path_ + "\n", 0644);
    std::string list = dir_.file("http-unix.allow");
    RemoteAllowlistEntry row{list.c_str(), list.size(), 1};
    char* text = bridge_script_allowlist_args(&row, 1);
    allowlist_ = text;
    std::free(text);
  }
  ~RootSocket() { close(fd_); }
  const std::string& path() const { return path_; }
  const std::string& allowlist() const { return allowlist_; }

 private:
  test::TempDir dir_{"ivrel-root-socket-"};
  std::string path_;
  std::string allowlist_;
  int fd_ = -1;
};

TEST(BridgeInstallSudo, TheSudoBridgeCommandStartsTheHelperAsRootOrSaysWhyNot) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  SudoLog log;
  RootSocket socket;
  struct Case {
    const char* user;
    std::optional<std::string> password;
    int status;
    std::string err_part;
    size_t incorrect;
  };
  const Case cases[] = {
      {"ivreltest", password(), 0, "", 0},
      {"ivreltest-nopw", std::nullopt, 0, "", 0},
      {"ivreltest-nopw", std::string("ignored"), 0, "", 0},
      {"ivreltest", std::string("wrong"), 1,
       std::string(BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED) + "\n" + BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED, 1},
      {"ivreltest", std::nullopt, 1, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED, 0},
  };
  InstallServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.password.value_or("<none>"));
    NEED_INSTALL_USER(user, c.user);
    InstallPool pool(server.sshd().port(), server.login(user->name));
    Outcome installed = pool.ensure_sudo(user->name == "ivreltest" ? std::optional(password()) : std::nullopt);
    ASSERT_EQ(installed.kind, 0u) << installed.message << "\n" << installed.detail;
    size_t before = log.incorrect_attempts(user->name);
    BridgeScript script{};
    ASSERT_TRUE(bridge_script_sudo_bridge_command(
        &script, socket.path().data(), socket.path().size(), installed.text.data(), installed.text.size(),
        socket.allowlist().data(), socket.allowlist().size(), c.password ? c.password->data() : nullptr,
        c.password ? c.password->size() : 0));
    auto ran = pool.run(script);  // the helper gets the end of its input after READY
    bridge_script_free(&script);
    EXPECT_EQ(ran.status, c.status) << ran.err;
    if (c.status == 0) {
      EXPECT_EQ(ran.out.substr(0, 4), "IRB1") << ran.err;
    } else {
      EXPECT_NE(ran.err.find(c.err_part), std::string::npos) << ran.err;
      EXPECT_EQ(ran.out, "");
    }
    if (log.enabled()) {
      EXPECT_EQ(log.incorrect_attempts(user->name) - before, c.incorrect) << log.since();
    }
  }
}

// Standard error of this process, kept in a file while the object lives.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    saved_ = dup(2);
    int fd = open(file_.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { restore(); }
  std::string text() {
    restore();
    return test::read_file(file_.file("err"));
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
  }
  test::TempDir file_{"ivrel-stderr-"};
  int saved_ = -1;
};

TEST(BridgeInstallSudo, ACopyThatCannotBeRemovedIsLoggedAsKept) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  NEED_INSTALL_USER(user, "ivreltest");
  NEED_INSTALL_USER(other, "ivreltest-nosudo");
  InstallServer server;
  auto pool = std::make_unique<InstallPool>(server.sshd().port(), server.login(user->name));
  Outcome installed = pool->ensure_sudo(password());
  ASSERT_EQ(installed.kind, 0u) << installed.message << "\n" << installed.detail;
  std::string base = installed.text.substr(0, installed.text.rfind('/'));
  base = base.substr(0, base.rfind('/'));
  // The removal refuses a directory above the copy that root does not own.
  ASSERT_EQ(chown(base.c_str(), other->uid, other->gid), 0);
  StderrCapture captured;
  ASSERT_TRUE(pool->shutdown());
  std::string err = captured.text();
  ASSERT_EQ(chown(base.c_str(), 0, 0), 0);
  EXPECT_TRUE(file_mode(installed.text));
  EXPECT_NE(err.find("Could not remove the socket-bridge helper at " + installed.text +
                     ": the removal exited with status 1: ivrel-socket-bridge runtime path is invalid: " + base),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("Removed the socket-bridge helper"), std::string::npos);
  test::remove_tree(base);
  rmdir(kRoot);
}

// Runs a shell command line as another user.
int as_user(const test::TestUser& user, const std::string& line) {
  return test::run_command({"runuser", "-u", user.name, "--", "/bin/sh", "-c", line});
}

TEST(BridgeInstallSudo, ARootPathThatAnotherUserMadeFirstIsRefusedAndLeftAlone) {
  // /var/tmp is writable by every user; with links followed, a link or a
  // directory planted there would have root change or fill its target.
  test::MachineLock root(test::kSudoBridgeRootLock);
  NEED_INSTALL_USER(admin, "ivreltest-nopw");
  NEED_INSTALL_USER(other, "ivreltest-nosudo");
  if (file_mode(kRoot)) {
    rmdir(kRoot);  // an empty one left behind
    if (file_mode(kRoot)) GTEST_SKIP() << kRoot << " is in use";
  }
  struct Case {
    std::string name;
    std::string plant;  // run as the other user; $t is its own directory
    std::string error;
  };
  const Case cases[] = {
      {"a link", "ln -s \"$t\" " + std::string(kRoot),
       std::string("ivrel-socket-bridge runtime path is not a directory: ") + kRoot},
      {"a directory", "mkdir -m 0777 " + std::string(kRoot),
       std::string("ivrel-socket-bridge runtime path is not root-owned: ") + kRoot},
  };
  InstallServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir target("ivrel-planted-");
    chmod(target.path().c_str(), 0755);
    target.chown_to(other->uid, other->gid);
    ASSERT_EQ(as_user(*other, "t='" + target.path() + "'; " + c.plant), 0);
    {
      InstallPool pool(server.sshd().port(), server.login(admin->name));
      Outcome refused = pool.ensure_sudo(std::nullopt);
      EXPECT_EQ(refused.message, "Failed to install ivrel-socket-bridge with sudo.");
      EXPECT_EQ(refused.detail, c.error);
    }
    auto planted = file_mode(kRoot);
    auto kept = file_mode(target.path());
    ASSERT_TRUE(planted && kept);
    EXPECT_EQ(planted->owner, other->uid);
    EXPECT_EQ(kept->owner, other->uid);
    EXPECT_EQ(kept->mode, 0755u);
    EXPECT_EQ(test::run_capture("ls -A '" + target.path() + "'"), "");
    if (c.name == "a directory") {
      EXPECT_EQ(planted->mode, 0777u);
      EXPECT_EQ(test::run_capture(std::string("ls -A ") + kRoot), "");
    }
    test::remove_tree(kRoot);
  }
}

TEST(BridgeInstallSudo, ShutdownWaitsForTheInstallationsAndRemovesBothCopies) {
  test::MachineLock root(test::kSudoBridgeRootLock);
  for (const SudoUser& c : sudo_users()) {
    SCOPED_TRACE(c.user);
    NEED_INSTALL_USER(user, c.user);
    test::HomeLock home(user->name);
    SudoLog log;
    InstallServer server;
    InstallPool::Options options = server.login(user->name);
    InstallPool* started = nullptr;
    int loads = 0;
    // The shutdown is asked for while the second helper is being loaded:
    // both installations are then under way and must finish first.
    options.in_loader = [&] {
      if (++loads == 2) started->start_shutdown();
    };
    InstallPool pool(server.sshd().port(), options);
    started = &pool;
    std::string user_dir = user->home + "/.cache/vaduruzor-socket-bridge/" + user_install_id(pool);
    std::string sudo_id = sudo_install_id(pool);
    std::string sudo_dir = std::string(kRoot) + "/" + std::to_string(user->uid) + "/" + sudo_id;

    InstallPool::Calls calls;
    size_t mine = calls.add();
    size_t root_copy = calls.add();
    dispatch_async(pool.queue(), [&, p = pool.get()] {
      bridge_install_ensure(p, InstallPool::Calls::install_callback, calls.data(mine));
      bridge_install_ensure_sudo(p, c.password ? c.password->data() : nullptr, c.password ? c.password->size() : 0,
                                 InstallPool::Calls::install_callback, calls.data(root_copy));
    });
    ASSERT_TRUE(calls.wait());
    ASSERT_TRUE(pool.wait_shutdown());
    auto outcomes = calls.outcomes();
    // The installation that was still running when the shutdown began hears
    // that the connection is closing; the other may have finished before.
    EXPECT_TRUE(outcomes[mine].message == "The SSH connection is closing." ||
                outcomes[root_copy].message == "The SSH connection is closing.");
    for (const Outcome& o : outcomes) {
      EXPECT_TRUE(o.kind == 0 || o.message == "The SSH connection is closing.") << o.message << "\n" << o.detail;
    }
    EXPECT_EQ(loads, 2);
    EXPECT_FALSE(file_mode(user_dir));
    EXPECT_FALSE(file_mode(sudo_dir));
    // sudo ran the root-owned copy's installation and then its removal.
    if (log.enabled()) {
      EXPECT_EQ(test::count_of(log.since(), sudo_id), 2u) << log.since();
    }
  }
}

}  // namespace
