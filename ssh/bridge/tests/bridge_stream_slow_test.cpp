// Back-pressure through a bridge against a real sshd and the real helper: a
// local reader that pauses while 64 MiB come down one stream, and a helper
// frozen by SIGSTOP while 16 MiB go up one stream and a second stream opens.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include "ssh/bridge/tests/bridge_harness.h"
#include "ssh/core/channel.h"
#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_targets.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::bridge_test;
using ivrel::core_test::read_some;
using ivrel::core_test::ScriptedTarget;
using ivrel::core_test::sha256_hex;
using ivrel::core_test::wait_for;
using ivrel::core_test::write_all;
using ivrel::test::pattern_bytes;

TEST(BridgeStreamSlow, PausedReaderDoesNotStallTheBridge) {
  BridgeRig rig;
  constexpr size_t kSize = 64u << 20;
  ScriptedTarget target(
      [](int fd, ScriptedTarget::Record&) {
        // A bridge that stalls fails the test instead of holding this
        // thread (and the test) forever.
        timeval limit{30, 0};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        for (size_t offset = 0; offset < kSize; offset += 1 << 20)
          if (!write_all(fd, pattern_bytes(offset, 1 << 20))) return;
      },
      rig.socket_path("download.sock"));
  ConnProbe connection;
  ASSERT_TRUE(rig.start_ready(connection, rig.bridge_command("download.sock")));
  StreamProbe stream;
  ASSERT_TRUE(rig.open_attached(connection, stream));
  std::string got = read_some(stream.peer, 1 << 20, 30s);
  std::this_thread::sleep_for(5s);
  bool eof = false;
  got += read_some(stream.peer, kSize + 1 - got.size(), 60s, &eof);
  EXPECT_EQ(got.size(), kSize);
  EXPECT_EQ(sha256_hex(got), ivrel::core_test::pattern_sha256(kSize));
  EXPECT_TRUE(eof);
  EXPECT_EQ(connection.events().size(), 1u);
}

TEST(BridgeStreamSlow, FrozenHelperDoesNotEndTheBridge) {
  BridgeRig rig;
  constexpr size_t kSize = 16u << 20;
  ScriptedTarget target([](int fd, ScriptedTarget::Record& record) { record.received = read_some(fd, SIZE_MAX, 120s); },
                        rig.socket_path("upload.sock"));
  ConnProbe connection;
  ASSERT_TRUE(rig.start_ready(connection, rig.bridge_command("upload.sock")));
  pid_t helper = rig.helper_pid("upload.sock");
  ASSERT_GT(helper, 0);
  StreamProbe upload;
  ASSERT_TRUE(rig.open_attached(connection, upload));

  ASSERT_EQ(kill(helper, SIGSTOP), 0);
  auto stopped_at = std::chrono::steady_clock::now();
  std::thread writer([&] {
    for (size_t offset = 0; offset < kSize; offset += 1 << 20)
      if (!write_all(upload.peer, pattern_bytes(offset, 1 << 20))) return;
    shutdown(upload.peer, SHUT_WR);
  });
  // Local reads have stopped at the channel's limit...
  auto channel_full = [&] {
    size_t pending = 0;
    rig.on_reactor([&] {
      BridgeConnection* c = bridge_conn_get(rig.reactor(), connection.handle.index, connection.handle.generation);
      pending = c ? ssh_channel_pending_output(rig.reactor(), c->channel) : 0;
    });
    return pending >= 4000000;
  };
  bool full = wait_for(channel_full, 15s);
  // ... and a new stream's OPEN still fits, as does the keep-alive's turn.
  StreamProbe second;
  int opened = rig.open(connection, second);
  std::this_thread::sleep_until(stopped_at + 20s);
  kill(helper, SIGCONT);
  writer.join();
  EXPECT_TRUE(full);
  ASSERT_EQ(opened, 0);
  ASSERT_TRUE(second.wait_results(1));
  EXPECT_EQ(second.results()[0].first, BRIDGE_STREAM_OPENED);
  // Its end lets the target's second connection go.
  ASSERT_TRUE(rig.attach(second));
  shutdown(second.peer, SHUT_WR);
  ASSERT_TRUE(target.wait_done(60s));
  EXPECT_EQ(target.record().received.size(), kSize);
  EXPECT_EQ(sha256_hex(target.record().received), ivrel::core_test::pattern_sha256(kSize));
  std::vector<ConnEvent> events = connection.events();
  ASSERT_EQ(events.size(), 1u) << events.back().event << " " << events.back().message;
  EXPECT_EQ(events[0].event, BRIDGE_EVENT_READY);
}

}  // namespace
