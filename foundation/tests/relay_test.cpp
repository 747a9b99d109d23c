#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "foundation/loopback_relay.h"
#include "foundation/tests/relay_fixture.h"
#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

struct Relay {
  MainLoopThread &loop;
  GSocketService *service = nullptr;
  guint16 port = 0;
  Relay(MainLoopThread &l, const char *listen_path, guint16 target_port, const char *target_path,
        GError **error = nullptr)
      : loop(l) {
    loop.run([&] { service = loopback_relay_new(listen_path, target_port, target_path, &port, error); });
  }
  ~Relay() {
    if (service) loop.run([&] { g_object_unref(service); });
  }
};

TEST(LoopbackRelayTest, SplicesTcpAndUnixTargetsBothWays) {
  MainLoopThread loop;
  TempDir dir;
  StreamServer tcp_echo(StreamServer::kEcho);
  StreamServer unix_echo(StreamServer::kEcho, dir.file("target.sock"));

  // Unix listener to TCP target, as the session program's relay.
  Relay outside(loop, dir.file("proxy").c_str(), tcp_echo.port(), nullptr);
  ASSERT_NE(outside.service, nullptr);
  EXPECT_EQ(outside.port, 0);
  int a = connect_unix(dir.file("proxy"));
  ASSERT_GE(a, 0);
  std::string big(200000, 'x');
  EXPECT_EQ(round_trip(a, big, big.size()), big);
  close(a);

  // Loopback listener on a port the system picks, to a Unix target, as the browser's.
  Relay inside(loop, nullptr, 0, dir.file("target.sock").c_str());
  ASSERT_NE(inside.service, nullptr);
  ASSERT_GT(inside.port, 0);
  int b = connect_tcp(inside.port);
  ASSERT_GE(b, 0);
  EXPECT_EQ(round_trip(b, "ping", 4), "ping");
  close(b);
}

TEST(LoopbackRelayTest, HalfCloseStillGetsTheReply) {
  MainLoopThread loop;
  StreamServer server(StreamServer::kReplyAfterEof);
  Relay relay(loop, nullptr, server.port(), nullptr);
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  send(fd, "hello", 5, 0);
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(round_trip(fd, "", 100), "got 5: hello");
  close(fd);
}

TEST(LoopbackRelayTest, AtMost128ConnectionsInFlight) {
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  MainLoopThread loop;
  StreamServer server(StreamServer::kEcho);
  Relay relay(loop, nullptr, server.port(), nullptr);
  std::vector<int> held;
  for (int i = 0; i < 128; i++) {
    int fd = connect_tcp(relay.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(round_trip(fd, "a", 1), "a") << i;
    held.push_back(fd);
  }
  int extra = connect_tcp(relay.port);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(reads_eof(extra, 5000)) << "the 129th connection must be closed";
  close(extra);
  EXPECT_EQ(round_trip(held[5], "still", 5), "still");

  close(held[0]);
  held.erase(held.begin());
  // The slot frees once the relay has seen the close; retry for a while.
  bool worked = false;
  for (int attempt = 0; attempt < 50 && !worked; attempt++) {
    int fd = connect_tcp(relay.port);
    worked = fd >= 0 && round_trip(fd, "b", 1, 200) == "b";
    if (fd >= 0) close(fd);
  }
  EXPECT_TRUE(worked);
  for (int fd : held) close(fd);
}

TEST(LoopbackRelayTest, RefusedTargetClosesClientAndBusyPathFails) {
  MainLoopThread loop;
  TempDir dir;
  Relay relay(loop, nullptr, 0, dir.file("nobody-listens").c_str());
  int fd = connect_tcp(relay.port);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(reads_eof(fd, 5000));
  close(fd);

  write_file(dir.file("taken"), "");
  GError *error = nullptr;
  Relay busy(loop, dir.file("taken").c_str(), 80, nullptr, &error);
  EXPECT_EQ(busy.service, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_ADDRESS_IN_USE)) << (error ? error->message : "");
  g_clear_error(&error);
}

}  // namespace
