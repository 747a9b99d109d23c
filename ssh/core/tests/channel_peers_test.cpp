// Channels against OpenSSH's sshd and dropbear: commands with input and both
// output streams, idle keepalives from the server, key re-exchanges the
// client starts, dropbear's small window, open time-outs with a frozen
// server and the validation keepalive against a stopped or a live server.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>
#include <thread>

#include "ssh/core/tests/channel_live.h"
#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/dropbear_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::AuthSettings;
using ivrel::core_test::CommandProbe;
using ivrel::core_test::key_login;
using ivrel::core_test::LiveSession;
using ivrel::core_test::password_login;
using ivrel::core_test::sha256_hex;
using ivrel::core_test::wait_for;
using namespace ivrel::test;
using namespace std::chrono_literals;

// The same n and seed give the same bytes on every run, so a failing case can be repeated. Each
// byte is the low eight bits of one draw.
std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// sshd with a key authorized for the current user.
struct Sshd {
  // The key is declared before the server, so it already exists when this body authorizes it.
  // key_login is called with an empty key here just to learn the user name.
  explicit Sshd(SshdOptions options = {}) : server(std::move(options)) {
    server.authorize(key_login("").user, key.public_line);
  }
  AuthSettings login() const { return key_login(read_file(key.path)); }
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture server;
};

// One command, the input it is fed and what has to come back on each stream, with the exit status.
struct CommandCase {
  const char* what;
  std::string command;
  std::string input;
  std::string out;
  std::string err;
  uint32_t status;
};

std::vector<CommandCase> command_cases() {
  std::string mebibyte = random_bytes(1 << 20, 1);
  std::string ten = random_bytes(10 * 1000 * 1000, 2);
  return {
      {"both streams and a status", "printf out; printf err >&2; exit 3", "", "out", "err", 3},
      {"cat of 1 MiB", "cat", mebibyte, mebibyte, "", 0},
      {"sha256sum of 10 MB", "sha256sum", ten, sha256_hex(ten) + "  -\n", "", 0},
  };
}

void run_cases(LiveSession& session) {
  for (const CommandCase& c : command_cases()) {
    SCOPED_TRACE(c.what);
    CommandProbe probe(c.command, c.input);
    ASSERT_TRUE(session.run(probe));
    EXPECT_EQ(probe.open_results(), std::vector<int32_t>{CHANNEL_OPENED});
    EXPECT_EQ(probe.bytes(0), c.out.size());
    // Compares at most the first mebibyte of the expected output; the byte count and the digest
    // cover the rest. Comparing inside EXPECT_TRUE keeps a mismatch from printing a megabyte of
    // binary data.
    EXPECT_TRUE(probe.output(0) == c.out.substr(0, 1 << 20));
    EXPECT_EQ(probe.digest(0), sha256_hex(c.out));
    EXPECT_EQ(probe.output(1), c.err);
    EXPECT_EQ(probe.exit_status(), c.status);
  }
  // Checked once after the loop, so a channel left behind by any of the cases shows up here.
  EXPECT_EQ(session.live_channels(), 0u);
  EXPECT_FALSE(session.failed());
}

TEST(SshdChannels, CommandsCarryInputAndBothOutputs) {
  Sshd sshd({.log_level = "INFO"});  // debug lines would reach the commands' standard error
  LiveSession session(sshd.server.port(), sshd.login());
  ASSERT_TRUE(session.ready());
  run_cases(session);
}

