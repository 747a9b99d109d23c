// The root helpers in process as root, with a stand-in for pkexec that runs
// the real helper without asking anyone (or never answers), against
// root-owned sockets that the test listens on and lists in a private /etc.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "local/root_helpers.h"
#include "local/tests/root_path_rig.h"
#include "tests/support/private_etc.h"
#include "tests/support/test_env.h"

namespace {

using namespace ivrel::test;
using ivrel::local_test::helper_processes;
using namespace std::chrono_literals;

// Drives a RootHelperManager against live listening sockets, with shell scripts in the place of
// pkexec, and judges it from outside: by the text that connect() returns, the scripts' log of
// starts and the helper processes in /proc. A process test first calls sockets(), which binds the
// paths and lists them, then creates a manager, connects, and frees the manager at the end. Expiry
// is tested by handing in times, so nothing waits for 30 seconds. The tab rules need neither root
// nor a process and run without the fixture.
int listen_at(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  // Nothing here calls accept: the kernel completes a connect while the backlog of 64 has room,
  // which is plenty for the connections a test makes to one path.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 64) != 0) return -1;
  // Linux asks for write permission on the socket file to connect, so mode 0600 leaves the socket
  // to its owner, root.
  chmod(path.c_str(), 0600);
  return fd;
}

class RootHelperProcesses : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root";
    std::string why;
    etc_ = PrivateEtc::enter({}, &why);
    if (!etc_) GTEST_SKIP() << why;
    chmod(dir_.path().c_str(), 0755);
    mkdir("/etc/ivrelssh", 0755);
    // Runs the helper without elevation (the test is root already); logs
    // every start.
    standin_ = dir_.file("pkexec-standin");
    // shift drops the first argument, --disable-internal-agent, and exec turns the shell into the
    // helper with the rest, so the process that was started becomes the helper itself.
    write_file(standin_, "#!/bin/sh\necho \"$*\" >> '" + dir_.file("pkexec.log") + "'\nshift\nexec \"$@\"\n", 0755);
    silent_ = dir_.file("pkexec-standin-silent");
    // Logs its start and then stays silent, which keeps the authorization pending. After exec its
    // command line is just sleep 600, so helper_processes does not count it.
    write_file(silent_, "#!/bin/sh\necho \"$*\" >> '" + dir_.file("pkexec.log") + "'\nexec sleep 600\n", 0755);
  }
  void TearDown() override {
    for (int fd : listeners_) close(fd);
  }
  // n root-owned listening sockets, all on the system list.
  std::vector<std::string> sockets(int n) {
    // Call it once per test: the names start at app0 again, and bind fails on a path that already
    // exists.
    std::vector<std::string> paths;
    std::string list;
    for (int i = 0; i < n; i++) {
      std::string path = dir_.file("app" + std::to_string(i) + ".sock");
      int fd = listen_at(path);
      EXPECT_GE(fd, 0);
      listeners_.push_back(fd);
      paths.push_back(path);
      list += path + "\n";
    }
    write_file("/etc/ivrelssh/http-unix.allow", list, 0644);
    return paths;
  }
  // Root runs the helper only from a path no other user can change.
  std::string helper() const { return root_only_bin_dir({"ivrel-socket-bridge"}) + "/ivrel-socket-bridge"; }

  std::unique_ptr<PrivateEtc> etc_;
  TempDir dir_{"ivrel-root-helpers-"};
  std::string standin_, silent_;
  std::vector<int> listeners_;
};

// Connects through the manager; "ok" or the error's code and text.
std::string connect(RootHelperManager* manager, const std::string& path, GSocketConnection** kept = nullptr,
                    GCancellable** cancellable_out = nullptr) {
  GError* error = nullptr;
  GCancellable* cancellable = nullptr;
  // Success gives this function a reference to both the connection and the cancellable, and each
  // must be handed on or dropped below.
  GSocketConnection* connection = local_root_connect(manager, path.c_str(), &cancellable, &error);
  if (connection == nullptr) {
    std::string text = std::to_string(error->code) + " " + error->message;
    g_error_free(error);
    return text;
  }
  if (kept != nullptr)
    *kept = connection;
  else
    g_object_unref(connection);
  if (cancellable_out != nullptr)
    *cancellable_out = cancellable;
  else
    g_object_unref(cancellable);
  return "ok";
}

