// Bridge streams against a real sshd and the real helper (stand-ins where
// the helper must misbehave): bytes both ways, half-close in either order,
// a target that closes with bytes still queued, many streams at once, the
// OPEN_OK payload limit, opens nobody answers, stream ids, and closing the
// streams of one owner.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "ssh/bridge/tests/bridge_harness.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_targets.h"
#include "ssh/transport/handlers.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::bridge_test;
using ivrel::core_test::read_some;
using ivrel::core_test::ScriptedTarget;
using ivrel::core_test::wait_for;
using ivrel::core_test::write_all;
using ivrel::test::pattern_bytes;

// Sends each received chunk straight back until the peer ends its sending, recv fails or a write
// fails, so a half-close from the bridge also ends this handler.
void echo(int fd, ScriptedTarget::Record&) {
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0 || !write_all(fd, std::string(buffer, static_cast<size_t>(n)))) return;
  }
}

// A rig with an echo target and a ready bridge to it.
struct EchoBridge {
  EchoBridge() : target(echo, rig.socket_path("echo.sock")) {
    // gtest's ASSERT macros return from the enclosing function and can't be used in a constructor;
    // a thrown exception is reported as a failure of the test that builds the fixture.
    if (!rig.start_ready(connection, rig.bridge_command("echo.sock"))) throw std::runtime_error("no READY");
  }
  // Declaration order matters: target's initializer asks rig for a socket path, so rig must be
  // constructed first. Destruction runs in reverse, so connection and target go while rig still
  // exists.
  BridgeRig rig;
  ScriptedTarget target;
  ConnProbe connection;
};

// Reads everything up to the end of file; it must be exactly `body`.
void expect_all_then_eof(int fd, const std::string& body) {
  bool eof = false;
  // Asks for one byte more than expected. A surplus byte then shows up as a wrong size, and with
  // none the read runs on to the end of file and sets eof.
  std::string got = read_some(fd, body.size() + 1, 30s, &eof);
  EXPECT_EQ(got.size(), body.size());
  // Compared as a bool so that a mismatch doesn't print two bodies of a megabyte or more.
  EXPECT_TRUE(got == body);
  EXPECT_TRUE(eof);
}

// Returns the id the bridge gave this stream on the wire, or 0 if the connection is gone or the
// slot index was never taken. The bridge's tables are read through on_reactor, and the lambda
// writes to a local by reference, so it has to finish before this returns.
uint32_t stream_id(BridgeRig& rig, const ConnProbe& connection, const StreamProbe& stream) {
  uint32_t id = 0;
  rig.on_reactor([&] {
    BridgeConnection* c = bridge_conn_get(rig.reactor(), connection.handle.index, connection.handle.generation);
    if (c && stream.stream.index < c->streams.taken) id = c->streams.entries[stream.stream.index].stream_id;
  });
  return id;
}

// Counts the stream ids the bridge still holds. A connection that has gone also gives 0, so a
// caller that needs the bridge to have survived must check its events as well.
uint64_t live_streams(BridgeRig& rig, const ConnProbe& connection) {
  uint64_t live = 0;
  rig.on_reactor([&] {
    BridgeConnection* c = bridge_conn_get(rig.reactor(), connection.handle.index, connection.handle.generation);
    live = c ? c->id_count : 0;
  });
  return live;
}

TEST(BridgeStream, CarriesEveryByteValueBothWays) {
  EchoBridge bridge;
  StreamProbe stream;
  ASSERT_TRUE(bridge.rig.open_attached(bridge.connection, stream));
  std::string values;
  // Each round starts one value later: round 0 runs 0 to 255, round 1 runs 1 to 255 and then 0.
  // The 256 KiB therefore hold all byte values, and a lost or repeated block of 256 bytes shifts
  // the pattern and is noticed.
  for (int round = 0; round < 1024; ++round)
    for (int v = 0; v < 256; ++v) values += static_cast<char>((v + round) & 0xff);
  // Written from a second thread because the echo comes back during the write; with nobody
  // reading, both directions could fill up and block each other.
  std::thread writer([&] { write_all(stream.peer, values); });
  std::string back = read_some(stream.peer, values.size(), 60s);
  writer.join();
  EXPECT_EQ(back.size(), values.size());
  EXPECT_TRUE(back == values);
}

