// The launcher's two time limits, in real time: the session program's time
// to close down after its browser has ended, and the pairing program's time
// between the stop request and the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <sstream>
#include <thread>

#include "foundation/ipc.h"
#include "launcher/tests/launcher_rig.h"

using namespace ivrel::test;

namespace {

const char* const kServer = kRigServer;

// The fakes stamp their log lines with this clock.
long long now_ms() {
  // The clock is monotonic, so setting the system time during a test cannot distort the
  // differences taken between stamps.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// When the sibling logged a line containing text, or -1.
long long logged_at(const LauncherRun& run, const std::string& sibling, const std::string& text) {
  // The first matching line wins, and the number at its start is the stamp. A text that never
  // appears gives -1, which the tests use both as a failure and as proof that something did not
  // happen.
  for (const std::string& line : run.log(sibling)) {
    if (line.find(text) == std::string::npos) continue;
    std::istringstream in(line);
    long long ms = -1;
    in >> ms;
    return ms;
  }
  return -1;
}

bool alive(pid_t pid) { return !pid_gone(pid); }

// Opens the server and ends the browser; returns when the browser ended.
long long open_and_end_browser(LauncherRun& run) {
  run.save_servers({{.id = kServer}});
  // The -1 makes the callers' ASSERT_GE stop the test before they wait on a launcher that never
  // started.
  if (!run.start()) return -1;
  EXPECT_TRUE(run.receive());
  EXPECT_TRUE(run.send(IPC_OPEN_SERVER, 0, kServer));
  EXPECT_TRUE(run.receive()) << run.errors();
  long long ended = now_ms();
  run.end_browser();
  return ended;
}

TEST(LauncherTimeLimits, SessionThatClosesDownWithinTheGracePeriodIsNotKilled) {
  LauncherRun run({.env = {{"IVREL_FAKE_SESSION_LINGER_MS", "3000"}}});
  ASSERT_GE(open_and_end_browser(run), 0);
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(30)), 0) << run.errors();
  long long eof = logged_at(run, "ivrel-vesk-session", " eof");
  long long exit = logged_at(run, "ivrel-vesk-session", " exit");
  ASSERT_GE(eof, 0);
  ASSERT_GE(exit, 0) << "the session program was killed";
  // The fake lingers 3000 ms after the end of its input; the bound leaves 100 ms for rounding and
  // timer slack.
  EXPECT_GE(exit - eof, 2900);
  EXPECT_TRUE(run.window_dirs().empty());
}

TEST(LauncherTimeLimits, SessionThatIgnoresTheEndIsKilledAfterTheGracePeriod) {
  LauncherRun run({.env = {{"IVREL_FAKE_SESSION_LINGER_MS", "forever"}}});
  ASSERT_GE(open_and_end_browser(run), 0);
  EXPECT_EQ(run.wait_exit(std::chrono::seconds(40)), 0) << run.errors();
  long long done = now_ms();
  long long eof = logged_at(run, "ivrel-vesk-session", " ignoring");
  ASSERT_GE(eof, 0);
  // The launcher's own exit is the end point, since a killed program cannot log its end. With the
  // end noticed at 20000, an exit at 28500 would fail and one at 30000 passes.
  EXPECT_GE(done - eof, 9000) << "killed before the grace period was over";
  std::vector<pid_t> pids = run.logged_pids("ivrel-vesk-session");
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(alive(pids[0]));
  // No exit line may exist, or the session ended by itself and the kill was not tested.
  EXPECT_EQ(logged_at(run, "ivrel-vesk-session", " exit"), -1);
  EXPECT_TRUE(run.window_dirs().empty());
}

TEST(LauncherTimeLimits, StoppedPairingProgramIsKilledFiveSecondsLater) {
  LauncherRun run({.env = {{"IVREL_FAKE_PAIRING_MODE", "stubborn"}}});
  ASSERT_TRUE(run.start_selector());
  ASSERT_TRUE(run.send(IPC_REQUEST_ACCESS));
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", "request 20"));
  // A second request while the first program is still running is what makes the launcher stop the
  // first one.
  ASSERT_TRUE(run.send(IPC_REQUEST_ACCESS));
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", "stop 21"));
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", "request 20", std::chrono::seconds(20), 2));
  long long stopped = logged_at(run, "ivrel-vesk-pairing", "stop 21");
  std::vector<pid_t> pids = run.logged_pids("ivrel-vesk-pairing");
  ASSERT_EQ(pids.size(), 2u);

  // The wait is counted from the logged stop, not from here: a stop at 50000 seen at 50200 sleeps
  // 2800 ms. If that moment has already passed, the negative duration returns at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(stopped + 3000 - now_ms()));
  EXPECT_TRUE(alive(pids[0])) << "killed before its five seconds";
  EXPECT_TRUE(wait_pids_gone({pids[0]}, std::chrono::seconds(10)).empty()) << "never killed";
  // The kill must hit only the stopped program, not its successor.
  EXPECT_TRUE(alive(pids[1]));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace
