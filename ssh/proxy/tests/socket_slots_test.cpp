// Connection slots and SOCKS listeners of a forwarder's socket engine:
// generations and stale handles, bytes that wait for the next owner, how a
// slot ends, and the release of an engine that still holds sockets.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ssh/dispatch/dispatch_testing.h"
#include "ssh/proxy/socks_server.h"
#include "ssh/proxy/tests/engine_router.h"

namespace ivrel::test {
namespace {

// What the closed callback reports for one slot. The count makes a second report visible, which
// the flags alone would hide; calls still at 0 means that the slot has not ended.
struct Ended {
  int calls = 0;
  bool handed_off = false;
  bool denied = false;
};

void on_closed(void* user_data, bool handed_off, bool denied) {
  auto* ended = static_cast<Ended*>(user_data);
  ++ended->calls;
  ended->handed_off = handed_off;
  ended->denied = denied;
}

// fd starts at -2 because a hand-off that fails reports -1: the start value tells "not called yet"
// from "called without a descriptor".
struct HandOff {
  int calls = 0;
  int fd = -2;
};

void on_hand_off(void* user_data, int fd) {
  auto* hand_off = static_cast<HandOff*>(user_data);
  ++hand_off->calls;
  hand_off->fd = fd;
}

ForwardTarget tcp_target(const char* host, uint16_t port) {
  ForwardRequest request{};
  forward_request_make(host, std::strlen(host), port, &request);
  return forward_target_classify(request);
}

// A socket pair whose first end goes into the engine as an upstream slot;
// the second end is the peer.
struct Pair {
  int engine_end = -1;
  int peer = -1;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    // Just the engine's end becomes non-blocking; the peer stays blocking for the test's own reads
    // and writes. F_GETFL comes first so that the other status flags survive.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    engine_end = fds[0];
    peer = fds[1];
  }
  // engine_end is not closed here: once a test has added it as an upstream slot, it belongs to the
  // engine. A peer of -1 marks an end that the test has closed itself, so the number is not closed
  // twice.
  ~Pair() {
    if (peer >= 0) close(peer);
  }
};

class SocketSlotsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holding leaves a routed connection in its slot, neither handed off nor failed, so that the
    // test decides by its own calls how the slot ends.
    forwarder_.set_rule([](const ForwardTarget&) { return EngineRouter::Rule{EngineRouter::Action::kHold}; });
  }

  // The handle comes from the router's list of routed connections: an upstream slot is routed
  // before run returns, so the list must have grown by one and its last entry is the new slot.
  ConnHandle add(Pair& pair, Ended* ended, const ForwardTarget& target) {
    size_t before = forwarder_.routed().size();
    forwarder_.run([&] { socket_engine_add_upstream(forwarder_.engine(), pair.engine_end, on_closed, ended, target); });
    auto routed = forwarder_.routed();
    EXPECT_EQ(routed.size(), before + 1);
    return routed.empty() ? ConnHandle{0, 0} : routed.back();
  }

  // Waits until the slot has been freed (its sources cancel on the queue).
  void wait_freed(ConnHandle handle) {
    // 500 tries 2 ms apart give the slot about one second. Each look goes through run, so the
    // engine's table is read on its own queue and not from the test thread.
    bool active = true;
    for (int i = 0; i < 500 && active; ++i) {
      forwarder_.run([&] { active = socket_engine_conn_at(forwarder_.engine(), handle) != nullptr; });
      if (active) usleep(2000);
    }
    ASSERT_FALSE(active);
  }

  EngineRouter forwarder_;
};