TEST(BridgeStream, HalfClosesInEitherOrder) {
  BridgeRig rig;
  {
    SCOPED_TRACE("local end first: the target sees EOF and its answer still arrives");
    ScriptedTarget target(
        [](int fd, ScriptedTarget::Record& record) {
          // With SIZE_MAX as the limit, this read ends at end of file or after 30 s. The answer
          // therefore normally leaves after the half-close has crossed the bridge.
          record.received = read_some(fd, SIZE_MAX, 30s);
          write_all(fd, "got " + std::to_string(record.received.size()));
        },
        rig.socket_path("eof-first.sock"));
    ConnProbe connection;
    ASSERT_TRUE(rig.start_ready(connection, rig.bridge_command("eof-first.sock")));
    StreamProbe stream;
    ASSERT_TRUE(rig.open_attached(connection, stream));
    const std::string request = pattern_bytes(5, 300000);
    ASSERT_TRUE(write_all(stream.peer, request));
    // Ends the sending direction alone; the same socket must still receive the answer.
    shutdown(stream.peer, SHUT_WR);
    bool eof = false;
    // The answer is 10 bytes, so asking for 100 makes the read go on to the end of file.
    EXPECT_EQ(read_some(stream.peer, 100, 30s, &eof), "got 300000");
    EXPECT_TRUE(eof);
    // The record is filled in by the target's handler, so wait for that to finish before looking
    // at it.
    ASSERT_TRUE(target.wait_done(10s));
    EXPECT_TRUE(target.record().received == request);
    EXPECT_TRUE(wait_for([&] { return live_streams(rig, connection) == 0; }));
  }
  {
    SCOPED_TRACE("target first: every byte, then end of file");
    const std::string greeting = pattern_bytes(9, 1 << 20);
    ScriptedTarget target(
        [&](int fd, ScriptedTarget::Record&) {
          write_all(fd, greeting);
          shutdown(fd, SHUT_WR);
          // Keeps the target's socket open after SHUT_WR, so that the bridge first meets the end
          // of one direction and not a full close.
          read_some(fd, SIZE_MAX, 30s);
        },
        rig.socket_path("target-first.sock"));
    ConnProbe connection;
    ASSERT_TRUE(rig.start_ready(connection, rig.bridge_command("target-first.sock")));
    StreamProbe stream;
    ASSERT_TRUE(rig.open_attached(connection, stream));
    expect_all_then_eof(stream.peer, greeting);
    EXPECT_TRUE(wait_for([&] { return live_streams(rig, connection) == 0; }));
  }
}

TEST(BridgeStream, TargetClosingWithBytesQueuedDeliversThemAll) {
  BridgeRig rig;
  // Less than the channel's window, so that all of it and the helper's EOF
  // and CLOSE arrive while this reader is not reading.
  const std::string body = pattern_bytes(3, 1536 * 1024);
  ScriptedTarget target([&](int fd, ScriptedTarget::Record&) { write_all(fd, body); }, rig.socket_path("app.sock"));
  ConnProbe connection;
  ASSERT_TRUE(rig.start_ready(connection, rig.bridge_command("app.sock")));
  StreamProbe stream;
  ASSERT_TRUE(rig.open_attached(connection, stream));
  // True when the helper's CLOSE has been handled while bytes for the local socket are still
  // queued. Id 1 is the first stream of a new connection. A missing connection or stream counts as
  // false, so wait_for would run out and fail the test.
  auto closed_with_bytes_queued = [&] {
    bool closed = false;
    rig.on_reactor([&] {
      BridgeConnection* c = bridge_conn_get(rig.reactor(), connection.handle.index, connection.handle.generation);
      BridgeStreamSlot* s = c ? bridge_stream_find(c, 1) : nullptr;
      closed = s && s->helper_closed && s->queue_end > s->queue_start;
    });
    return closed;
  };
  // Must come before the first read: reading earlier could drain the queue, and both halves of the
  // condition might never hold together.
  ASSERT_TRUE(wait_for(closed_with_bytes_queued, 20s));
  expect_all_then_eof(stream.peer, body);
  EXPECT_TRUE(wait_for([&] { return live_streams(rig, connection) == 0; }));
  // Once the reader has everything, the connection's count of queued bytes must be back at zero,
  // or later streams would be charged for bytes long delivered.
  EXPECT_EQ(rig.queued_to_sockets(connection), 0u);
  EXPECT_EQ(connection.events().size(), 1u);
}

