// ivrel-vesk-local as the launcher starts it, as the test user, with the
// test as its browser: command line, start-up messages and the browser
// message rules.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "foundation/ipc.h"
#include "local/tests/local_rig.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

// Gives -1 for a program that timed out or was killed by a signal, a value no real exit status can
// equal.
int exit_code(std::optional<int> status) { return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1; }

TEST(LocalProgram, ABadCommandLineExitsWithStatusTwo) {
  LocalRun run;
  // The accepted line is the id, --attach and a directory. These rows lack one or both of the last
  // two, change the id's final digit, use another switch, or add a fourth argument.
  const std::vector<std::vector<std::string>> lines = {
      {kThisPcId, "--attach"},
      {kThisPcId},
      {"00000000-0000-0000-0000-000000000002", "--attach", run.transport_dir()},
      {kThisPcId, "--detach", run.transport_dir()},
      {kThisPcId, "--attach", run.transport_dir(), "extra"},
  };
  for (const auto& args : lines) {
    run.start(args);
    EXPECT_EQ(exit_code(run.wait_exit()), 2) << args.size() << " arguments";
  }
}

TEST(LocalProgram, AProxySocketThatCannotBeMadeIsReported) {
  LocalRun run;
  // An ordinary file sits where the socket belongs, so the first message must be the error and not
  // the session info.
  run.write_user_file(run.proxy_path(), "in the way");
  run.start();
  std::optional<BrowserMessage> error = run.receive();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->type, IPC_ERROR);
  EXPECT_NE(error->text1.find("in use"), std::string::npos) << error->text1;
  EXPECT_EQ(exit_code(run.wait_exit()), 1);
  // The program must leave a file it did not make as it was.
  EXPECT_EQ(read_file(run.proxy_path()), "in the way");
}

TEST(LocalProgram, MessagesOutsideTheRulesEndTheSession) {
  LocalRun run;
  struct Row {
    uint32_t type, number;
    std::string text1, text2;
  };
  // The first row is the orderly goodbye, which ends the session in the same way. The others can
  // be compared with the messages the next test sends successfully: IPC_HOME_REQUEST carries no
  // text there, IPC_OPEN_SERVERS has number 0, IPC_TAB_SOCKETS has a nonzero number and a Unix
  // path, and IPC_OPEN_LINK has number 0 and an https address. Each row breaks one such point.
  const Row rows[] = {
      {IPC_BROWSER_CLOSING, 0, "", ""},
      {99, 0, "", ""},
      {IPC_HOME_REQUEST, 1, "x", ""},
      {IPC_OPEN_SERVERS, 1, "", ""},
      {IPC_TAB_SOCKETS, 0, "/run/a.sock", ""},
      {IPC_TAB_SOCKETS, 4, "\\\\.\\pipe\\app", ""},
      {IPC_TAB_SOCKETS, 4, "/run/a\n.sock", ""},
      {IPC_OPEN_LINK, 0, "http://10.0.0.1/", ""},
      {IPC_OPEN_LINK, 1, "https://example.com/", ""},
      {IPC_INSTALL_COMPANION, 1, "", "x"},
  };
  for (const Row& row : rows) {
    // Every row ends its session, so each one needs a newly started program.
    run.start();
    ASSERT_TRUE(run.expect_start()) << run.stderr_text();
    ASSERT_TRUE(run.send(row.type, row.number, row.text1, row.text2));
    EXPECT_EQ(exit_code(run.wait_exit()), 0) << "type " << row.type << " " << row.text1;
    // The program has exited by now, so this also catches a reply it queued just before leaving.
    EXPECT_FALSE(run.receive(100ms)) << "type " << row.type;
    struct stat st;
    EXPECT_NE(lstat(run.proxy_path().c_str(), &st), 0) << "proxy socket left behind";
  }
  run.start();
  ASSERT_TRUE(run.expect_start());
  // A browser that vanishes without a goodbye counts as a normal end too, hence status 0.
  run.close_socket();
  EXPECT_EQ(exit_code(run.wait_exit()), 0) << "hang-up";
}

