// Pairing requests relayed to a fake pairing program: what it is sent, what
// reaches the browser, and the 202 the sharing page gets when the program
// cannot start or stops early.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <thread>

#include "foundation/ipc.h"
#include "launcher/tests/launcher_rig.h"

namespace fs = std::filesystem;
using namespace ivrel::test;

namespace {

const char* const kServer = kRigServer;
const char kStopped[] = "The access request stopped. Go back and try again.";

void expect_message(LauncherRun& run, unsigned type, unsigned number, const std::string& text1,
                    const std::string& text2) {
  // The assertions return from this helper alone, so after a failure the calling test carries on
  // with its next step.
  std::optional<Message> m = run.receive();
  ASSERT_TRUE(m) << "nothing arrived; launcher said:\n" << run.errors();
  EXPECT_EQ(m->type, type);
  EXPECT_EQ(m->number, number);
  EXPECT_EQ(m->text1, text1);
  EXPECT_EQ(m->text2, text2);
}

void expect_still_serving(LauncherRun& run) {
  // Takes the very next message, so it also fails when a pairing message that should have been
  // held back is waiting in front of the list.
  std::optional<Message> m = run.request(IPC_LIST_SERVERS);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, IPC_SERVER_LIST);
}

TEST(LauncherPairingRelay, RepliesPassUnchangedUntilTheLastOne) {
  // One reply per line, with type, number and two texts separated by tabs. The doubled backslash
  // puts a backslash and an "n" into the variable, and the browser is expected to receive real
  // line breaks. The 150 and the second 200 must not reach it.
  LauncherRun run({.env = {{"IVREL_FAKE_PAIRING_REPLIES",
                            "150\t0\tnot for the browser\t\n"
                            "200\t0\tvaduruzor://pair/abc#key\tfp 1234 5678\n"
                            "201\t3\tLab\\nOffice\\nNAS\t\n"
                            "200\t0\tafter the end\t"}}});
  ASSERT_TRUE(run.start_selector());
  ASSERT_TRUE(run.send(IPC_REQUEST_ACCESS));
  // The log shows the request as type, number and the two texts in brackets, both empty here.
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", "request 20 0 [] []"));
  expect_message(run, IPC_PAIRING_LINK, 0, "vaduruzor://pair/abc#key", "fp 1234 5678");
  expect_message(run, IPC_PAIRING_DONE, 3, "Lab\nOffice\nNAS", "");
  // Nothing after the 201 is relayed: the next message is the list.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_still_serving(run);

  // The sharing page going back stops the program. The reply the launcher
  // left unread makes the program see its socket reset rather than the 21.
  ASSERT_TRUE(run.send(IPC_STOP_PAIRING));
  EXPECT_TRUE(run.wait_log("ivrel-vesk-pairing", " stop ")) << testing::PrintToString(run.log("ivrel-vesk-pairing"));
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

TEST(LauncherPairingRelay, ShareAndReceiveCarryTheirTextAndANewRequestStopsTheOldOne) {
  // Both pairing programs inherit this variable, so both requests below get the same failure as
  // their answer.
  LauncherRun run({.env = {{"IVREL_FAKE_PAIRING_REPLIES", "202\t0\tSharing failed.\t"}}});
  ASSERT_TRUE(run.start_selector());

  ASSERT_TRUE(run.send(IPC_SHARE_SERVER, 0, kServer));
  expect_message(run, IPC_PAIRING_FAILED, 0, "Sharing failed.", "");
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", std::string("request 22 0 [") + kServer + "] []"));

  // Two-byte letters up to 8192 bytes, the most a link may have.
  std::string link = "vaduruzor://share/";
  while (link.size() + 2 <= 8192) link += "\xc3\xa9";
  // The prefix has 18 bytes, which leaves 8174, or 4087 letters of two bytes. The limit is
  // therefore met exactly and no letter is cut in half.
  ASSERT_EQ(link.size(), 8192u);
  ASSERT_TRUE(g_utf8_validate(link.c_str(), -1, nullptr));
  ASSERT_TRUE(run.send(IPC_RECEIVE_SHARE, 0, link));
  expect_message(run, IPC_PAIRING_FAILED, 0, "Sharing failed.", "");
  ASSERT_TRUE(run.wait_log("ivrel-vesk-pairing", "request 23 0 [vaduruzor://share/"));
  // Read after both requests appear in the log, so both programs have written their pid and
  // pids[0] is the one that served the share.
  std::vector<pid_t> pids = run.logged_pids("ivrel-vesk-pairing");
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_TRUE(run.wait_log("ivrel-vesk-pairing", "bytes=8192"));
  EXPECT_TRUE(run.wait_log("ivrel-vesk-pairing", std::to_string(pids[0]) + " stop 21"))
      << "the first pairing program was not stopped";
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

TEST(LauncherPairingRelay, ProgramThatStopsEarlyIsReported) {
  LauncherRun run({.env = {{"IVREL_FAKE_PAIRING_MODE", "close"}}});
  ASSERT_TRUE(run.start_selector());
  ASSERT_TRUE(run.send(IPC_REQUEST_ACCESS));
  // The fake closes without a final reply, so this text has to come from the launcher.
  expect_message(run, IPC_PAIRING_FAILED, 0, kStopped, "");
  expect_still_serving(run);
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

TEST(LauncherPairingRelay, ProgramThatCannotStartIsReported) {
  // The pairing program is left out of the bin directory, and the error must name the path where
  // it was expected.
  LauncherRun run({.siblings = {"ivrel-vesk-browser", "ivrel-vesk-session"}});
  ASSERT_TRUE(run.start_selector());
  std::optional<Message> m = run.request(IPC_REQUEST_ACCESS);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, IPC_PAIRING_FAILED);
  EXPECT_NE(m->text1.find(run.bin_dir() + "/ivrel-vesk-pairing"), std::string::npos) << m->text1;
  expect_still_serving(run);
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

// The lowest descriptor number the process could get next.
int lowest_free_fd(pid_t pid) {
  // Marks the descriptors listed for the process and returns the first gap: with 0, 1, 2 and 4
  // open the result is 3. Without a gap it is the number after the highest one.
  std::vector<bool> used;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    size_t fd = std::stoul(e.path().filename().string());
    if (fd >= used.size()) used.resize(fd + 1);
    used[fd] = true;
  }
  int fd = 0;
  while (fd < static_cast<int>(used.size()) && used[fd]) fd++;
  return fd;
}

// Sets the launcher's soft limit of open files, as its own user may.
void set_file_limit(LauncherRun& run, const std::string& soft) {
  Subprocess::Options o;
  // The colon with nothing after it changes the soft limit alone. The hard limit stays, so an
  // ordinary user can raise the soft one again.
  o.argv = {"prlimit", "--pid", std::to_string(run.pid()), "--nofile=" + soft + ":"};
  if (run.user()) {
    o.uid = run.user()->uid;
    o.gid = run.user()->gid;
  }
  std::string out;
  ASSERT_EQ(run_command(o, &out), 0) << out;
}

TEST(LauncherPairingRelay, NoDescriptorsForTheChannelIsReported) {
  LauncherRun run;
  ASSERT_TRUE(run.start_selector());
  // A new descriptor must be below the limit. With 0 to 8 in use the limit becomes 9, so the next
  // one fails while those already open keep working.
  set_file_limit(run, std::to_string(lowest_free_fd(run.pid())));
  std::optional<Message> m = run.request(IPC_REQUEST_ACCESS);
  // Restored before the assertions, so that the launcher can go on serving and a failed assertion
  // does not leave it limited.
  set_file_limit(run, "1024");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, IPC_PAIRING_FAILED);
  EXPECT_EQ(m->text1, "Could not create the message channel: Too many open files");
  // The channel is needed before the program can start, so an empty log shows that no pairing
  // program ran.
  EXPECT_TRUE(run.log("ivrel-vesk-pairing").empty());
  expect_still_serving(run);
  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0);
}

}  // namespace
