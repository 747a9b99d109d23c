// Long relay runs against sshd: 64 MiB each way at once, back-pressure with
// a paused reader and a paused target, memory during 1 GiB to a slow
// reader, and a reopen that times out on a live connection.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "ssh/core/tests/queue_helpers.h"
#include "ssh/core/tests/relay_harness.h"
#include "ssh/core/tests/relay_targets.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::core_test;
using namespace ivrel::test;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1 << 20;

struct Rig {
  explicit Rig(SshdOptions options = {}) : sshd(options) { sshd.authorize(current_user_name(), key.public_line); }
  KeyFile key = key_file({KeyType::kEd25519});
  SshdFixture sshd;
  RelayPool pool{sshd, read_file(key.path)};
};

// The largest buffered amounts of one relay, sampled on its reactor.
class BufferSampler {
 public:
  BufferSampler(RelayPool& pool, RelayProbe& relay) : pool_(pool), relay_(relay) {
    thread_ = std::thread([this] {
      while (!stop_) {
        pool_.on_reactor(relay_.reactor, [&] {
          RelaySlot* slot = ssh_relay_slot(relay_.reactor, relay_.ref.index, relay_.ref.generation);
          if (!slot || !slot->stream) return;
          to_socket_max = std::max(to_socket_max.load(), ssh_channel_buffer_size(&slot->stream->to_socket));
          to_channel_max = std::max(to_channel_max.load(), ssh_channel_buffer_size(&slot->stream->to_channel));
          to_channel_end_max = std::max(to_channel_end_max.load(), slot->stream->to_channel.end);
        });
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~BufferSampler() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void reset() { to_socket_max = to_channel_max = to_channel_end_max = 0; }
  std::atomic<size_t> to_socket_max{0};
  std::atomic<size_t> to_channel_max{0};
  // Local reads stop when the buffer's end reaches the limit; the part before
  // its start may already have gone out as channel data.
  std::atomic<size_t> to_channel_end_max{0};

 private:
  RelayPool& pool_;
  RelayProbe& relay_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RelaySlow, SixtyFourMebibytesEachWayAtOnce) {
  Rig rig;
  TempDir dir;
  ByteServer tcp_echo({.mode = ByteServer::Mode::kEcho});
  ByteServer unix_echo({.mode = ByteServer::Mode::kEcho, .unix_path = dir.file("echo.sock")});
  const size_t size = 64 * kMiB;
  const std::string expected = pattern_sha256(size);
  for (bool unix_route : {false, true}) {
    SCOPED_TRACE(unix_route ? "direct-streamlocal" : "direct-tcpip");
    auto relay = unix_route ? rig.pool.unix_socket(unix_echo.unix_path()) : rig.pool.tcp(tcp_echo.port());
    ASSERT_EQ(relay->wait_attached(), 0);
    DuplexResult result = duplex(relay->peer, size, size, false, 240s);
    EXPECT_EQ(result.written, size);
    EXPECT_EQ(result.read, size);
    EXPECT_EQ(result.read_sha256, expected);
  }
  {
    SCOPED_TRACE("a web server on a Unix socket");
    NginxFixture web;
    web.write_pattern("big.bin", size);
    auto relay = rig.pool.unix_socket(web.unix_socket_path());
    ASSERT_EQ(relay->wait_attached(), 0);
    ASSERT_TRUE(write_all(relay->peer, "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n"));
    bool eof = false;
    std::string response = read_some(relay->peer, size + 4096, 120s, &eof);
    EXPECT_TRUE(eof);
    size_t body = response.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(response.size() - body - 4, size);
    EXPECT_EQ(sha256_hex(response.substr(body + 4)), expected);
  }
}

// Neither buffer of a relay ever holds more than the 2 MiB window or limit:
// a paused local reader stops the server side, a paused target stops local
// reads, and every byte arrives afterwards.
TEST(RelaySlow, BackPressureBoundsBothBuffers) {
  Rig rig;
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  auto relay = rig.pool.tcp(echo.port());
  ASSERT_EQ(relay->wait_attached(), 0);
  const size_t size = 64 * kMiB;
  std::atomic<size_t> written{0};
  std::thread writer([&] {
    for (size_t offset = 0; offset < size; offset += kMiB) {
      if (!write_all(relay->peer, pattern_bytes(offset, kMiB))) return;
      written = offset + kMiB;
    }
  });
  BufferSampler sampler(rig.pool, *relay);
  std::string received;
  auto drain = [&](std::chrono::milliseconds for_how_long) {
    auto end = std::chrono::steady_clock::now() + for_how_long;
    while (std::chrono::steady_clock::now() < end) received += read_some(relay->peer, 4 * kMiB, 100ms);
  };

  // The target pauses: what it no longer takes ends up in the to-channel
  // buffer, which fills up to its limit and no further, and the writer is
  // held back.
  kill(echo.pid(), SIGSTOP);
  auto until = std::chrono::steady_clock::now() + 30s;
  while (sampler.to_channel_end_max.load() < SSH_RELAY_BUFFER_SIZE && std::chrono::steady_clock::now() < until)
    drain(100ms);
  EXPECT_EQ(sampler.to_channel_end_max.load(), SSH_RELAY_BUFFER_SIZE);
  drain(1s);
  size_t held_at = written;
  drain(1s);
  EXPECT_EQ(written.load(), held_at);
  EXPECT_LE(sampler.to_channel_max.load(), SSH_RELAY_BUFFER_SIZE);
  EXPECT_LE(sampler.to_channel_end_max.load(), SSH_RELAY_BUFFER_SIZE);
  kill(echo.pid(), SIGCONT);

  // The local reader pauses: the to-socket buffer never holds more than the
  // channel window, and the server side stops.
  sampler.reset();
  std::this_thread::sleep_for(3s);
  EXPECT_LT(written.load(), size) << "the writer should be held back";
  EXPECT_LE(sampler.to_socket_max.load(), SSH_RELAY_BUFFER_SIZE);
  EXPECT_GT(sampler.to_socket_max.load(), 0u);

  received += read_some(relay->peer, size - received.size(), 120s);
  writer.join();
  sampler.finish();
  EXPECT_LE(sampler.to_socket_max.load(), SSH_RELAY_BUFFER_SIZE);
  ASSERT_EQ(received.size(), size);
  EXPECT_EQ(sha256_hex(received), pattern_sha256(size));
}

long resident_kib() {
  std::string statm = read_file("/proc/self/statm");
  long pages = 0, resident = 0;
  sscanf(statm.c_str(), "%ld %ld", &pages, &resident);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(RelaySlow, MemoryStaysBoundedForASlowReader) {
  Rig rig;
  const size_t size = 1024 * kMiB;
  ScriptedTarget source([&](int fd, ScriptedTarget::Record&) {
    const std::string chunk = pattern_bytes(0, kMiB);
    for (size_t sent = 0; sent < size; sent += kMiB)
      if (!write_all(fd, chunk)) return;
  });
  auto relay = rig.pool.tcp(source.port());
  ASSERT_EQ(relay->wait_attached(), 0);
  const long before = resident_kib();
  long peak = before;
  size_t received = 0;
  std::vector<char> buffer(256 * 1024);
  auto end = std::chrono::steady_clock::now() + 200s;
  while (received < size && std::chrono::steady_clock::now() < end) {
    ssize_t n = recv(relay->peer, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
    std::this_thread::sleep_for(1ms);
    if ((received & (16 * kMiB - 1)) < buffer.size()) peak = std::max(peak, resident_kib());
  }
  EXPECT_EQ(received, size);
  EXPECT_LT(peak - before, 32 * 1024) << "resident memory grew from " << before << " KiB to " << peak << " KiB";
}

// A reopen that times out because its target is slow closes only that
// relay: the live connection it was tried on, and the relays on it, stay.
TEST(RelaySlow, SlowTargetDuringReopenLeavesOtherRelays) {
  SshdOptions options;
  options.mode = SshdOptions::Mode::kAcceptor;
  Rig rig(options);
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  StallingListener stalling;
  SessionRef first{};
  ASSERT_NE(rig.pool.session(&first), nullptr);
  auto slow = rig.pool.tcp(stalling.port());
  auto other = rig.pool.tcp(echo.port());
  ASSERT_EQ(slow->wait_attached(), 0);
  ASSERT_EQ(other->wait_attached(), 0);
  ASSERT_TRUE(stalling.fill());

  rig.sshd.signal_connection(0, SIGKILL);
  ASSERT_TRUE(wait_for(
      [&] {
        return get_on<bool>(rig.pool.control(), [&] {
          return ssh_pool_session_at(rig.pool.pool(), first.index, first.generation) == nullptr;
        });
      },
      20s));
  ASSERT_TRUE(write_all(other->peer, "moved"));
  ASSERT_EQ(read_some(other->peer, 5, 20s), "moved");
  SessionRef second{};
  ASSERT_NE(rig.pool.session(&second), nullptr);

  // The slow relay's reopen times out after 10 s and only it ends.
  bool eof = false;
  read_some(slow->peer, 1, 30s, &eof);
  EXPECT_TRUE(eof);
  ASSERT_TRUE(write_all(other->peer, "still here"));
  EXPECT_EQ(read_some(other->peer, 10, 10s), "still here");
  SessionRef now{};
  ASSERT_NE(rig.pool.session(&now), nullptr);
  EXPECT_EQ(now.index, second.index);
  EXPECT_EQ(now.generation, second.generation);
  EXPECT_EQ(rig.sshd.connection_count(), 2u);
}

}  // namespace
