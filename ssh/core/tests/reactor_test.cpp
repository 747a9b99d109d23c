// The reactor's lifecycle on a local socket pair: creation failures, teardown
// of a reactor that never started, failure semantics and the handshake's
// early ends.
#include "ssh/core/reactor.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ssh/core/handshake.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/reactor_harness.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "ssh/transport/errors.h"

namespace {

using ivrel::core_test::DispatchBaseline;
using ivrel::core_test::ReactorHarness;
using ivrel::core_test::wait_for;
using namespace std::chrono_literals;

// A connected pair: [0] for the reactor (non-blocking, close-on-exec), [1]
// for the test playing the server.
struct SocketPair {
  int fds[2] = {-1, -1};
  SocketPair() {
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    ssh_reactor_prepare_fd(fds[0]);
  }
  ~SocketPair() {
    if (fds[1] >= 0) close(fds[1]);
  }
  void server_says(const std::string& text) {
    ASSERT_EQ(write(fds[1], text.data(), text.size()), ssize_t(text.size()));
  }
};

bool fd_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

TEST(Reactor, CreationFailuresCloseTheSocketAndFreeEverything) {
  struct Case {
    const char* what;
    unsigned long source;  // nth source creation that fails (1 read, 2 write)
    unsigned long queue;   // nth queue creation that fails
  } cases[] = {{"queue", 0, 1}, {"read source", 1, 0}, {"write source", 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DispatchBaseline baseline;
    SocketPair pair;
    SshTransport* transport = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(transport, nullptr);
    ssh_transport_set_socket(transport, pair.fds[0]);
    dispatch_testing_fail_source_create(c.source);
    dispatch_testing_fail_queue_create(c.queue);
    SSHReactor* reactor = ssh_reactor_create(pair.fds[0], transport);
    dispatch_testing_fail_source_create(0);
    dispatch_testing_fail_queue_create(0);
    EXPECT_EQ(reactor, nullptr);
    // The queue is released exactly once (a second release would be caught
    // by the dispatch layer or the sanitizers) and the socket is closed by
    // the read source's cancel handler where one existed.
    EXPECT_TRUE(baseline.restored());
    EXPECT_TRUE(wait_for([&] { return fd_closed(pair.fds[0]); }));
    ssh_transport_free(transport);  // still the caller's
  }
}

TEST(Reactor, NeverStartedReactorIsFreedAfterBothSourcesCancel) {
  DispatchBaseline baseline;
  SocketPair pair;
  {
    ReactorHarness harness(pair.fds[0]);
    ASSERT_TRUE(harness.created());
    harness.on_queue([&] {
      EXPECT_EQ(harness.reactor()->pending_callbacks, 2u);
      EXPECT_EQ(harness.reactor()->socket_sources_left, 2u);
      EXPECT_FALSE(harness.reactor()->read_resumed);
      EXPECT_FALSE(harness.reactor()->write_resumed);
    });
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
  EXPECT_TRUE(fd_closed(pair.fds[0]));
}

TEST(Reactor, BadServerLineEndsTheHandshakeAndFailsOnce) {
  DispatchBaseline baseline;
  SocketPair pair;
  {
    ReactorHarness harness(pair.fds[0]);
    harness.start_handshake();
    pair.server_says("SSH-1.5-Old\r\n");
    auto result = harness.wait_handshake();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SSH_ERROR_BANNER_RECV);
    EXPECT_EQ(harness.result_message(*result), "SSH handshake failed with code -2 (Server does not support SSH 2).");
    EXPECT_TRUE(ssh_reactor_is_failed(harness.reactor()));
    harness.on_queue([&] {
      SSHReactor* r = harness.reactor();
      EXPECT_EQ(r->state, REACTOR_FAILED);
      EXPECT_EQ(r->phase, REACTOR_PHASE_NONE);
      EXPECT_FALSE(r->started);
      // Sources stay suspended and the timer is gone.
      EXPECT_FALSE(r->read_resumed);
      EXPECT_FALSE(r->write_resumed);
      EXPECT_EQ(r->phase_state.handshake.timer, nullptr);
      ssh_reactor_fail(r, REACTOR_OP_WRITE, SSH_ERROR_SOCKET_SEND);
      EXPECT_EQ(r->state, REACTOR_FAILED);
      // Stopping, then failing: the reactor stays stopping.
      uint64_t created = 9, freed = 9;
      EXPECT_EQ(ssh_reactor_teardown_stats(r, &created, &freed), 0);
      EXPECT_EQ(created, 0u);
      EXPECT_EQ(freed, 0u);
      EXPECT_EQ(r->state, REACTOR_TEARING_DOWN);
      ssh_reactor_fail(r, REACTOR_OP_READ, SSH_ERROR_PROTO);
      EXPECT_EQ(r->state, REACTOR_TEARING_DOWN);
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(harness.handshake_calls(), 1);
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

// A server that never answers: the handshake waits for its identification
// line with the 60 s timer armed. Stopping the reactor then answers the
// handshake (once) and the timer's context is released with it.
TEST(Reactor, StoppingDuringTheHandshakeAnswersItAndCancelsItsTimer) {
  DispatchBaseline baseline;
  SocketPair pair;
  {
    ReactorHarness harness(pair.fds[0]);
    harness.start_handshake();
    ASSERT_TRUE(wait_for([&] {
      bool reading = false;
      harness.on_queue([&] { reading = harness.reactor()->phase_state.handshake.identification_sent == 28; });
      return reading;
    }));
    harness.on_queue([&] {
      EXPECT_EQ(harness.reactor()->pending_callbacks, 3u);  // two sources and the timer
      EXPECT_TRUE(harness.reactor()->read_resumed);
    });
    char ours[64] = {};
    ASSERT_EQ(read(pair.fds[1], ours, sizeof ours), 28);
    EXPECT_EQ(std::string(ours, 28), SSH_CLIENT_IDENT);
    EXPECT_TRUE(harness.teardown());
    auto result = harness.wait_handshake(1s);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SSH_ERROR_SOCKET_DISCONNECT);
    EXPECT_EQ(harness.handshake_calls(), 1);
  }
  EXPECT_TRUE(baseline.restored());
}

// A second teardown post that finds the reactor already torn down (its
// sources still cancelling) only drops its own queue reference: the reactor
// is freed once, and every queue, source and timer is gone afterwards.
TEST(Reactor, SecondTeardownPostOnATornDownReactorLeaksNothing) {
  for (bool handshaking : {false, true}) {
    SCOPED_TRACE(handshaking ? "handshake waiting with its timer" : "never started");
    DispatchBaseline baseline;
    SocketPair pair;
    {
      ReactorHarness harness(pair.fds[0]);
      if (handshaking) {
        harness.start_handshake();
        char ours[64] = {};
        ASSERT_EQ(read(pair.fds[1], ours, sizeof ours), 28);
      }
      EXPECT_EQ(harness.teardown_posted_twice(), 1);
      if (handshaking) {
        EXPECT_EQ(harness.wait_handshake(1s), SSH_ERROR_SOCKET_DISCONNECT);
        EXPECT_EQ(harness.handshake_calls(), 1);
      }
    }
    EXPECT_TRUE(baseline.restored());
    EXPECT_TRUE(wait_for([&] { return fd_closed(pair.fds[0]); }));
  }
}

TEST(Reactor, HandshakeTimerThatCannotBeMadeFailsWithOutOfMemory) {
  DispatchBaseline baseline;
  SocketPair pair;
  {
    ReactorHarness harness(pair.fds[0]);
    dispatch_testing_fail_source_create(1);
    harness.start_handshake();
    auto result = harness.wait_handshake();
    dispatch_testing_fail_source_create(0);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, SSH_ERROR_ALLOC);
    EXPECT_TRUE(harness.teardown());
  }
  EXPECT_TRUE(baseline.restored());
}

TEST(Reactor, ServiceAcceptOutsideTheHandshakeIsAProtocolError) {
  SocketPair pair;
  ReactorHarness harness(pair.fds[0]);
  static const unsigned char accept[] = {6, 0, 0, 0, 12, 's', 's', 'h', '-', 'u', 's', 'e', 'r', 'a', 'u', 't', 'h'};
  harness.on_queue([&] {
    // Not in the handshake: refused even with the right bytes.
    ssh_handshake_on_service_accept(harness.reactor(), accept, sizeof accept);
    EXPECT_TRUE(harness.reactor()->failed);
    EXPECT_EQ(harness.reactor()->state, REACTOR_FAILED);
  });
}

}  // namespace