TEST(BridgeStream, HelpersCloseIsNeverAnswered) {
  BridgeRig rig;
  ConnProbe connection;
  ASSERT_TRUE(rig.start_ready(connection, rig.standin_command("close-after-data", "close.log")));
  StreamProbe stream;
  ASSERT_TRUE(rig.open_attached(connection, stream));
  bool eof = false;
  EXPECT_EQ(read_some(stream.peer, 65537, 10s, &eof), std::string(65536, 'd'));
  EXPECT_TRUE(eof);
  // Another frame after it, so that an answer would already be in the log.
  StreamProbe second;
  ASSERT_TRUE(rig.open_attached(connection, second));
  using Frames = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_TRUE(wait_for([&] { return standin_log(rig.file("close.log")).size() >= 2; }));
  // The whole log is compared. An answering CLOSE for stream 1 would sit between the two OPENs and
  // break the equality.
  EXPECT_EQ(standin_log(rig.file("close.log")), (Frames{{BRIDGE_FRAME_OPEN, 1}, {BRIDGE_FRAME_OPEN, 2}}));
}

TEST(BridgeStream, OpenOkPayloadIsTakenUpTo4096Bytes) {
  BridgeRig rig;
  {
    ConnProbe connection;
    ASSERT_TRUE(rig.start_ready(connection, rig.standin_command("open-ok", "ok.log", "4096")));
    StreamProbe stream;
    ASSERT_EQ(rig.open(connection, stream), 0);
    ASSERT_TRUE(stream.wait_results(1));
    EXPECT_EQ(stream.results()[0].first, BRIDGE_STREAM_OPENED);
    EXPECT_EQ(stream.results()[0].second, std::string(4096, 'i'));
    EXPECT_EQ(connection.events().size(), 1u);
  }
  {
    ConnProbe connection;
    // One byte over the limit fails the whole connection and not just the stream: the pending open
    // gets CONNECTION_FAILED, then the connection reports PROTOCOL_ERROR after its READY.
    ASSERT_TRUE(rig.start_ready(connection, rig.standin_command("open-ok", "big.log", "4097")));
    StreamProbe stream;
    ASSERT_EQ(rig.open(connection, stream), 0);
    ASSERT_TRUE(stream.wait_results(1));
    EXPECT_EQ(stream.results()[0].first, BRIDGE_STREAM_CONNECTION_FAILED);
    EXPECT_EQ(stream.results()[0].second, "Invalid socket channel frame.");
    ASSERT_TRUE(connection.wait_events(2));
    EXPECT_EQ(connection.events()[1].event, BRIDGE_EVENT_PROTOCOL_ERROR);
  }
}

TEST(BridgeStream, UnansweredOpenTimesOutAndIsClosed) {
  BridgeRig rig;
  ConnProbe connection;
  ASSERT_TRUE(rig.start_ready(connection, rig.standin_command("ignore-open", "ignore.log")));
  StreamProbe stream;
  // Taken once the bridge is ready but before the open, so that restored() compares against a
  // bridge with no streams.
  Baseline baseline(rig);
  ASSERT_EQ(rig.open(connection, stream, 300), 0);
  ASSERT_TRUE(stream.wait_results(1, 10s));
  EXPECT_EQ(stream.results()[0].first, BRIDGE_STREAM_TIMED_OUT);
  using Frames = std::vector<std::pair<uint32_t, uint32_t>>;
  EXPECT_TRUE(wait_for([&] {
    return standin_log(rig.file("ignore.log")) == Frames{{BRIDGE_FRAME_OPEN, 1}, {BRIDGE_FRAME_CLOSE, 1}};
  }));
  EXPECT_EQ(live_streams(rig, connection), 0u);
  EXPECT_TRUE(baseline.restored());
  EXPECT_EQ(connection.events().size(), 1u);
}

