// The socket service against sshd as the rig's test user: authorizations
// answered by the real helper from the user's and the system's lists, paths
// checked before any helper is asked, requests made before READY sent after
// it in order with one id count shared with watches, answers the helper must
// not give (with the service stand-in), presence reports of watches, and a
// helper that vanished from the server installed again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ssh/bridge/tests/socket_service_rig.h"
#include "ssh/core/tests/queue_helpers.h"

namespace {

using namespace ivrel::bridge_test;
using ivrel::core_test::wait_for;
namespace test = ivrel::test;

constexpr char kNotListed[] = "socket is not on a safe allowlist";
constexpr char kInvalidPath[] = "Invalid socket path.";
constexpr char kInvalidAnswer[] = "Invalid socket preparation response.";
constexpr char kInvalidFrame[] = "Invalid socket channel frame.";
constexpr char kClosing[] = "The SSH connection is closing.";

bool valid_utf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// The frames the stand-in read, as "TYPE ID" lines.
std::vector<std::string> frames_read(const ServiceRig& rig) {
  std::vector<std::string> frames;
  std::string log = rig.standin_log();
  for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = log.substr(start, end - start);
    frames.push_back(line.substr(0, line.rfind(' ')));
  }
  return frames;
}

size_t watch_count(ServiceRig& rig) {
  size_t count = 0;
  rig.with_service([&](SocketService* service) {
    for (SocketWatch* w = service ? service->watches : nullptr; w; w = w->next) ++count;
  });
  return count;
}

TEST(SocketService, AuthorizesFromTheHelpersLists) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user);
  auto mine = rig.user_socket("mine.sock");
  auto unlisted = rig.user_socket("unlisted.sock", false);
  auto system = rig.system_socket("system.sock");
  const std::string pipe = "\\\\.\\pipe\\app";

  std::vector<Outcome> answers = rig.authorize({mine->path(), system->path(), unlisted->path(), pipe});
  EXPECT_EQ(answers[0].kind, 0u) << answers[0].message;
  EXPECT_EQ(answers[1].kind, 0u) << answers[1].message;
  EXPECT_EQ(answers[2].kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(answers[2].code, SSH_LOCAL_SOCKET_SERVICE);
  EXPECT_EQ(answers[2].message, kNotListed);
  // A POSIX helper refuses pipe names; they tell nothing about the server.
  EXPECT_EQ(answers[3].kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(answers[3].message, "socket path must be absolute");
  EXPECT_FALSE(ssh_pool_remote_is_windows(rig.pool().get()));

  ServiceRig::Cached direct = rig.cached(mine->path());
  EXPECT_EQ(direct.count, 1u);
  EXPECT_FALSE(direct.pending);
  EXPECT_EQ(direct.answer, SOCKET_AUTHORIZATION_DIRECT);
  EXPECT_EQ(rig.cached(system->path()).answer, SOCKET_AUTHORIZATION_SUDO_BRIDGE);
  EXPECT_EQ(rig.cached(unlisted->path()).count, 0u) << "a refusal leaves the cache";
  EXPECT_EQ(rig.cached(pipe).count, 0u);

  // One helper serves them all; asking again is a second exchange with it.
  pid_t helper = rig.helper_pid();
  EXPECT_GT(helper, 0);
  EXPECT_EQ(rig.authorize(mine->path()).kind, 0u);
  EXPECT_EQ(rig.cached(mine->path()).count, 2u);
  EXPECT_EQ(rig.helper_pid(), helper);
  EXPECT_EQ(rig.pool().loader_calls(), 1);
}

// Unusable paths are refused before the call returns, and no service starts
// for them.
TEST(SocketService, PathsAreCheckedBeforeTheHelperIsAsked) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user);
  const std::string prefix = "\\\\.\\pipe\\";
  const std::vector<std::string> refused = {
      "",
      "run/x.sock",
      "/" + std::string(4096, 'a'),
      "/run/a\nb",
      "/run/a\rb",
      std::string("/run/a\0b", 8),
      prefix,
      prefix + std::string(102, 'x'),
      prefix + "Upper",
      prefix + "a b",
  };
  for (const std::string& path : refused) {
    SCOPED_TRACE(path.substr(0, 40));
    SocketServiceRequest request{};
    SocketAuthorizationWaiter waiter{};
    InstallPool::Calls calls;
    size_t i = calls.add();
    bool answered_inside = false;
    rig.run([&](SessionPool* pool) {
      socket_service_authorize(pool, path.data(), path.size(), &request, &waiter, InstallPool::Calls::check_callback,
                               calls.data(i));
      answered_inside = calls.outcomes()[i].done;
    });
    EXPECT_TRUE(answered_inside);
    EXPECT_EQ(calls.outcomes()[i].code, SSH_LOCAL_SOCKET_SERVICE);
    EXPECT_EQ(calls.outcomes()[i].message, kInvalidPath);
  }
  rig.with_service([](SocketService* service) { EXPECT_EQ(service, nullptr); });
  EXPECT_FALSE(ssh_pool_remote_is_windows(rig.pool().get()));
  // The longest absolute path and pipe name pass the check and reach the
  // helper, which has them on no list.
  for (const std::string& path : {"/" + std::string(4095, 'a'), prefix + std::string(101, 'x'), prefix + "a"}) {
    Outcome o = rig.authorize(path);
    EXPECT_NE(o.message, kInvalidPath);
    EXPECT_EQ(o.kind, SSH_ERROR_LOCAL);
  }
  EXPECT_FALSE(ssh_pool_remote_is_windows(rig.pool().get()));
  // Watches are checked the same way: on the caller's thread for length,
  // on the control queue for the rest.
  EXPECT_EQ(rig.watch("").message, "Invalid socket watch path.");
  EXPECT_EQ(rig.watch("relative.sock").message, "Invalid socket watch path.");
  EXPECT_EQ(rig.watch("/" + std::string(4096, 'w')).message, "Invalid socket watch path.");
}

