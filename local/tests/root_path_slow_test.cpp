// The root helper's 30 s limit without a tab, in real time (see
// root_path_rig.h).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/ipc.h"
#include "local/tests/root_path_rig.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

TEST_F(LocalRootPath, AnUnusedRootHelperEndsAfterThirtySeconds) {
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  int kept = -1;
  ASSERT_EQ(root_connect(20s, &kept), 0);
  ASSERT_EQ(helper_processes(root_socket_).size(), 1u);
  // No tab names the path: the helper ends after 30 s and cuts the
  // connection it made, which stays open until then.
  timeval tv{45, 0};
  setsockopt(kept, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto started = std::chrono::steady_clock::now();
  char byte;
  EXPECT_EQ(read(kept, &byte, 1), 0);
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GT(waited, 27s);
  EXPECT_LT(waited, 35s);
  close(kept);
  EXPECT_TRUE(wait_no_helpers(root_socket_, 5s));
  EXPECT_FALSE(run_->receive(100ms)) << "an expiry is not a failure";
}

}  // namespace
}  // namespace ivrel::local_test
