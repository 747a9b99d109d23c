// The proxy's 10 s handshake limit in real time, and that a spliced
// connection is not bound by it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "local/tests/local_rig.h"
#include "tests/support/web_targets.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

// Reads until end of input or the time-out; how long it took, or -1 s
// when the connection stayed open.
std::chrono::milliseconds time_to_close(int fd, int timeout_s) {
  timeval tv{timeout_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  auto started = std::chrono::steady_clock::now();
  char buffer[64];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno == ECONNRESET))
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    if (n < 0) return -1000ms;
  }
}

TEST(LocalProxySlow, TheHandshakeHasTenSecondsButASpliceHasNoLimit) {
  LocalRun run;
  run.start();
  ASSERT_TRUE(run.expect_start()) << run.stderr_text();
  ByteServer echo({.mode = ByteServer::Mode::kEcho});

  int stalled = connect_unix(run.proxy_path());
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(write(stalled, "\x05\x01", 2), 2);  // the methods never follow

  int spliced = connect_unix(run.proxy_path());
  ASSERT_GE(spliced, 0);
  const unsigned char request[] = {
      5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, (unsigned char)(echo.port() >> 8), (unsigned char)echo.port()};
  ASSERT_EQ(write(spliced, request, sizeof request), (ssize_t)sizeof request);
  unsigned char answer[12];
  size_t got = 0;
  while (got < sizeof answer) {
    ssize_t n = read(spliced, answer + got, sizeof answer - got);
    ASSERT_GT(n, 0);
    got += (size_t)n;
  }
  ASSERT_EQ(answer[3], 0);

  std::chrono::milliseconds closed = time_to_close(stalled, 20);
  EXPECT_GT(closed, 9s);
  EXPECT_LT(closed, 13s);
  std::this_thread::sleep_for(2s);
  // Idle for 12 s, the spliced connection still carries bytes both ways.
  ASSERT_EQ(write(spliced, "ping", 4), 4);
  char echoed[4];
  got = 0;
  while (got < sizeof echoed) {
    ssize_t n = read(spliced, echoed + got, sizeof echoed - got);
    ASSERT_GT(n, 0);
    got += (size_t)n;
  }
  EXPECT_EQ(std::string(echoed, 4), "ping");
  close(stalled);
  close(spliced);
}

}  // namespace
}  // namespace ivrel::local_test
