/*
 * Drives loopback relays from the client side and checks what reaches the target and what comes
 * back. The tests cover TCP and Unix sockets on either side, half-close, the connection limit, a
 * full accept queue, failures, and stopping with a connection still open. The relay runs on the
 * MainLoopThread while the test thread blocks on its sockets, and the echoes show when a
 * connection has got all the way through. Since a relay accepts before its target has answered, a
 * refusal appears to the client as end of stream, not as a failed connect.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/loopback_relay.h"
#include "foundation/tests/relay_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

using namespace ivrel::test;

namespace {

using Mode = ByteServer::Mode;

TEST(LoopbackRelayTest, SplicesTcpAndUnixTargetsBothWays) {
  MainLoopThread loop;
  TempDir dir;
  ByteServer tcp_echo({.mode = Mode::kEcho});
  ByteServer unix_echo({.mode = Mode::kEcho, .unix_path = dir.file("target.sock")});

  // Unix listener to TCP target, as the session program's relay.
  TestRelay outside(loop, dir.file("proxy").c_str(), tcp_echo.port(), nullptr);
  ASSERT_NE(outside.service, nullptr);
  // A Unix listener has no port, so the field keeps its 0.
  EXPECT_EQ(outside.port, 0);
  int a = connect_unix(dir.file("proxy"));
  ASSERT_GE(a, 0);
  // 200000 bytes do not fit in one read, so the relay has to carry on over many and keep them in
  // order.
  std::string big = pattern_bytes(0, 200000);
  EXPECT_EQ(round_trip(a, big, big.size()), big);
  close(a);
  // The client's close has to travel through the relay first; after that the target's record of
  // the bytes is complete.
  ASSERT_TRUE(tcp_echo.wait_closed(0));
  EXPECT_EQ(tcp_echo.received(0), big);

  // Loopback listener on a port the system picks, to a Unix target, as the browser's.
  TestRelay inside(loop, nullptr, 0, dir.file("target.sock").c_str());
  ASSERT_NE(inside.service, nullptr);
  ASSERT_GT(inside.port, 0);
  int b = connect_tcp(inside.port);
  ASSERT_GE(b, 0);
  EXPECT_EQ(round_trip(b, "ping", 4), "ping");
  close(b);
}

TEST(LoopbackRelayTest, HalfCloseStillGetsTheReply) {
  MainLoopThread loop;
  ByteServer server({.mode = Mode::kEchoAtEof});
  TestRelay relay(loop, nullptr, server.port(), nullptr);
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  send(fd, "hello", 5, 0);
  // Ends the sending direction alone; the reply can still arrive on the same socket.
  shutdown(fd, SHUT_WR);
  // The target answers only once it has seen the end of the request.
  EXPECT_EQ(round_trip(fd, "", 100), "hello");
  // The 100 bytes asked for above never come, so round_trip stops at a close or a time-out. This
  // check tells the two apart.
  EXPECT_TRUE(reads_eof(fd, 5000));
  close(fd);
}

// The descriptor limit is raised first: each connection takes the client's socket and the relay's
// two in this process, at least 384 for 128 of them.
TEST(LoopbackRelayTest, AtMost128ConnectionsInFlight) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  MainLoopThread loop;
  ByteServer server({.mode = Mode::kEcho});
  TestRelay relay(loop, nullptr, server.port(), nullptr);
  std::vector<int> held;
  for (int i = 0; i < 128; i++) {
    int fd = connect_tcp(relay.port);
    ASSERT_GE(fd, 0);
    // Waiting for the echo makes sure this connection is established through to the target before
    // the next one is opened.
    ASSERT_EQ(round_trip(fd, "a", 1), "a") << i;
    held.push_back(fd);
  }
  int extra = connect_tcp(relay.port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(reads_eof(extra, 5000)) << "the 129th connection must be closed";
  close(extra);
  EXPECT_EQ(server.connection_count(), 128u) << "the 129th must not reach the target";
  // Turning away the extra client must not disturb the connections already held.
  EXPECT_EQ(round_trip(held[5], "still", 5), "still");

  close(held[0]);
  // Removed from the list so that the final loop does not close the same number again.
  held.erase(held.begin());
  // The slot frees once the relay has seen the close; retry for a while
  // (by the clock: a refused attempt ends at once).
  bool worked = false;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!worked && std::chrono::steady_clock::now() < give_up) {
    int fd = connect_tcp(relay.port);
    // A connection over the limit still connects, so the echo alone proves that a slot was free.
    worked = fd >= 0 && round_trip(fd, "b", 1, 200) == "b";
    if (fd >= 0) close(fd);
    if (!worked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(worked);
  for (int fd : held) close(fd);
}

// A Unix target refuses connects at once while its accept queue is full (a
// page opening many connections to the session's proxy at once); the relay
// must wait for room rather than drop them.
TEST(LoopbackRelayTest, BurstBeyondTheTargetsBacklogAllGetsThrough) {
  // Far more clients than the target's backlog of 1, so the queue is sure to overflow while the
  // target sleeps.
  constexpr int kClients = 40;
  MainLoopThread loop;
  TempDir dir;
  int listener = listen_unix(dir.file("slow.sock"), 1);
  std::thread target([listener] {
    // Accepts only after the burst has filled the queue, then echoes 4 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<int> accepted;
    // The deadline and the 100 ms poll below keep this thread from blocking forever in accept when
    // connections are missing, so that the join at the end returns.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (accepted.size() < kClients && std::chrono::steady_clock::now() < give_up) {
      pollfd p{listener, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      accepted.push_back(fd);
      char id[4];
      pollfd r{fd, POLLIN, 0};
      if (poll(&r, 1, 5000) == 1 && recv(fd, id, sizeof id, MSG_WAITALL) == sizeof id) send(fd, id, sizeof id, 0);
    }
    for (int fd : accepted) close(fd);
  });

  TestRelay relay(loop, nullptr, 0, dir.file("slow.sock").c_str());
  ASSERT_GT(relay.port, 0);
  std::vector<int> clients;
  for (int i = 0; i < kClients; i++) {
    int fd = connect_tcp(relay.port);
    ASSERT_GE(fd, 0) << i;
    char id[5];
    // Each client sends its own number, for example 7 as "0007"; the fifth byte holds the NUL.
    snprintf(id, sizeof id, "%04d", i);
    send(fd, id, 4, 0);
    clients.push_back(fd);
  }
  // All clients have sent before the first reply is read. Comparing each reply with the client's
  // own number also catches replies handed to the wrong client.
  int delivered = 0;
  for (int i = 0; i < kClients; i++) {
    char id[5];
    snprintf(id, sizeof id, "%04d", i);
    delivered += round_trip(clients[i], "", 4, 10000) == id;
  }
  EXPECT_EQ(delivered, kClients);
  for (int fd : clients) close(fd);
  // The thread still polls the listener, so it must end before the descriptor is closed.
  target.join();
  close(listener);
}

TEST(LoopbackRelayTest, RefusedTargetClosesClientAndBusyPathFails) {
  MainLoopThread loop;
  TempDir dir;
  // The relay starts without a listening target; the failure shows up when a client connects.
  TestRelay relay(loop, nullptr, 0, dir.file("nobody-listens").c_str());
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(reads_eof(fd, 5000));
  close(fd);

  // Binding a Unix socket fails with "address in use" when any file has that name, even a plain
  // empty one.
  write_file(dir.file("taken"), "");
  GError* error = nullptr;
  TestRelay busy(loop, dir.file("taken").c_str(), 80, nullptr, &error);
  EXPECT_EQ(busy.service, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) << (error ? error->message : "");
  g_clear_error(&error);
}

TEST(LoopbackRelayTest, StoppedRelayListensNoMoreButSplicesRunOn) {
  MainLoopThread loop;
  TempDir dir;
  ByteServer echo({.mode = Mode::kEcho});
  TestRelay tcp(loop, nullptr, echo.port(), nullptr);
  TestRelay unix_relay(loop, dir.file("proxy").c_str(), echo.port(), nullptr);
  int spliced = connect_tcp(tcp.port);
  ASSERT_GE(spliced, 0);
  ASSERT_EQ(round_trip(spliced, "a", 1), "a");

  int port = tcp.port;
  // True here although a client is still connected, so an open splice must not keep the service
  // alive.
  EXPECT_TRUE(tcp.stop()) << "the service must go once stopped";
  EXPECT_TRUE(unix_relay.stop());
  int late = connect_tcp(port);
  EXPECT_LT(late, 0) << "the port must no longer accept";
  if (late >= 0) close(late);
  // Whether the socket file is gone or merely has no listener, the connect fails.
  int late_unix = connect_unix(dir.file("proxy"));
  EXPECT_LT(late_unix, 0) << "the socket must no longer accept";
  if (late_unix >= 0) close(late_unix);

  EXPECT_EQ(round_trip(spliced, "still here", 10), "still here");
  close(spliced);
  // Closing the client must still reach the target after the service itself has gone.
  EXPECT_TRUE(echo.wait_closed(0));
}

}  // namespace
