// Opening a server: the restored browser state, the session program's
// arguments and socket, the end of the run with the state saved back, and
// the failures once the hand-off has begun.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "foundation/ipc.h"
#include "launcher/tests/launcher_rig.h"

namespace fs = std::filesystem;
using namespace ivrel::test;

namespace {

const char* const kServer = kRigServer;

// Matches a part of a line, because log lines begin with a time and a pid that no test can know in
// advance.
bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Looks beside the snapshot, not inside it, for names containing ".save-". The iterator throws
// when the parent directory is missing, so a test must have put something under the servers
// directory before it calls this.
std::vector<std::string> save_leftovers(const LauncherRun& run, const std::string& id) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(fs::path(run.snapshot(id)).parent_path()))
    if (e.path().filename().string().find(".save-") != std::string::npos) out.push_back(e.path());
  return out;
}

TEST(LauncherHandOff, SessionGetsTheBrowserSocketAfterTheStateIsRestored) {
  LauncherRun run;
  run.save_servers({{.id = kServer}});
  // One file at the top level and one in a subdirectory, so that both the restore and the later
  // save have to handle nested state.
  run.put_file(run.snapshot(kServer) + "/cookies.sqlite", "old");
  run.put_file(run.snapshot(kServer) + "/session/local-storage", "kept");
  ASSERT_TRUE(run.start_selector());

  ASSERT_TRUE(run.send(IPC_OPEN_SERVER, 0, kServer));
  // The session program's first message arrives on the browser's socket,
  // and it saw the snapshot in the data directory when it started.
  std::optional<Message> hello = run.receive();
  // The launcher's standard error goes into the failure text because a launcher that gave up
  // explains itself there.
  ASSERT_TRUE(hello) << run.errors();
  EXPECT_EQ(hello->type, IPC_SESSION_INFO);
  EXPECT_EQ(hello->text1, std::string(kServer) + " --attach " + run.window_dir() + "/transport");
  EXPECT_EQ(hello->text2, "cookies.sqlite=old session/");
  EXPECT_TRUE(has_line(run.log("ivrel-vesk-session"), "fd3 seqpacket"));
  EXPECT_TRUE(run.log("ivrel-vesk-local").empty());

  // The launcher reads nothing more: the next request reaches the session
  // program, and the browser lives on.
  ASSERT_TRUE(run.send(IPC_LIST_SERVERS));
  EXPECT_TRUE(run.wait_log("ivrel-vesk-session", "message 10"));
  // A launcher still reading this socket would have answered with a server list. Silence can be
  // shown just by waiting, so this check and the next one cost half a second apiece when they
  // pass.
  EXPECT_FALSE(run.receive(std::chrono::milliseconds(500)));
  EXPECT_FALSE(run.browser_ended(std::chrono::milliseconds(500)));

  // What the browser kept meanwhile becomes the snapshot.
  run.put_file(run.window_dir() + "/data/cookies.sqlite", "new");
  // The window directory is gone after the exit, so the new cookie file has to be written before
  // this call. Closing the test's copy of the socket here is part of what lets the session program
  // log "eof".
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
  EXPECT_TRUE(has_line(run.log("ivrel-vesk-session"), "eof"));
  EXPECT_TRUE(run.window_dirs().empty());
  EXPECT_EQ(read_file(run.snapshot(kServer) + "/cookies.sqlite"), "new");
  EXPECT_EQ(read_file(run.snapshot(kServer) + "/session/local-storage"), "kept");
  EXPECT_TRUE(save_leftovers(run, kServer).empty());
  // The next test ends the browser with status 3 and expects this prefix; a browser that exits
  // with 0 must not produce it.
  EXPECT_EQ(run.errors().find("Browser: "), std::string::npos) << run.errors();
}

TEST(LauncherHandOff, ThisPcGoesToTheLocalProgram) {
  LauncherRun run;
  ASSERT_TRUE(run.start_selector());
  // The launcher itself sends nothing on success, so the next message after the request is already
  // the hello of the program that took over.
  std::optional<Message> hello = run.request(IPC_OPEN_SERVER, SERVER_PROFILE_THIS_PC_ID);
  ASSERT_TRUE(hello) << run.errors();
  EXPECT_EQ(hello->text1, std::string(SERVER_PROFILE_THIS_PC_ID) + " --attach " + run.window_dir() + "/transport");
  EXPECT_TRUE(has_line(run.log("ivrel-vesk-local"), "fd3 seqpacket"));
  EXPECT_TRUE(run.log("ivrel-vesk-session").empty());

  // A browser that fails is reported; its state is still kept.
  run.put_file(run.window_dir() + "/data/" SERVER_PROFILE_THIS_PC_ID "/cookies.sqlite", "local");
  run.end_browser(3);
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_NE(run.errors().find("Browser: Child process exited with code 3\n"), std::string::npos) << run.errors();
  // The id appears twice in the path: the first names the snapshot, the second is the subdirectory
  // that the test made inside the browser's data directory.
  EXPECT_EQ(read_file(run.snapshot(SERVER_PROFILE_THIS_PC_ID) + "/" SERVER_PROFILE_THIS_PC_ID "/cookies.sqlite"),
            "local");
  EXPECT_TRUE(run.window_dirs().empty());
}

