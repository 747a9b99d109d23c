// Relay behaviour that takes real time: the connect time-out and idle
// spliced connections.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "foundation/loopback_relay.h"
#include "foundation/tests/relay_fixture.h"

using namespace ivrel::test;

namespace {

GSocketService *start_relay(MainLoopThread &loop, int target_port, guint16 *port) {
  GSocketService *service = nullptr;
  loop.run([&] { service = loopback_relay_new(nullptr, target_port, nullptr, port, nullptr); });
  return service;
}

TEST(LoopbackRelaySlowTest, IdleSplicedConnectionOutlivesTheConnectTimeout) {
  MainLoopThread loop;
  StreamServer server(StreamServer::kEcho);
  guint16 port = 0;
  GSocketService *relay = start_relay(loop, server.port(), &port);
  int fd = connect_tcp(port);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(round_trip(fd, "a", 1), "a");
  sleep(35);
  EXPECT_EQ(round_trip(fd, "still here", 10), "still here");
  close(fd);
  loop.run([&] { g_object_unref(relay); });
}

TEST(LoopbackRelaySlowTest, TargetThatNeverAcceptsClosesClientAfterAbout30s) {
  MainLoopThread loop;
  StreamServer server(StreamServer::kNeverAccept);
  guint16 port = 0;
  GSocketService *relay = start_relay(loop, server.port(), &port);
  int fd = connect_tcp(port);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(reads_eof(fd, 60000));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("closed after %.1f s\n", seconds);
  EXPECT_GT(seconds, 25);
  EXPECT_LT(seconds, 45);
  close(fd);
  loop.run([&] { g_object_unref(relay); });
}

}  // namespace
