// Relay recovery through connections that the test freezes or kills: idle
// relays move to a new connection with the bytes they had buffered, one
// that carried data ends, one whose owner has gone ends with its log line,
// and a failure without relays still drops the connection.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "ssh/core/log.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_harness.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::core_test;
using namespace ivrel::test;
using namespace std::chrono_literals;

struct KillableRig {
  KillableRig() : sshd(acceptor()) { sshd.authorize(current_user_name(), key.public_line); }
  static SshdOptions acceptor() {
    SshdOptions options;
    options.mode = SshdOptions::Mode::kAcceptor;
    return options;
  }
  bool session_gone(const SessionRef& ref) {
    return get_on<bool>(pool.control(),
                        [&] { return ssh_pool_session_at(pool.pool(), ref.index, ref.generation) == nullptr; });
  }
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd;
  RelayPool pool{sshd, read_file(key.path)};
};

// The debug log on a file while it lives.
class LogCapture {
 public:
  LogCapture() {
    setenv("IVRELSSH_LOG", "1", 1);
    path_ = dir_.file("stderr");
    int file = open(path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    saved_ = dup(2);
    fflush(stderr);
    dup2(file, 2);
    close(file);
  }
  ~LogCapture() { restore(); }
  std::string text() { return read_file(path_); }
  void restore() {
    if (saved_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    unsetenv("IVRELSSH_LOG");
  }

 private:
  TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(RelayRecovery, IdleRelaysMoveToANewConnectionOthersEnd) {
  KillableRig rig;
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  TempDir dir;
  ByteServer unix_echo({.mode = ByteServer::Mode::kEcho, .unix_path = dir.file("echo.sock")});
  SessionRef first{};
  ASSERT_NE(rig.pool.session(&first), nullptr) << rig.sshd.log();

  auto idle_tcp = rig.pool.tcp(echo.port());
  auto idle_unix = rig.pool.unix_socket(unix_echo.unix_path());
  auto used = rig.pool.tcp(echo.port());
  auto orphan = rig.pool.tcp(echo.port());
  for (RelayProbe* relay : {idle_tcp.get(), idle_unix.get(), used.get(), orphan.get()})
    ASSERT_EQ(relay->wait_attached(), 0);
  ASSERT_TRUE(write_all(used->peer, "used"));
  ASSERT_EQ(read_some(used->peer, 4), "used");
  RelayPool::set_owner_live(orphan->owner_key, false);

  LogCapture log;
  // The server freezes after a long silence: the next first bytes of a
  // relay wait behind a keepalive that is never answered, and the
  // connection fails with those bytes still buffered.
  rig.sshd.signal_connection(0, SIGSTOP);
  SSHReactor* reactor = rig.pool.session();
  ASSERT_NE(reactor, nullptr);
  rig.pool.on_reactor(reactor, [&] { reactor->last_activity = ssh_reactor_now() - 61ull * 1000000000ull; });
  ASSERT_TRUE(write_all(idle_unix->peer, "early "));
  ASSERT_TRUE(wait_for([&] { return rig.session_gone(first); }, 20s));

  for (RelayProbe* relay : {idle_tcp.get(), idle_unix.get()}) {
    ASSERT_TRUE(write_all(relay->peer, "after"));
    std::string expected = relay == idle_unix.get() ? "early after" : "after";
    EXPECT_EQ(read_some(relay->peer, expected.size(), 20s), expected);
  }
  EXPECT_EQ(rig.sshd.connection_count(), 2u);
  rig.sshd.signal_connection(0, SIGKILL);
  for (RelayProbe* relay : {used.get(), orphan.get()}) {
    bool eof = false;
    read_some(relay->peer, 1, 20s, &eof);
    EXPECT_TRUE(eof);
  }
  log.restore();
  const std::string text = log.text();
  EXPECT_NE(text.find("Closing SSH relay " + std::to_string(orphan->relay_number) +
                      " because its proxy state or route is no longer available"),
            std::string::npos)
      << text.substr(0, 4000);
  EXPECT_NE(text.find("Reopening SSH relay " + std::to_string(idle_tcp->relay_number)), std::string::npos);
}

TEST(RelayRecovery, FailureWithoutRelaysStillDropsTheConnection) {
  KillableRig rig;
  SessionRef first{};
  ASSERT_NE(rig.pool.session(&first), nullptr) << rig.sshd.log();
  rig.sshd.signal_connection(0, SIGKILL);
  EXPECT_TRUE(wait_for([&] { return rig.session_gone(first); }, 20s));
  SessionRef second{};
  ASSERT_NE(rig.pool.session(&second), nullptr);
  EXPECT_FALSE(second.index == first.index && second.generation == first.generation);
}

}  // namespace