TEST(LocalProgram, AcceptedMessagesAndTheirThrottles) {
  LocalRun run;
  // A copy of the program beside a stand-in for the launcher.
  std::string dir = run.home() + "/bin";
  // Made by root, so others need read and search permission to run what is inside.
  mkdir(dir.c_str(), 0755);
  ASSERT_EQ(run_command({"cp", bin_dir() + "/ivrel-vesk-local", dir + "/ivrel-vesk-local"}), 0);
  // Each launch appends one line, which makes the number of lines the number of launches.
  run.write_user_file(dir + "/ivrel-vesk", "#!/bin/sh\necho started >> '" + run.home() + "/servers.log'\n", 0755);
  run.stub("systemctl");
  // No default web browser anywhere.
  run.set_env("XDG_DATA_DIRS", run.home() + "/data");
  // Environment settings are read in start(), so they have to be made before it.
  run.set_env("XDG_CONFIG_DIRS", run.home() + "/config");
  run.start({}, dir + "/ivrel-vesk-local");
  ASSERT_TRUE(run.expect_start()) << run.stderr_text();

  // Two requests back to back fall into one throttle window, so the log checked below must hold a
  // single "started".
  ASSERT_TRUE(run.send(IPC_OPEN_SERVERS));
  ASSERT_TRUE(run.send(IPC_OPEN_SERVERS));
  ASSERT_TRUE(run.send(IPC_TAB_SOCKETS, 7, "/run/app.sock", ""));
  // An empty path for the same number 7 is accepted as well; the session goes on.
  ASSERT_TRUE(run.send(IPC_TAB_SOCKETS, 7, "", ""));
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "https://example.com/", ""));
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "https://example.com/", ""));
  std::optional<BrowserMessage> failed = run.receive();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->type, IPC_OPEN_FAILED);
  EXPECT_EQ(failed->text1, "No default browser is configured.");

  // Its answer must be the next message, so a reply to the second link request would show up here
  // as the wrong type. No homepage file was written in this run, which is why the answer is
  // IPC_NO_HOMEPAGE, carrying the request's number 41.
  ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 41));
  std::optional<BrowserMessage> home = run.receive();
  ASSERT_TRUE(home);
  EXPECT_EQ(home->type, IPC_NO_HOMEPAGE) << home->text1 << home->text2;
  EXPECT_EQ(home->number, 41u);
  // An exact comparison: one systemctl call naming both sockets, with no repeat.
  EXPECT_EQ(read_file(run.stub_dir() + "/systemctl.log"),
            "--user start ivrelkeftd.socket org.zaduzuder.IvrelDazi.socket\n");
  EXPECT_EQ(read_file(run.home() + "/servers.log"), "started\n");
  // The second link request within the second got no answer at all.
  EXPECT_FALSE(run.receive(300ms));

  // Slightly longer than the one-second window, so both kinds of request are served again.
  std::this_thread::sleep_for(1100ms);
  ASSERT_TRUE(run.send(IPC_OPEN_SERVERS));
  ASSERT_TRUE(run.send(IPC_OPEN_LINK, 0, "https://example.com/", ""));
  failed = run.receive();
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->type, IPC_OPEN_FAILED);
  for (int i = 0; i < 50 && count_of(read_file(run.home() + "/servers.log"), "started") < 2; i++)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(read_file(run.home() + "/servers.log"), "started\nstarted\n");
  ASSERT_TRUE(run.send(IPC_BROWSER_CLOSING));
  EXPECT_EQ(exit_code(run.wait_exit()), 0);
}

TEST(LocalProgram, TheHomepageFileAnswersAHomeRequest) {
  LocalRun run;
  run.stub("systemctl");
  struct Row {
    std::string file;
    std::string url, error;
  };
  // Blanks and line ends around the address are dropped, but a second word after it is an error.
  // The last row is a well-formed URL whose host is not loopback. Either url or error is filled,
  // and both cases arrive as IPC_HOMEPAGE.
  const Row rows[] = {
      {"http://localhost:8080/app\n", "http://localhost:8080/app", ""},
      {"  https://127.0.0.1/  ", "https://127.0.0.1/", ""},
      {"http://localhost:8080/ two", "", "The local homepage must contain one HTTP, HTTPS, or http+unix URL."},
      {"http://192.168.1.10/", "", "This PC can reach only loopback ports and explicitly allowed local HTTP sockets."},
  };
  for (const Row& row : rows) {
    run.write_user_file(run.config_dir() + "/ivrelssh/homepage", row.file);
    run.start();
    ASSERT_TRUE(run.expect_start()) << run.stderr_text();
    ASSERT_TRUE(run.send(IPC_HOME_REQUEST, 3));
    std::optional<BrowserMessage> home = run.receive();
    ASSERT_TRUE(home);
    EXPECT_EQ(home->type, IPC_HOMEPAGE);
    EXPECT_EQ(home->number, 3u);
    EXPECT_EQ(home->text1, row.url) << row.file;
    EXPECT_EQ(home->text2, row.error) << row.file;
    // The hang-up ends this program, and the wait below keeps it from overlapping with the next
    // row's, which uses the same proxy path.
    run.close_socket();
    EXPECT_EQ(exit_code(run.wait_exit()), 0);
  }
}

}  // namespace
}  // namespace ivrel::local_test
