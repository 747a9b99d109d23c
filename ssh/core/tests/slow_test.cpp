// The two time limits that take real time: a server that never answers the
// handshake (60 s) and a connect whose SYNs are dropped (10 s).
#include <gtest/gtest.h>

#include <chrono>

#include "ssh/core/handshake.h"
#include "ssh/core/socket_engine.h"
#include "ssh/core/tcp_connect.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/reactor_harness.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "ssh/transport/errors.h"
#include "tests/support/web_targets.h"

namespace {

using ivrel::core_test::connect_loopback;
using ivrel::core_test::ReactorHarness;
using ivrel::test::ByteServer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Measures two time limits on the real clock, each against a local ByteServer that leaves the
// client waiting. The handshake test drives a reactor through ReactorHarness, while the connect
// test uses a socket engine on its own serial queue and gets the failure through a promise. Both
// accept a range above the limit, because a loaded machine may report late but must not report
// early. The engine has to be fully released before its queue is.
TEST(SlowLimits, SilentServerTimesOutAfterSixtySeconds) {
  ivrel::core_test::DispatchBaseline baseline;
  ByteServer silent({.mode = ByteServer::Mode::kSink});  // accepts, never answers
  {
    ReactorHarness harness(connect_loopback(silent.port()));
    ASSERT_TRUE(harness.created());
    auto begin = Clock::now();
    harness.start_handshake();
    // Waits longer than the 90 seconds allowed below, so a late timeout fails on its measured time
    // and not on a missing result.
    auto result = harness.wait_handshake(100s);
    auto elapsed = Clock::now() - begin;
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SSH_ERROR_TIMEOUT);
    EXPECT_GE(elapsed, 60s);
    EXPECT_LT(elapsed, 90s);
    std::string message = harness.result_message(*result);
    EXPECT_EQ(message, "SSH handshake failed with code -9 (Timed out waiting for the SSH server).");
    EXPECT_NE(message.find("(Timed out waiting for the SSH server)"), std::string::npos);
    EXPECT_TRUE(ssh_reactor_is_failed(harness.reactor()));
    // The server saw our identification line and nothing more.
    EXPECT_EQ(silent.received(0), SSH_CLIENT_IDENT);
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

TEST(SlowLimits, ConnectToADroppingListenerFailsAfterTenSeconds) {
  ByteServer hang({.mode = ByteServer::Mode::kHangConnect});  // its backlog drops new SYNs
  dispatch_queue_t queue = dispatch_queue_create("org.ivrelssh.control", DISPATCH_QUEUE_SERIAL);
  SocketEngine* engine = socket_engine_create(queue);
  struct Result : TcpConnectRequester {
    std::promise<SshError> error;
    std::string message;
  } result;
  result.connected = [](TcpConnectRequester*, int) { FAIL() << "connected"; };
  result.failed = [](TcpConnectRequester* r, SshError e) {
    auto* self = static_cast<Result*>(r);
    // The text is copied before the promise is set. The waiting thread reads result.message only
    // after the future is ready, so it sees the finished string without a lock.
    self->message.assign(e.message, e.message_length);
    self->error.set_value(e);
  };
  // The clock starts before the connection does, so the measured time cannot come out shorter than
  // the limit.
  auto begin = Clock::now();
  ivrel::core_test::run_on(queue, [&] {
    TcpConnectHandle handle{};
    ASSERT_TRUE(tcp_connect_start(engine, "127.0.0.1", 9, hang.port(), &result, &handle));
  });
  // Taking the future after the start is fine: a promise keeps a value that was set earlier.
  auto future = result.error.get_future();
  ASSERT_EQ(future.wait_for(40s), std::future_status::ready);
  auto elapsed = Clock::now() - begin;
  SshError error = future.get();
  EXPECT_EQ(error.code, SSH_CODE_SESSION_UNAVAILABLE);
  EXPECT_EQ(error.sys_errno, 110);
  std::string port = std::to_string(hang.port());
  EXPECT_EQ(result.message, "Failed to connect to 127.0.0.1:" + port + " via 127.0.0.1:" + port +
                                ": Connection timed out (errno 110).");
  EXPECT_GE(elapsed, 10s);
  EXPECT_LT(elapsed, 30s);
  std::promise<void> freed;
  socket_engine_release(
      engine, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &freed);
  // The completion callback writes to the promise on this stack, so the test must wait for it
  // before returning.
  freed.get_future().wait();
  dispatch_release(queue);
}

}  // namespace
