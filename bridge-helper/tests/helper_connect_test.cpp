// The helper's connect, in-process: as root, the socket it connects to is the
// object it checked, also when a link is swapped in for the allowlisted path
// between the check and the connect (a test hook runs in that window); no
// path is connected to unchecked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "bridge-helper/helper.h"
#include "tests/support/test_env.h"

namespace {

int listen_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  EXPECT_EQ(listen(fd, 4), 0);
  return fd;
}

// Whether a connection waits on the listener (taken and closed).
bool accepts(int listener) {
  int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

std::string g_allowed, g_secret;

// What a user who can write the directory does in the window: the checked
// socket moves aside and a link to a socket that is not on the list takes
// its name.
void swap_in_link(const char*) {
  ASSERT_EQ(rename(g_allowed.c_str(), (g_allowed + ".old").c_str()), 0);
  ASSERT_EQ(symlink(g_secret.c_str(), g_allowed.c_str()), 0);
}

TEST(HelperConnect, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  if (!ivrel::test::running_as_root()) GTEST_SKIP() << "the helper's system scope needs root";
  ivrel::test::TempDir dir("ivrel-helper-connect-");
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);  // writable by any user
  ivrel::test::TempDir other("ivrel-helper-secret-");
  g_allowed = dir.file("app.sock");
  g_secret = other.file("secret.sock");
  int allowed = listen_unix(g_allowed);
  int secret = listen_unix(g_secret);
  std::string list = dir.file("system.allow");
  ivrel::test::write_file(list, g_allowed + "\n", 0644);
  HelperExtraList extra{list.data(), HELPER_SCOPE_SYSTEM};
  helper_lists = HelperLists{&extra, 1};
  char message[HELPER_MESSAGE_SIZE] = "";

  int fd = helper_connect_socket(g_allowed.c_str(), message);
  ASSERT_GE(fd, 0) << message;
  close(fd);
  EXPECT_TRUE(accepts(allowed));

  helper_test_after_socket_check = swap_in_link;
  fd = helper_connect_socket(g_allowed.c_str(), message);
  helper_test_after_socket_check = nullptr;
  ASSERT_GE(fd, 0) << message;
  close(fd);
  EXPECT_TRUE(accepts(allowed));  // the socket checked, under its new name
  EXPECT_FALSE(accepts(secret));

  // The link, there before the check, is not a socket at all.
  EXPECT_EQ(helper_connect_socket(g_allowed.c_str(), message), -1);
  EXPECT_STREQ(message, "target is not a Unix socket");
  EXPECT_FALSE(accepts(secret));
  helper_lists = HelperLists{};
  close(allowed);
  close(secret);
}

// Paths under /launchd/ (a macOS helper's) get the same checks as any other:
// nothing is connected to before the path has been looked at.
TEST(HelperConnect, LaunchdPathsAreCheckedLikeAnyOther) {
  char message[HELPER_MESSAGE_SIZE] = "";
  EXPECT_EQ(helper_connect_socket("/launchd/ivrel-test.sock", message), -1);
  EXPECT_STREQ(message, "lstat failed: No such file or directory");
}

}  // namespace