TEST(BridgeStream, IdsSkipThoseInUseAndWrapToOne) {
  EchoBridge bridge;
  BridgeRig& rig = bridge.rig;
  auto set_next = [&](uint32_t id) {
    rig.on_reactor([&] {
      bridge_conn_get(rig.reactor(), bridge.connection.handle.index, bridge.connection.handle.generation)
          ->next_stream_id = id;
    });
  };
  StreamProbe first, second, third, fourth;
  ASSERT_TRUE(rig.open_attached(bridge.connection, first));
  ASSERT_TRUE(rig.open_attached(bridge.connection, second));
  EXPECT_EQ(stream_id(rig, bridge.connection, first), 1u);
  EXPECT_EQ(stream_id(rig, bridge.connection, second), 2u);
  // The third stream takes 4294967295, the largest id. The counter then wraps past 0, which is not
  // handed out, and finds 1 and 2 taken, so the fourth stream gets 3.
  set_next(UINT32_MAX);
  ASSERT_TRUE(rig.open_attached(bridge.connection, third));
  ASSERT_TRUE(rig.open_attached(bridge.connection, fourth));
  EXPECT_EQ(stream_id(rig, bridge.connection, third), UINT32_MAX);
  EXPECT_EQ(stream_id(rig, bridge.connection, fourth), 3u) << "1 and 2 are in use";
  // Every one of them carries its own bytes.
  std::vector<StreamProbe*> streams{&first, &second, &third, &fourth};
  for (size_t i = 0; i < streams.size(); ++i) {
    // Starting offsets of 0, 1000, 2000 and 3000 give the streams different data, so bytes
    // delivered under the wrong id don't match.
    const std::string data = pattern_bytes(i * 1000, 50000);
    ASSERT_TRUE(write_all(streams[i]->peer, data));
    EXPECT_TRUE(read_some(streams[i]->peer, data.size(), 30s) == data) << i;
  }
}

TEST(BridgeStream, TwoHundredStreamsEchoAMegabyteEach) {
  EchoBridge bridge;
  constexpr size_t kStreams = 200;
  constexpr size_t kBytes = 1 << 20;
  std::vector<std::unique_ptr<StreamProbe>> streams;
  for (size_t i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<StreamProbe>());
    // All 200 opens are sent before any result is awaited, so that many are outstanding together.
    ASSERT_EQ(bridge.rig.open(bridge.connection, *streams.back()), 0);
  }
  for (auto& stream : streams) {
    ASSERT_TRUE(stream->wait_results(1));
    ASSERT_EQ(stream->results()[0].first, BRIDGE_STREAM_OPENED);
    ASSERT_TRUE(bridge.rig.attach(*stream));
  }
  // One poll loop writes every stream's bytes and checks what comes back.
  std::vector<size_t> sent(kStreams), received(kStreams);
  std::vector<bool> intact(kStreams, true);
  auto deadline = std::chrono::steady_clock::now() + 120s;
  size_t done = 0;
  std::vector<char> buffer(1 << 16);
  while (done < kStreams && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    // POLLOUT is requested only while a stream has bytes left to send; a finished stream's
    // writable socket would otherwise wake poll at once on each pass.
    for (size_t i = 0; i < kStreams; ++i)
      fds.push_back({streams[i]->peer, static_cast<short>(POLLIN | (sent[i] < kBytes ? POLLOUT : 0)), 0});
    if (poll(fds.data(), fds.size(), 1000) <= 0) continue;
    for (size_t i = 0; i < kStreams; ++i) {
      if ((fds[i].revents & POLLOUT) && sent[i] < kBytes) {
        // Each stream has its own megabyte of the pattern: stream 2 with 65536 bytes sent
        // continues at 2 * 1048576 + 65536 = 2162688. After a partial send the next chunk is built
        // again from the new offset.
        std::string chunk = pattern_bytes(i * kBytes + sent[i], std::min<size_t>(65536, kBytes - sent[i]));
        // MSG_DONTWAIT keeps one full socket from holding up the other streams, and MSG_NOSIGNAL
        // turns a closed peer into an error instead of a SIGPIPE that would kill the test process.
        ssize_t n = send(streams[i]->peer, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) sent[i] += static_cast<size_t>(n);
      }
      if (fds[i].revents & (POLLIN | POLLHUP)) {
        ssize_t n = recv(streams[i]->peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n <= 0) continue;
        // Checked by position in the stream, because the pieces that come back need not match the
        // pieces sent.
        if (std::string(buffer.data(), static_cast<size_t>(n)) !=
            pattern_bytes(i * kBytes + received[i], static_cast<size_t>(n)))
          intact[i] = false;
        received[i] += static_cast<size_t>(n);
        if (received[i] == kBytes) ++done;
      }
    }
  }
  EXPECT_EQ(done, kStreams);
  for (size_t i = 0; i < kStreams; ++i) {
    // Checked per stream so that a run that hits the deadline names the streams that fell short.
    EXPECT_EQ(received[i], kBytes) << "stream " << i;
    EXPECT_TRUE(intact[i]) << "stream " << i;
  }
  EXPECT_EQ(bridge.connection.events().size(), 1u);
}