TEST(DropbearChannels, CommandsCarryInputAndBothOutputs) {
  auto user = test_user();
  // Comes before the login because user is dereferenced there; an empty one must end the test
  // first.
  if (!user || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
  DropbearFixture dropbear;
  LiveSession session(dropbear.port(), password_login(user->name, user->password));
  ASSERT_TRUE(session.ready());
  run_cases(session);
}

TEST(DropbearChannels, SmallWindowTakesTwentyMegabytesOfInput) {
  auto user = test_user();
  if (!user || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
  DropbearFixture dropbear;
  LiveSession session(dropbear.port(), password_login(user->name, user->password));
  ASSERT_TRUE(session.ready());
  // The sleep leaves the input unread for two seconds, so the sender has to stop at the window and
  // pick up again as cat drains it. "done" is printed only after cat has seen the end of its
  // input, so it also shows that the EOF arrived behind all 20,000,000 bytes.
  CommandProbe probe("sleep 2; cat >/dev/null; echo done", random_bytes(20 * 1000 * 1000, 3));
  ASSERT_TRUE(session.run(probe));
  EXPECT_EQ(probe.output(0), "done\n");
  EXPECT_EQ(probe.exit_status(), 0u);
  EXPECT_FALSE(session.failed());
}

TEST(SshdChannels, IdleConnectionAnswersTheServersKeepalives) {
  // With these settings sshd drops a client that leaves two probes, one second apart, unanswered.
  // The ten idle seconds below are therefore several times longer than a client that ignored them
  // would last.
  Sshd sshd({.overrides = {{"ClientAliveInterval", "1"}, {"ClientAliveCountMax", "2"}}});
  LiveSession session(sshd.server.port(), sshd.login());
  ASSERT_TRUE(session.ready());
  std::this_thread::sleep_for(10s);
  ASSERT_FALSE(session.failed());
  CommandProbe probe("echo alive", "");
  ASSERT_TRUE(session.run(probe));
  EXPECT_EQ(probe.output(0), "alive\n");
}

// Against a server that never re-keys, the client re-keys by itself once
// its keys are due: by bytes, by packets or by age (the limits lowered
// here). Data keeps flowing both ways across the exchanges, unchanged.
TEST(SshdRekey, ClientReexchangesWithAServerThatNeverDoes) {
  const std::string four = random_bytes(4 << 20, 4), one = random_bytes(1 << 20, 5);
  // Each case sets one trigger and leaves the other two at 0. The counts asked for leave slack or
  // are a floor: 4 MiB in steps of 256 KiB would be 16 exchanges and 12 are required; 1 MiB coming
  // back in packets of at most 32 KiB is 32 packets, or two rounds of 16; five sleeps of 0.2 s
  // last a second, room for six intervals of 150 ms where 3 are required.
  struct Case {
    const char* what;
    uint64_t bytes, packets, interval_ns;
    std::string command, input, out;
    size_t at_least;  // re-exchanges
  } cases[] = {
      {"every 256 KiB", 256 << 10, 0, 0, "cat", four, four, 12},
      {"every 16 packets", 0, 16, 0, "cat", one, one, 2},
      {"every 150 ms", 0, 0, 150 * 1000000ull, "for i in 1 2 3 4 5; do sleep 0.2; echo $i; done", "", "1\n2\n3\n4\n5\n",
       3},
  };
  // The limit of 64 GiB with no time limit is far above what the cases transfer, so the exchanges
  // counted below are started by the client.
  Sshd sshd({.overrides = {{"RekeyLimit", "64G none"}}});
  const std::string received = "SSH2_MSG_KEXINIT received";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LiveSession session(sshd.server.port(), sshd.login());
    ASSERT_TRUE(session.ready());
    // Counted after the login, so the first key exchange is left out, and anew for each case,
    // because the three sessions share one server and its log.
    size_t before = count_of(sshd.server.log(), received);
    // The limits change only once the session is up, and on the queue, where the reactor's state
    // belongs.
    session.on_queue([&] {
      session.reactor()->rekey_bytes = c.bytes;
      session.reactor()->rekey_packets = c.packets;
      session.reactor()->rekey_interval_ns = c.interval_ns;
    });
    CommandProbe probe(c.command, c.input);
    ASSERT_TRUE(session.run(probe));
    EXPECT_EQ(probe.bytes(0), c.out.size());
    EXPECT_EQ(probe.digest(0), sha256_hex(c.out));
    EXPECT_EQ(probe.exit_status(), 0u);
    EXPECT_FALSE(session.failed());
    EXPECT_GE(count_of(sshd.server.log(), received) - before, c.at_least);
  }
}

TEST(SshdOpen, TimeOutThenLateConfirmationClosesTheChannelOnce) {
  Sshd sshd({.mode = SshdOptions::Mode::kAcceptor});
  LiveSession session(sshd.server.port(), sshd.login());
  ASSERT_TRUE(session.ready());
  // Connection 0 has to exist on the server's side before it can be signalled.
  ASSERT_TRUE(sshd.server.wait_for_connections(1));
  // A stopped process keeps its TCP connection open but answers nothing, so the open below runs
  // into its 1000 ms limit instead of seeing a disconnect.
  sshd.server.signal_connection(0, SIGSTOP);
  CommandProbe late("echo late", "");
  ASSERT_EQ(session.start(late, 1000), 0);
  ASSERT_TRUE(late.wait_end(10s));
  EXPECT_EQ(late.open_results(), std::vector<int32_t>{CHANNEL_OPEN_TIMED_OUT});
  sshd.server.signal_connection(0, SIGCONT);
  // The server's confirmation arrives; the channel is closed and freed.
  EXPECT_TRUE(wait_for([&] { return session.live_channels() == 0; }, 10s));
  // A second command on the same connection shows that the late confirmation did no harm to it.
  CommandProbe next("echo next", "");
  ASSERT_TRUE(session.run(next));
  EXPECT_EQ(next.output(0), "next\n");
  // Still one result after the late confirmation, and again after the teardown: the time-out was
  // the requester's only answer.
  EXPECT_EQ(late.open_results().size(), 1u);
  EXPECT_TRUE(session.harness().teardown());
  EXPECT_EQ(late.open_results().size(), 1u);
  EXPECT_FALSE(late.torn_down());
}

TEST(SshdValidation, StoppedServerFailsTheHeldOpenAfterFiveSeconds) {
  Sshd sshd({.mode = SshdOptions::Mode::kAcceptor});
  LiveSession session(sshd.server.port(), sshd.login());
  ASSERT_TRUE(session.ready());
  ASSERT_TRUE(sshd.server.wait_for_connections(1));
  sshd.server.signal_connection(0, SIGSTOP);
  // Just over a minute of silence, so the next open has to wait for a keepalive's reply first.
  session.backdate(61);
  CommandProbe probe("echo held", "");
  auto start = std::chrono::steady_clock::now();
  // With 0 as the time-out the open does not end by itself: it is still queued when the connection
  // fails, and the teardown answers it.
  ASSERT_EQ(session.start(probe, 0), 0);
  ASSERT_TRUE(wait_for([&] { return session.failed(); }, 20s));
  auto took = std::chrono::steady_clock::now() - start;
  // The five-second period, less 100 ms of tolerance.
  EXPECT_GE(took, 4900ms);
  // A message sshd sent just before it stopped (its host-key announcement
  // after login) may arrive after the keepalive went out on a loaded machine;
  // that counts as hearing from the server and earns one more period.
  EXPECT_LT(took, 14s);
  bool open_held = false;
  // Looks the operation up by type and token; the first channel of a connection has token 0.
  session.on_queue([&] { open_held = ssh_reactor_has_op(session.reactor(), CHANNEL_OP_OPEN, 0); });
  EXPECT_TRUE(open_held);
  sshd.server.signal_connection(0, SIGCONT);
  EXPECT_TRUE(session.harness().teardown());
  // The failure of the connection alone gave the requester no result; this single one comes from
  // the teardown.
  EXPECT_EQ(probe.open_results(), std::vector<int32_t>{CHANNEL_OPEN_TORN_DOWN});
}

TEST(SshdValidation, LiveServerAnswersAndTheHeldOpenGoesOut) {
  Sshd sshd;
  LiveSession session(sshd.server.port(), sshd.login());
  ASSERT_TRUE(session.ready());
  session.backdate(61);
  CommandProbe probe("echo after", "");
  ASSERT_TRUE(session.run(probe));
  EXPECT_EQ(probe.output(0), "after\n");
  // Once the command has run, the reply must have cleared both flags, or later work would still be
  // held back.
  session.on_queue([&] {
    EXPECT_FALSE(session.reactor()->validation_pending);
    EXPECT_FALSE(session.reactor()->keepalive_outstanding);
  });
  // Shows that a keepalive really went out; the command would also succeed if the silence had been
  // overlooked.
  EXPECT_NE(sshd.server.log().find("keepalive@ivrelssh.org"), std::string::npos);
}

}  // namespace