TEST_F(SocketSlotsTest, StaleHandlesAreIgnoredAndGenerationsWrapToOne) {
  Pair first;
  Ended first_ended;
  ConnHandle old_handle = add(first, &first_ended, tcp_target("127.0.0.1", 80));
  forwarder_.run([&] { socket_engine_conn_close(forwarder_.engine(), old_handle); });
  wait_freed(old_handle);
  EXPECT_EQ(first_ended.calls, 1);
  EXPECT_FALSE(first_ended.handed_off);

  // The freed slot is taken again by the next connection, with a new
  // generation; every operation with the old handle does nothing.
  Pair second;
  Ended second_ended;
  ConnHandle new_handle = add(second, &second_ended, tcp_target("127.0.0.1", 80));
  EXPECT_EQ(new_handle.index, old_handle.index);
  EXPECT_EQ(new_handle.generation, old_handle.generation + 1);
  HandOff stale;
  forwarder_.run([&] {
    SocketEngine* engine = forwarder_.engine();
    EXPECT_FALSE(socket_engine_conn_lookup(engine, old_handle));
    EXPECT_EQ(socket_engine_conn_at(engine, old_handle), nullptr);
    EXPECT_FALSE(socket_engine_conn_fail(engine, old_handle, CLOSE_CODE_REFUSED));
    socket_engine_conn_close(engine, old_handle);
    // A stale hand-off still answers its callback, with -1 and before run returns, so a caller
    // waiting for the answer is not left hanging. That is why the count is checked below without a
    // polling loop.
    socket_engine_conn_hand_off(engine, old_handle, on_hand_off, &stale);
    EXPECT_TRUE(socket_engine_conn_lookup(engine, new_handle));
  });
  EXPECT_EQ(stale.calls, 1);
  EXPECT_EQ(stale.fd, -1);
  // The calls above named the same index, so a 0 here shows that the generation kept them away
  // from the new owner.
  EXPECT_EQ(second_ended.calls, 0);

  // A slot whose generation is the largest value comes back as 1.
  forwarder_.run([&] { socket_engine_conn_close(forwarder_.engine(), new_handle); });
  wait_freed(new_handle);
  // Written while the slot is free. Adding 1 to UINT64_MAX would give 0, the generation of an
  // empty handle such as ConnHandle{}, so the next owner has to get 1 instead.
  forwarder_.run([&] { forwarder_.engine()->connections.entries[new_handle.index].generation = UINT64_MAX; });
  Pair third;
  Ended third_ended;
  ConnHandle wrapped = add(third, &third_ended, tcp_target("127.0.0.1", 80));
  EXPECT_EQ(wrapped.index, new_handle.index);
  EXPECT_EQ(wrapped.generation, 1u);
  forwarder_.run([&] {
    EXPECT_TRUE(socket_engine_conn_lookup(forwarder_.engine(), wrapped));
    EXPECT_FALSE(socket_engine_conn_lookup(forwarder_.engine(), ConnHandle{wrapped.index, UINT64_MAX}));
  });
}

TEST_F(SocketSlotsTest, BytesSentBeforeTheHandOffReachTheNextOwner) {
  Pair pair;
  Ended ended;
  ConnHandle handle = add(pair, &ended, tcp_target("127.0.0.1", 80));
  ASSERT_TRUE(send_all(pair.peer, "early bytes"));
  // The probe sees the data, keeps it queued and stops watching.
  for (int i = 0; i < 200; ++i) {
    bool watching = true;
    // A null read_source means that the probe has dropped its watch; from then on the 11 bytes sit
    // in the socket's receive buffer and travel with the descriptor.
    forwarder_.run([&] { watching = socket_engine_conn_at(forwarder_.engine(), handle)->read_source != nullptr; });
    if (!watching) break;
    usleep(10000);
  }
  HandOff hand_off;
  forwarder_.run([&] { socket_engine_conn_hand_off(forwarder_.engine(), handle, on_hand_off, &hand_off); });
  // The hand-off completes once the dropped read source has cancelled.
  for (int i = 0; i < 200 && hand_off.calls == 0; ++i) forwarder_.run([] {});
  ASSERT_EQ(hand_off.calls, 1);
  ASSERT_GE(hand_off.fd, 0);
  EXPECT_EQ(recv_exactly(hand_off.fd, 11), "early bytes");
  // The closed callback also runs for a hand-off; handed_off is what sets it apart from a close or
  // a failure.
  EXPECT_EQ(ended.calls, 1);
  EXPECT_TRUE(ended.handed_off);
  EXPECT_FALSE(ended.denied);
  forwarder_.run([&] { EXPECT_FALSE(socket_engine_conn_lookup(forwarder_.engine(), handle)); });
  close(hand_off.fd);
}