TEST_F(RootHelperProcesses, OneHelperPerPathAndAtMost32) {
  std::vector<std::string> paths = sockets(33);
  RootHelperManager* manager = local_root_helpers_new(standin_.c_str(), helper().c_str());
  for (int i = 0; i < 32; i++) ASSERT_EQ(connect(manager, paths[i]), "ok") << i;
  // With 32 helpers running, a path that has one already is still served, so 33 connects leave 32
  // starts in the log.
  EXPECT_EQ(connect(manager, paths[0]), "ok");
  EXPECT_EQ(count_of(read_file(dir_.file("pkexec.log")), "fd-bridge"), 32u) << "one helper per path";
  EXPECT_EQ(connect(manager, paths[32]), std::to_string(G_IO_ERROR_BUSY) + " Too many root app connections.");
  // The match is on the full path, so /app0.sock does not also find the helper of /app10.sock.
  EXPECT_EQ(helper_processes(paths[0]).size(), 1u);
  local_root_helpers_free(manager);
  for (const std::string& path : {paths[0], paths[31]})
    EXPECT_TRUE(wait_pids_gone(helper_processes(path)).empty()) << path;
  for (int i = 0; i < 50 && !helper_processes(dir_.path()).empty(); i++) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(helper_processes(dir_.path()).empty()) << "helpers outlived the manager";
}

TEST_F(RootHelperProcesses, UnusedHelpersExpireAndCutTheirConnections) {
  std::vector<std::string> paths = sockets(2);
  RootHelperManager* manager = local_root_helpers_new(standin_.c_str(), helper().c_str());
  ASSERT_TRUE(local_root_helpers_set_tab(manager, 1, paths[1].c_str(), ""));
  GSocketConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  // The helper is marked at some moment between before and after, in microseconds. So before +
  // 29999999 is surely short of 30 seconds for it, and after + 30000000 surely reaches them,
  // however long the connects took.
  gint64 before = g_get_monotonic_time();
  ASSERT_EQ(connect(manager, paths[0], &connection, &cancellable), "ok");
  ASSERT_EQ(connect(manager, paths[1]), "ok");
  gint64 after = g_get_monotonic_time();
  // An unused helper is marked when it is made.
  local_root_helpers_expire(manager, before + 29999999);
  EXPECT_EQ(local_root_helpers_count(manager), 2u);
  EXPECT_FALSE(g_cancellable_is_cancelled(cancellable));
  local_root_helpers_expire(manager, after + 30000000);
  EXPECT_EQ(local_root_helpers_count(manager), 1u) << "the path a tab uses stays";
  EXPECT_TRUE(g_cancellable_is_cancelled(cancellable));
  EXPECT_TRUE(wait_pids_gone(helper_processes(paths[0])).empty());
  EXPECT_EQ(helper_processes(paths[1]).size(), 1u);
  // Taken before the tab lets go of the path, so the helper's unused time starts no earlier than
  // this, and one microsecond under 30 seconds must leave it running.
  gint64 forgotten = g_get_monotonic_time();
  ASSERT_TRUE(local_root_helpers_set_tab(manager, 1, "", ""));
  local_root_helpers_expire(manager, forgotten + 29999999);
  EXPECT_EQ(local_root_helpers_count(manager), 1u);
  local_root_helpers_expire(manager, g_get_monotonic_time() + 30000000);
  EXPECT_EQ(local_root_helpers_count(manager), 0u);
  g_object_unref(connection);
  g_object_unref(cancellable);
  local_root_helpers_free(manager);
}

TEST_F(RootHelperProcesses, PendingAuthorizationHoldsOnlyAFewThreads) {
  std::vector<std::string> paths = sockets(3);
  RootHelperManager* manager = local_root_helpers_new(silent_.c_str(), helper().c_str());
  std::vector<std::thread> waiting;
  std::atomic<int> ended{0};
  // The thread gets its own copy of path but refers to manager and ended, so the threads must be
  // joined before the test returns.
  auto wait_on = [&](const std::string& path) {
    waiting.emplace_back([&, path] {
      EXPECT_EQ(connect(manager, path).substr(0, 3), std::to_string(G_IO_ERROR_CANCELLED) + " ");
      ended++;
    });
  };
  for (int i = 0; i < 4; i++) wait_on(paths[0]);
  for (int i = 0; i < 200 && count_of(read_file(dir_.file("pkexec.log")), "fd-bridge") < 1; i++)
    std::this_thread::sleep_for(10ms);
  // The log shows only that the helper was started; this pause lets the other three callers join
  // the wait before a fifth tries.
  std::this_thread::sleep_for(300ms);
  const std::string pending =
      std::to_string(G_IO_ERROR_WOULD_BLOCK) + " Administrator authorization for this root app is still pending.";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(connect(manager, paths[0]), pending) << "a fifth waiter for one helper";
  for (int i = 0; i < 4; i++) wait_on(paths[1]);
  std::this_thread::sleep_for(300ms);
  // Four wait on paths[0] and four on paths[1], so this path is refused although nobody waits for
  // it. The log then still shows two starts.
  EXPECT_EQ(connect(manager, paths[2]), pending) << "a ninth waiter in all";
  EXPECT_EQ(connect(manager, paths[1]), pending);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(ended.load(), 0);
  EXPECT_EQ(count_of(read_file(dir_.file("pkexec.log")), "fd-bridge"), 2u);
  // Closing wakes the eight waiters but leaves the manager in place, since they are still inside
  // calls on it; it is freed only after the joins.
  local_root_helpers_close(manager);
  for (std::thread& t : waiting) t.join();
  EXPECT_EQ(ended.load(), 8);
  local_root_helpers_free(manager);
}

