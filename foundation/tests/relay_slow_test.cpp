// Relay behaviour that takes real time: the connect time-out and idle
// spliced connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "foundation/tests/relay_fixture.h"
#include "tests/support/web_targets.h"

using namespace ivrel::test;

namespace {

// The 35 s pause is longer than the connect time-out of about 30 s. The first echo proves that the
// target was reached before the pause, so a time-out still armed after connecting would break the
// second one.
TEST(LoopbackRelaySlowTest, IdleSplicedConnectionOutlivesTheConnectTimeout) {
  MainLoopThread loop;
  ByteServer server({.mode = ByteServer::Mode::kEcho});
  TestRelay relay(loop, nullptr, server.port(), nullptr);
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(round_trip(fd, "a", 1), "a");
  sleep(35);
  EXPECT_EQ(round_trip(fd, "still here", 10), "still here");
  close(fd);
}

// The client's own connect succeeds because it ends at the relay; the hanging part is the relay's
// connect to the target. reads_eof may wait 60 s, so a late close is measured and fails the 45 s
// bound.
TEST(LoopbackRelaySlowTest, TargetThatNeverAcceptsClosesClientAfterAbout30s) {
  MainLoopThread loop;
  ByteServer server({.mode = ByteServer::Mode::kHangConnect});
  TestRelay relay(loop, nullptr, server.port(), nullptr);
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reads_eof(fd, 60000));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("closed after %.1f s\n", seconds);
  EXPECT_GT(seconds, 25);
  EXPECT_LT(seconds, 45);
  close(fd);
}

}  // namespace