TEST_F(SocketSlotsTest, HowASlotEndsIsReportedOnce) {
  // The peer closes while the slot is being routed.
  Pair closing;
  Ended closing_ended;
  ConnHandle closing_handle = add(closing, &closing_ended, tcp_target("127.0.0.1", 80));
  close(closing.peer);
  closing.peer = -1;
  for (int i = 0; i < 200 && closing_ended.calls == 0; ++i) {
    usleep(10000);
    forwarder_.run([] {});
  }
  EXPECT_EQ(closing_ended.calls, 1);
  EXPECT_FALSE(closing_ended.handed_off);
  forwarder_.run([&] { EXPECT_FALSE(socket_engine_conn_lookup(forwarder_.engine(), closing_handle)); });

  // A target without a requested host cannot be handed off; the slot stays.
  Pair empty;
  Ended empty_ended;
  ConnHandle empty_handle = add(empty, &empty_ended, ForwardTarget{});
  HandOff refused;
  forwarder_.run([&] {
    socket_engine_conn_hand_off(forwarder_.engine(), empty_handle, on_hand_off, &refused);
    EXPECT_TRUE(socket_engine_conn_lookup(forwarder_.engine(), empty_handle));
  });
  // The answer is -1 as for a stale handle, yet the slot is still there: -1 alone does not tell
  // that a connection has ended.
  EXPECT_EQ(refused.fd, -1);

  // Failing with the denied flag set reports it.
  forwarder_.run([&] {
    socket_engine_conn_at(forwarder_.engine(), empty_handle)->denied = 1;
    EXPECT_TRUE(socket_engine_conn_fail(forwarder_.engine(), empty_handle, CLOSE_CODE_NOT_ALLOWED));
  });
  for (int i = 0; i < 200 && empty_ended.calls == 0; ++i) forwarder_.run([] {});
  EXPECT_EQ(empty_ended.calls, 1);
  EXPECT_FALSE(empty_ended.handed_off);
  EXPECT_TRUE(empty_ended.denied);
  // An upstream peer sees a plain end of stream. It gets no SOCKS reply for the failure code, as a
  // SOCKS client would.
  EXPECT_TRUE(closed_without_bytes(empty.peer, 2000));

  // A slot closed by its owner key, as when a forwarder stops; another
  // owner's slot stays.
  Pair mine, theirs;
  Ended mine_ended, theirs_ended;
  ConnHandle mine_handle = add(mine, &mine_ended, tcp_target("127.0.0.1", 80));
  ConnHandle theirs_handle = add(theirs, &theirs_ended, tcp_target("127.0.0.1", 80));
  // The address points at no object and serves as a key to compare. Both slots share it and differ
  // in the number, 7 or 8, so closing (pool, 7) has to look at the number as well.
  auto* pool = reinterpret_cast<SessionPool*>(0x1000);
  forwarder_.run([&] {
    socket_engine_conn_set_owner(forwarder_.engine(), mine_handle, pool, 7);
    socket_engine_conn_set_owner(forwarder_.engine(), theirs_handle, pool, 8);
    socket_engine_close_owner(forwarder_.engine(), pool, 7);
  });
  for (int i = 0; i < 200 && mine_ended.calls == 0; ++i) forwarder_.run([] {});
  EXPECT_EQ(mine_ended.calls, 1);
  EXPECT_EQ(theirs_ended.calls, 0);
}