TEST(LauncherHandOff, ServerRemovedWhileItsWindowWasOpenKeepsNoState) {
  LauncherRun run;
  run.save_servers({{.id = kServer}});
  run.put_file(run.snapshot(kServer) + "/cookies.sqlite", "old");
  ASSERT_TRUE(run.start_selector());
  ASSERT_TRUE(run.request(IPC_OPEN_SERVER, kServer));
  // Another window removes the server (and forgets its state) meanwhile.
  run.save_servers({});
  fs::remove_all(run.snapshot(kServer));
  // The cache entry is planted so that its absence at the end shows that the launcher removed it.
  // Without it the last cache check would pass even if nothing were cleaned up.
  run.put_file(run.cache_dir() + "/ivrel-vesk/servers/" + kServer + "/http-cache", "cache");
  run.put_file(run.window_dir() + "/data/cookies.sqlite", "new");
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
  EXPECT_FALSE(fs::exists(run.snapshot(kServer)));
  // Taking the lock for a server that is gone must not leave its lock file behind either.
  EXPECT_FALSE(fs::exists(run.snapshot(kServer) + ".snapshot-lock"));
  EXPECT_FALSE(fs::exists(run.cache_dir() + "/ivrel-vesk/servers/" + kServer));
  EXPECT_TRUE(run.window_dirs().empty());
}

TEST(LauncherHandOff, UnsavedServerIsAnsweredAndServingGoesOn) {
  LauncherRun run;
  ASSERT_TRUE(run.start_selector());
  std::optional<Message> reply = run.request(IPC_OPEN_SERVER, kServer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_ERROR);
  EXPECT_EQ(reply->text1, "This server is no longer saved.");
  // A list in reply shows that the launcher still owns the socket, since after a hand-off this
  // request would go to the session program.
  reply = run.request(IPC_LIST_SERVERS);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_SERVER_LIST);
  EXPECT_FALSE(fs::exists(run.snapshot(kServer)));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// Failures after the hand-off began are answered, then the browser is ended.
struct LateFailure {
  const char* name;
  // Also selects the failure: true leaves the session program out of the siblings, false blocks
  // the snapshot lock instead.
  bool session_missing;
  const char* message;    // in the 122 text
  bool snapshot_written;  // the restore had succeeded, so the state is saved back
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const LateFailure& c, std::ostream* os) { *os << c.name; }

class LauncherHandOffFailure : public ::testing::TestWithParam<LateFailure> {};

TEST_P(LauncherHandOffFailure, AnswersThenEndsTheBrowser) {
  const LateFailure& f = GetParam();
  LauncherRun::Options options;
  if (f.session_missing) options.siblings = {"ivrel-vesk-browser", "ivrel-vesk-local", "ivrel-vesk-pairing"};
  LauncherRun run(options);
  run.save_servers({{.id = kServer}});
  if (!f.session_missing) {
    // A directory stands where the lock file belongs, so it cannot be opened as a file for
    // locking.
    fs::create_directories(run.snapshot(kServer) + ".snapshot-lock");
    // The directories above were made by the test process. When that is root, the launcher's user
    // must own them, or the case could fail on permissions instead of on the lock.
    run.give(run.data_dir());
  }
  ASSERT_TRUE(run.start_selector());
  std::optional<Message> reply = run.request(IPC_OPEN_SERVER, kServer);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, IPC_ERROR);
  EXPECT_NE(reply->text1.find(f.message), std::string::npos) << reply->text1;
  // The test has not called end_browser(), so the hang-up seen here comes from the launcher ending
  // the browser.
  EXPECT_TRUE(run.browser_ended());
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
  EXPECT_TRUE(run.window_dirs().empty());
  // No snapshot was saved beforehand, so the directory can exist here just because the launcher
  // wrote the state back. In the locked case the ".snapshot-lock" directory is a sibling and does
  // not count.
  EXPECT_EQ(fs::is_directory(run.snapshot(kServer)), f.snapshot_written);
}

INSTANTIATE_TEST_SUITE_P(Cases, LauncherHandOffFailure,
                         ::testing::Values(LateFailure{"SnapshotLocked", false,
                                                       "Could not lock browser snapshot: ", false},
                                           LateFailure{"NoSessionProgram", true, "ivrel-vesk-session", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherHandOff, StateThatCannotBeSavedKeepsTheWindowDirectory) {
  LauncherRun run;
  run.save_servers({{.id = kServer}});
  run.put_file(run.snapshot(kServer) + "/cookies.sqlite", "old");
  ASSERT_TRUE(run.start_selector());
  ASSERT_TRUE(run.request(IPC_OPEN_SERVER, kServer));
  // Kept in a variable because the error text and the checks after the exit need the same path.
  std::string data = run.window_dir() + "/data";
  run.put_file(data + "/cookies.sqlite", "new");
  ASSERT_EQ(symlink("/etc/passwd", (data + "/link").c_str()), 0);
  // put_file() has already handed over the home, but the link was made after that and needs its
  // own change of owner.
  run.give(data + "/link");
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
  EXPECT_NE(
      run.errors().find("Could not copy browser state: Invalid argument. Recoverable browser state: " + data + "\n"),
      std::string::npos)
      << run.errors();
  // A failed save must lose neither side: the new state stays in the window directory and the old
  // snapshot is untouched, with no half-made copy beside it.
  EXPECT_EQ(read_file(data + "/cookies.sqlite"), "new");
  EXPECT_EQ(read_file(run.snapshot(kServer) + "/cookies.sqlite"), "old");
  EXPECT_TRUE(save_leftovers(run, kServer).empty());
}

}  // namespace