TEST(BridgeStream, ClosingAnOwnersStreamsLeavesTheOthers) {
  BridgeRig rig;
  ScriptedTarget target(echo, rig.socket_path("echo.sock"));
  ConnProbe a, b;
  ASSERT_TRUE(rig.start_ready(a, rig.bridge_command("echo.sock")));
  ASSERT_TRUE(rig.start_ready(b, rig.bridge_command("echo.sock")));
  std::map<std::string, std::unique_ptr<StreamProbe>> streams;
  // Reports failure as a bool, since ASSERT macros can't return from a lambda with a result. The
  // owner is given at attach, after the open has succeeded.
  auto open = [&](const std::string& name, ConnProbe& connection, uint64_t owner) {
    auto stream = std::make_unique<StreamProbe>();
    if (rig.open(connection, *stream) != 0 || !stream->wait_results(1) ||
        stream->results()[0].first != BRIDGE_STREAM_OPENED || !rig.attach(*stream, owner))
      return false;
    streams[name] = std::move(stream);
    return true;
  };
  ASSERT_TRUE(open("a1", a, 7));
  ASSERT_TRUE(open("a2", a, 8));
  ASSERT_TRUE(open("a3", a, 7));
  ASSERT_TRUE(open("b1", b, 7));
  ASSERT_TRUE(open("b2", b, 8));
  // Owner 7 has streams on both connections, so this one call must close a1 and a3 on the first
  // and b1 on the second.
  rig.on_reactor([&] { ssh_relay_close_owner(rig.reactor(), 7); });
  for (const char* name : {"a1", "a3", "b1"}) {
    bool eof = false;
    read_some(streams[name]->peer, 1, 10s, &eof);
    EXPECT_TRUE(eof) << name;
  }
  for (const char* name : {"a2", "b2"}) {
    ASSERT_TRUE(write_all(streams[name]->peer, "still here"));
    EXPECT_EQ(read_some(streams[name]->peer, 10, 10s), "still here") << name;
  }
  // The first connection goes from three streams to one (a2) and the second from two to one (b2).
  EXPECT_EQ(live_streams(rig, a), 1u);
  EXPECT_EQ(live_streams(rig, b), 1u);
}

TEST(BridgeStream, ChannelClosedUnderABridgeEndsOnlyThatBridge) {
  BridgeRig rig;
  ScriptedTarget target(echo, rig.socket_path("echo.sock"));
  ConnProbe closed, other;
  ASSERT_TRUE(rig.start_ready(closed, rig.bridge_command("echo.sock")));
  ASSERT_TRUE(rig.start_ready(other, rig.bridge_command("echo.sock")));
  StreamProbe sending, carrying;
  ASSERT_TRUE(rig.open_attached(closed, sending));
  ASSERT_TRUE(rig.open_attached(other, carrying));
  // The server's CLOSE arrives before anything else of the channel's end;
  // the stream still has bytes to send meanwhile.
  rig.on_reactor([&] {
    BridgeConnection* c = bridge_conn_get(rig.reactor(), closed.handle.index, closed.handle.generation);
    // Calls the channel's close handler directly on the reactor, so the bridge sees the close with
    // no EOF or exit status before it.
    ssh_channel_on_close(rig.reactor(), static_cast<uint32_t>(c->channel));
  });
  ASSERT_TRUE(write_all(sending.peer, "late bytes"));
  ASSERT_TRUE(closed.wait_events(2));
  EXPECT_EQ(closed.events()[1].event, BRIDGE_EVENT_EXEC_FAILED);
  // Losing one channel must not take down the reactor that both bridges share; the echo on the
  // other bridge then shows that it still carries data.
  rig.on_reactor([&] { EXPECT_TRUE(ssh_reactor_is_active(rig.reactor())); });
  ASSERT_TRUE(write_all(carrying.peer, "still here"));
  EXPECT_EQ(read_some(carrying.peer, 10, 10s), "still here");
  EXPECT_EQ(other.events().size(), 1u);
}

}  // namespace