TEST_F(SocketSlotsTest, ListenerCreationChecksItsArguments) {
  struct Case {
    const char* name;
    std::string username;
    bool auth;
    uint64_t limit;
    int32_t port;
    int expected_errno;
  };
  // The rows sit on the edges of the ranges: 255 bytes is the longest user name that fits the
  // one-byte length of the SOCKS login, 256 is one too many. Every failing row breaks one rule, so
  // its EINVAL belongs to that rule.
  const Case cases[] = {
      {"user name of 255 bytes", std::string(255, 'u'), true, 1000, 0, 0},
      {"user name of 256 bytes", std::string(256, 'u'), true, 1000, 0, EINVAL},
      {"time limit 0", "u", true, 0, 0, EINVAL},
      {"time limit above the largest", "u", true, SOCKS_TIME_LIMIT_MAX_MS + 1, 0, EINVAL},
      {"port 65536", "u", true, 1000, 65536, EINVAL},
      {"no authentication, empty credentials", "", false, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forwarder_.run([&] {
      ConnHandle listener{};
      // Starts at -1 so that the 0 expected after a failure must have been written by the call.
      int32_t bound = -1;
      SshError error =
          socks_listener_create(forwarder_.engine(), &listener, c.port, &bound, c.username.data(), c.username.size(),
                                c.auth ? "p" : nullptr, c.auth ? 1 : 0, c.auth, c.limit);
      if (c.expected_errno == 0) {
        EXPECT_EQ(error.kind, SSH_ERROR_NONE);
        EXPECT_GT(bound, 0);  // port 0 reports the port actually bound
        EXPECT_TRUE(socks_listener_close(forwarder_.engine(), listener));
        EXPECT_FALSE(socks_listener_close(forwarder_.engine(), listener));
      } else {
        EXPECT_EQ(error.kind, SSH_ERROR_LOCAL);
        EXPECT_EQ(error.code, SSH_LOCAL_SOCKS_CREATE);
        EXPECT_EQ(error.sys_errno, c.expected_errno);
        EXPECT_EQ(std::string(error.message, error.message_length), "Failed to create the SOCKS proxy listener.");
        EXPECT_EQ(listener.generation, 0u);
        EXPECT_EQ(bound, 0);
      }
    });
  }
  // A port already taken.
  int port = forwarder_.start_socks(true, "u", "p");
  ASSERT_GT(port, 0);
  forwarder_.run([&] {
    ConnHandle listener{};
    int32_t bound = 0;
    // The arguments are valid, so the call gets as far as bind; that failure has a code of its own
    // and keeps the system's errno.
    SshError error = socks_listener_create(forwarder_.engine(), &listener, port, &bound, "u", 1, "p", 1, true, 1000);
    EXPECT_EQ(error.code, SSH_LOCAL_SOCKS_BIND);
    EXPECT_EQ(error.sys_errno, EADDRINUSE);
  });
}

TEST(SocketEngineRelease, OpenSlotsAndListenersEndNotHandedOffAndNewConnectionsAreRefused) {
  int port = 0;
  // Declared outside the inner scope: the release reports into ended and closes the engine's ends,
  // so both arrays have to outlive the forwarder.
  Pair pairs[3];
  Ended ended[3];
  int socks_client = -1;
  {
    EngineRouter forwarder;
    forwarder.set_rule([](const ForwardTarget&) { return EngineRouter::Rule{EngineRouter::Action::kHold}; });
    port = forwarder.start_socks(false, "", "");
    ASSERT_GT(port, 0);
    for (int i = 0; i < 3; ++i)
      forwarder.run([&] {
        socket_engine_add_upstream(forwarder.engine(), pairs[i].engine_end, on_closed, &ended[i],
                                   tcp_target("127.0.0.1", 80));
      });
    // A SOCKS client in the middle of its handshake.
    socks_client = connect_loopback(port);
    ASSERT_GE(socks_client, 0);
    // Version 5 and a count of one method, without the method byte: the server has to wait for
    // more, so the slot stays in its handshake.
    ASSERT_TRUE(send_all(socks_client, std::string("\x05\x01", 2)));
    for (int i = 0; i < 200 && forwarder.active_slots() < 4; ++i) usleep(10000);
    ASSERT_EQ(forwarder.active_slots(), 4u);
    ASSERT_TRUE(forwarder.release());
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(ended[i].calls, 1);
    EXPECT_FALSE(ended[i].handed_off);
    EXPECT_TRUE(closed_without_bytes(pairs[i].peer, 2000));
  }
  EXPECT_TRUE(closed_without_bytes(socks_client, 2000));
  close(socks_client);
  // The listening socket is gone with the engine, so the port refuses. errno is read right after,
  // before another call can change it.
  EXPECT_EQ(connect_loopback(port), -1);
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_EQ(dispatch_testing_wait_counts(0, 0, 0, 5000), 1);
}

}  // namespace
}  // namespace ivrel::test