TEST_F(RootHelperProcesses, AUserReplaceableHelperIsNeverElevated) {
  std::optional<TestUser> user = test_user();
  if (!user) GTEST_SKIP() << "needs the test user";
  std::vector<std::string> paths = sockets(1);
  TempDir user_dir{"ivrel-user-bin-"};
  chmod(user_dir.path().c_str(), 0755);
  ASSERT_EQ(run_command({"cp", helper(), user_dir.file("ivrel-socket-bridge")}), 0);
  ASSERT_EQ(run_command({"ln", "-s", user_dir.file("ivrel-socket-bridge"), dir_.file("link-to-helper")}), 0);
  struct Row {
    std::string program;
    std::function<void()> prepare;
    std::string resolved;
  };
  const std::string file = user_dir.file("ivrel-socket-bridge");
  const Row rows[] = {
      {file, [&] { chown(file.c_str(), user->uid, user->gid); }, file},
      {file, [&] { chown(file.c_str(), 0, 0), chmod(file.c_str(), 0775); }, file},
      {file, [&] { chmod(file.c_str(), 0755), chown(user_dir.path().c_str(), user->uid, user->gid); }, file},
      {dir_.file("link-to-helper"), [] {}, file},
  };
  // The rows build on each other: the first gives the file to the user, the second returns it to
  // root but group-writable, the third repairs the file and gives away its folder. The last
  // changes nothing, so the link is refused for that same folder, and the message names the link's
  // target.
  for (const Row& row : rows) {
    row.prepare();
    RootHelperManager* manager = local_root_helpers_new(standin_.c_str(), row.program.c_str());
    EXPECT_EQ(connect(manager, paths[0]), std::to_string(G_IO_ERROR_PERMISSION_DENIED) +
                                              " This PC will not ask to run " + row.resolved +
                                              " as root: it or a folder above it can be changed by a user other "
                                              "than root.");
    local_root_helpers_free(manager);
  }
  EXPECT_EQ(read_file(dir_.file("pkexec.log")), "") << "pkexec was started";
  // The program's own copy, reached through a link, is what pkexec gets.
  ASSERT_EQ(run_command({"ln", "-s", helper(), dir_.file("link-to-build")}), 0);
  RootHelperManager* manager = local_root_helpers_new(standin_.c_str(), dir_.file("link-to-build").c_str());
  EXPECT_EQ(connect(manager, paths[0]), "ok");
  char* real = realpath(helper().c_str(), nullptr);
  EXPECT_EQ(read_file(dir_.file("pkexec.log")),
            std::string("--disable-internal-agent ") + real + " fd-bridge --socket " + paths[0] + "\n");
  free(real);
  local_root_helpers_free(manager);
}

TEST(RootHelperTabs, TabUpdatesFollowTheRules) {
  RootHelperManager* manager = local_root_helpers_new("/nonexistent/pkexec", "/nonexistent/helper");
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 0, "/a", ""));
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 1, "a", ""));
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 1, "", "\\\\.\\pipe\\x"));
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 1, "/a\r", ""));
  // The slash makes this 4097 bytes, one too many; the next line's 4096 is accepted and takes up
  // the first tab.
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 1, ("/" + std::string(4096, 'a')).c_str(), ""));
  EXPECT_TRUE(local_root_helpers_set_tab(manager, 1, ("/" + std::string(4095, 'a')).c_str(), ""));
  // Tab 1 is already held, so tabs 2 to 4096 fill the table to 4096 entries. Tab 4097 then fits
  // only once another is forgotten, by passing two empty paths.
  for (guint32 tab = 2; tab <= 4096; tab++) ASSERT_TRUE(local_root_helpers_set_tab(manager, tab, "/a", "/b"));
  EXPECT_FALSE(local_root_helpers_set_tab(manager, 4097, "/a", "")) << "a 4097th tab";
  EXPECT_TRUE(local_root_helpers_set_tab(manager, 4096, "", "")) << "forgetting one";
  EXPECT_TRUE(local_root_helpers_set_tab(manager, 4097, "/a", ""));
  local_root_helpers_free(manager);
}

}  // namespace