TEST(SocketService, RequestsBeforeReadyGoOutInOrderWithSharedIds) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user, {.standin = true});
  InstallPool::Calls watches;
  std::vector<uint32_t> ids;
  std::vector<Outcome> answers;
  {
    // Everything below happens in one block on the control queue, long
    // before the helper can be READY; the watches are posted behind it,
    // the second replacing the first.
    InstallPool::Calls calls;
    std::deque<std::pair<SocketServiceRequest, SocketAuthorizationWaiter>> requests(3);
    const std::vector<std::string> paths = {"/s/a", "/s/b", "/s/c"};
    for (size_t i = 0; i < 3; ++i) calls.add();
    for (size_t i = 0; i < 2; ++i) watches.add();
    rig.pool().on_queue(calls, [&](SessionPool* pool) {
      for (size_t i = 0; i < 2; ++i)
        socket_service_authorize(pool, paths[i].data(), paths[i].size(), &requests[i].first, &requests[i].second,
                                 InstallPool::Calls::check_callback, calls.data(i));
      socket_service_watch(pool, "/s/w", 4, InstallPool::Calls::check_callback, watches.data(0));
      socket_service_watch(pool, "/s/w", 4, InstallPool::Calls::check_callback, watches.data(1));
      socket_service_authorize(pool, paths[2].data(), paths[2].size(), &requests[2].first, &requests[2].second,
                               InstallPool::Calls::check_callback, calls.data(2));
    });
    for (auto& [request, waiter] : requests) ids.push_back(request.id);
    answers = calls.outcomes();
    EXPECT_EQ(calls.order(), (std::vector<size_t>{0, 1, 2}));
  }
  for (const Outcome& o : answers) EXPECT_EQ(o.kind, 0u) << o.message;
  EXPECT_EQ(ids, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_TRUE(watches.wait());
  EXPECT_EQ(watches.outcomes()[0].message, kClosing) << "the replaced watch";
  EXPECT_EQ(watches.outcomes()[1].kind, 0u) << watches.outcomes()[1].message;
  // Ids 4 and 5 went to the watches; only the second was sent.
  EXPECT_EQ(frames_read(rig), (std::vector<std::string>{"11 1", "11 2", "11 3", "13 5"}));
  ASSERT_TRUE(rig.wait_report("/s/w", true, 0));

  // Past 0xFFFFFFFF the count starts at 1 again, passing over the ids that
  // live requests and watches hold.
  rig.with_service([](SocketService* service) { service->last_id = UINT32_MAX - 1; });
  std::vector<uint32_t> wrapped;
  rig.authorize({"/s/d", "/s/e"}, &wrapped);
  rig.with_service([](SocketService* service) { service->last_id = 4; });
  rig.authorize({"/s/f"}, &wrapped);
  EXPECT_EQ(wrapped, (std::vector<uint32_t>{UINT32_MAX, 1, 6}));
  EXPECT_EQ(rig.cached("/s/f").answer, SOCKET_AUTHORIZATION_DIRECT);
}

