// Root-owned sockets through pkexec for real (see root_path_rig.h).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "foundation/ipc.h"
#include "local/tests/root_path_rig.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;
using Answer = PolkitFixture::Answer;

TEST_F(LocalRootPath, AuthorizedBytesFlowAndNoHelperOutlivesTheProgram) {
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  for (int i = 0; i < 3; i++) {
    int code = -1;
    EXPECT_EQ(run_->curl(root_url(), &code), "root app\n") << run_->stderr_text();
    EXPECT_EQ(code, 0);
  }
  std::vector<pid_t> helpers = helper_processes(root_socket_);
  EXPECT_EQ(helpers.size(), 1u) << "one helper serves the path";
  EXPECT_FALSE(run_->receive(200ms)) << "no failure to report";
  // Ending the program ends the root helper through its socket alone.
  ASSERT_TRUE(run_->send(IPC_BROWSER_CLOSING));
  ASSERT_TRUE(run_->wait_exit());
  EXPECT_TRUE(wait_no_helpers(root_socket_, 5s));
}

TEST_F(LocalRootPath, DeclinedUntilThePageReloads) {
  polkit_->answer(Answer::kNo);
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  EXPECT_EQ(root_connect(), 2);
  std::optional<BrowserMessage> failure = run_->receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type, IPC_ROOT_APP_ERROR);
  EXPECT_EQ(failure->text1, kDeclined);

  // Fails fast, reported only once, while the page stays.
  polkit_->answer(Answer::kYes);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(root_connect(), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(run_->receive(300ms));
  ASSERT_TRUE(run_->send(IPC_TAB_SOCKETS, 3, root_socket_, "/run/other.sock"));
  EXPECT_EQ(root_connect(), 1) << "the committed path alone does not reload";

  // The page reloads the root app: asked again, now allowed.
  ASSERT_TRUE(run_->send(IPC_TAB_SOCKETS, 3, root_socket_, root_socket_));
  int code = -1;
  for (int i = 0; i < 20 && code != 0; i++) {
    std::this_thread::sleep_for(50ms);
    run_->curl(root_url(), &code);
  }
  EXPECT_EQ(code, 0);
  EXPECT_FALSE(run_->receive(200ms));
}

TEST_F(LocalRootPath, AnUnlistedRootSocketStartsNoHelper) {
  // Named by the user's own list only, and by a system line the helper
  // would read differently: pkexec is never run, although it would say yes.
  write_file("/etc/ivrelssh/http-unix.allow", root_socket_ + " # nginx\n", 0644);
  run_->write_user_file(run_->config_dir() + "/ivrelssh/http-unix.allow", root_socket_ + "\n");
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  EXPECT_EQ(root_connect(), 2);
  EXPECT_FALSE(run_->receive(300ms));
  EXPECT_TRUE(helper_processes(root_socket_).empty());
}

TEST_F(LocalRootPath, PendingAuthorizationLeavesEverythingElseServed) {
  polkit_->answer(Answer::kAuthSelf);
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  PolkitAgent agent(run_->user(), run_->process().pid(), run_->home() + "/agent.log");
  std::this_thread::sleep_for(500ms);  // the agent registers

  std::atomic<int> first{-2};
  std::thread starter([&] { first = root_connect(60s); });
  bool prompted = agent.wait_prompt();
  EXPECT_TRUE(prompted) << read_file(run_->home() + "/agent.log");
  if (!prompted) {
    // The thread ends once nothing is pending: a test that returned with it
    // still running would end the whole process, peers and all.
    agent.stop();
    starter.join();
    return;
  }

  std::vector<std::thread> others;
  std::vector<int> codes(40, -2);
  for (int i = 0; i < 40; i++) others.emplace_back([&, i] { codes[i] = root_connect(60s); });
  std::this_thread::sleep_for(1s);
  auto asked = std::chrono::steady_clock::now();
  int kept = -1;
  EXPECT_EQ(socks_connect(run_->proxy_path(), "localhost", echo.port(), 5s, &kept), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s) << "a loopback port waited for the authorization";
  if (kept >= 0) close(kept);
  EXPECT_EQ(first.load(), -2) << "the authorization is still pending";

  agent.stop();  // cancels the authorization
  starter.join();
  for (std::thread& t : others) t.join();
  int declined = first == 2 ? 1 : 0, failed = first == 1 ? 1 : 0;
  for (int code : codes) {
    declined += code == 2;
    failed += code == 1;
  }
  EXPECT_EQ(declined, 1);
  EXPECT_EQ(failed, 40);
  std::optional<BrowserMessage> failure = run_->receive();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->type, IPC_ROOT_APP_ERROR);
  EXPECT_EQ(failure->text1, kDeclined);
  EXPECT_FALSE(run_->receive(300ms)) << "reported once";
}

}  // namespace
}  // namespace ivrel::local_test
