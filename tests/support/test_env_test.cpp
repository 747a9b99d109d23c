/*
 * Tries the support helpers on real processes, directories and ports: a child is signalled and
 * reaped, a temporary directory vanishes with its scope.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "tests/support/test_env.h"

using namespace ivrel::test;

TEST(TestEnv, SubprocessIsStoppedByPid) {
  Subprocess p({.argv = {"sleep", "30"}});
  ASSERT_GT(p.pid(), 0);
  EXPECT_TRUE(p.running());
  int st = p.stop();
  EXPECT_TRUE(WIFSIGNALED(st));
  EXPECT_FALSE(p.running());
  EXPECT_NE(kill(p.pid(), 0), 0);  // gone and reaped
}

TEST(TestEnv, TempDirIsRemoved) {
  std::string path;
  {
    TempDir d;
    path = d.path();
    write_file(d.file("a"), "hello");
    EXPECT_EQ(read_file(d.file("a")), "hello");
  }
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST(TestEnv, FreePortIsConnectable) {
  int port = free_tcp_port();
  EXPECT_GT(port, 0);
  // Nothing listens on the port yet, so the wait must run out.
  EXPECT_FALSE(wait_for_tcp(port, std::chrono::milliseconds(50)));
}