// What the helper answers goes through the frame rules and the server-text
// rules before it reaches a caller.
TEST(SocketService, HelperAnswersAreChecked) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user, {.standin = true});
  Outcome state2 = rig.authorize("/s/state2");
  EXPECT_EQ(state2.kind, 0u) << state2.message;
  EXPECT_EQ(rig.cached("/s/state2").answer, SOCKET_AUTHORIZATION_SUDO_BRIDGE);
  // A watch's state 2 (the helper may not look) is no presence report.
  ASSERT_EQ(rig.watch("/s/state2").kind, 0u);
  ASSERT_TRUE(rig.wait_report("/s/state2", true, 0));
  EXPECT_EQ(rig.reports().size(), 1u);
  Outcome unknown = rig.authorize("/s/unknown");
  EXPECT_EQ(unknown.kind, 0u) << "an answer for no request is ignored";
  EXPECT_EQ(rig.cached("/s/unknown").answer, SOCKET_AUTHORIZATION_PLAIN_BRIDGE);

  // 1 MiB of NUL and invalid bytes: the error holds valid UTF-8 without NUL,
  // the last 4 KiB of it.
  Outcome big = rig.authorize("/s/big");
  EXPECT_EQ(big.kind, SSH_ERROR_LOCAL);
  EXPECT_EQ(big.code, SSH_LOCAL_SOCKET_SERVICE);
  EXPECT_TRUE(valid_utf8(big.message));
  EXPECT_EQ(big.message.find('\0'), std::string::npos);
  EXPECT_LE(big.message.size(), 3 * 4096u);
  EXPECT_TRUE(big.message.size() > 5 && big.message.substr(big.message.size() - 5) == " tail") << big.message.size();
  EXPECT_EQ(rig.cached("/s/big").count, 0u);
  EXPECT_EQ(rig.authorize("/s/empty").message, kInvalidAnswer);
  EXPECT_EQ(rig.cached("/s/empty").count, 0u);
  pid_t first = rig.helper_pid();

  // Frames outside the rules end the connection; its requests fail with its
  // text, and the next request starts a new one.
  for (const char* path : {"/s/two-bytes", "/s/state3"}) {
    SCOPED_TRACE(path);
    Outcome o = rig.authorize(path);
    EXPECT_EQ(o.message, kInvalidFrame);
    EXPECT_EQ(rig.cached(path).count, 0u);
    EXPECT_EQ(rig.authorize("/s/after").kind, 0u);
  }
  EXPECT_NE(rig.helper_pid(), first);
}

TEST(SocketService, WatchesReportPresence) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user);
  auto socket = rig.user_socket("watched.sock");
  socket->remove();
  const std::string path = socket->path();

  Outcome o = rig.watch(path);
  ASSERT_EQ(o.kind, 0u) << o.message;
  ASSERT_TRUE(rig.wait_report(path, false, 0)) << "the first report says missing";
  size_t from = rig.reports().size();
  auto made = std::chrono::steady_clock::now();
  socket->bind();
  ASSERT_TRUE(rig.wait_report(path, true, from, 3s));
  // The helper looks once a second.
  EXPECT_LT(rig.reports().back().at - made, 2000ms);

  // Gone and back within 3 s: never reported.
  from = rig.reports().size();
  socket->remove();
  std::this_thread::sleep_for(1500ms);
  socket->bind();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(rig.reports().size(), from);

  auto gone = std::chrono::steady_clock::now();
  socket->remove();
  ASSERT_TRUE(rig.wait_report(path, false, from, 8s));
  auto after = rig.reports().back().at - gone;
  EXPECT_GE(after, 2900ms);
  EXPECT_LE(after, 8000ms);

  // An unlisted path: the helper's text, and no watch stays.
  auto unlisted = rig.user_socket("unlisted.sock", false);
  EXPECT_EQ(rig.watch(unlisted->path()).message, kNotListed);
  EXPECT_EQ(watch_count(rig), 1u);

  // After unwatch nothing more is heard.
  EXPECT_EQ(rig.unwatch(path).kind, 0u);
  EXPECT_EQ(rig.unwatch(path).kind, 0u) << "a path not watched";
  EXPECT_EQ(watch_count(rig), 0u);
  from = rig.reports().size();
  socket->bind();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(rig.reports().size(), from);
}

// The installed helper removed from the server and its process killed: the
// restart finds it missing, installs it again once, and registers the watch
// again.
TEST(SocketService, VanishedHelperIsInstalledAgain) {
  NEED_INSTALL_USER(user, "ivreltest");
  ServiceRig rig(*user);
  auto socket = rig.user_socket("app.sock");
  ASSERT_EQ(rig.watch(socket->path()).kind, 0u);
  ASSERT_TRUE(rig.wait_report(socket->path(), true, 0));
  pid_t helper = rig.helper_pid();
  ASSERT_GT(helper, 0);
  std::string installed;
  rig.run([&](SessionPool* pool) { installed.assign(pool->install.user_path, pool->install.user_path_length); });
  ASSERT_EQ(::unlink(installed.c_str()), 0) << installed;
  size_t from = rig.reports().size();
  kill(helper, SIGKILL);

  ASSERT_TRUE(rig.wait_report(socket->path(), true, from, 20s));
  EXPECT_EQ(rig.pool().loader_calls(), 2);
  EXPECT_EQ(access(installed.c_str(), X_OK), 0) << "installed in its place again";
  EXPECT_EQ(rig.authorize(socket->path()).kind, 0u);
}

}  // namespace
