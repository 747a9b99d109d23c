// Long channel runs against sshd: forty channels in a row (each a new server
// session), fifty megabytes through one channel while the server
// re-exchanges keys every 256 KiB, and an upload through a
// 1 Mbit/s relay during which the validation keepalive waits behind a
// mebibyte of data.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "ssh/core/tests/channel_live.h"
#include "ssh/core/tests/queue_helpers.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::CommandProbe;
using ivrel::core_test::key_login;
using ivrel::core_test::LiveSession;
using ivrel::core_test::sha256_hex;
using namespace ivrel::test;
using namespace std::chrono_literals;

TEST(SshdChannelsSlow, FortyChannelsInARowLeaveNoLiveSlots) {
  SshdFixture sshd;
  KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(key_login("").user, key.public_line);
  LiveSession session(sshd.port(), key_login(read_file(key.path)));
  ASSERT_TRUE(session.ready());
  for (int i = 0; i < 40; ++i) {
    CommandProbe probe("echo " + std::to_string(i), "");
    ASSERT_TRUE(session.run(probe)) << i;
    EXPECT_EQ(probe.output(0), std::to_string(i) + "\n");
  }
  uint64_t created = 0, freed = 0, taken = 0;
  session.on_queue([&] {
    taken = session.reactor()->channel_slots.taken;
    ssh_reactor_teardown_stats(session.reactor(), &created, &freed);
  });
  EXPECT_EQ(created, 40u);
  EXPECT_EQ(freed, 40u);
  EXPECT_EQ(taken, 1u);  // one slot's memory served every channel
}

TEST(SshdChannelsSlow, FiftyMegabytesAcrossKeyReExchanges) {
  SshdFixture sshd({.overrides = {{"RekeyLimit", "256K"}}});
  KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(key_login("").user, key.public_line);
  LiveSession session(sshd.port(), key_login(read_file(key.path)));
  ASSERT_TRUE(session.ready());
  std::mt19937 random(5);
  std::string input(50 * 1000 * 1000, '\0');
  for (char& c : input) c = static_cast<char>(random());
  CommandProbe probe("cat", input);
  ASSERT_TRUE(session.run(probe, 5000, 240s));
  EXPECT_EQ(probe.bytes(0), input.size());
  EXPECT_EQ(probe.digest(0), sha256_hex(input));
  EXPECT_EQ(probe.exit_status(), 0u);
  EXPECT_FALSE(session.failed());
  EXPECT_GE(count_of(sshd.log(), "SSH2_MSG_KEXINIT sent"), 4u);
}

// Forwards one connection to 127.0.0.1:target, client-to-server bytes at
// most `rate` per second.
class ThrottledRelay {
 public:
  ThrottledRelay(int target, size_t rate) : target_(target), rate_(rate) {
    listener_ = listen_loopback(1, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  ~ThrottledRelay() {
    stop_ = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    pollfd wait{listener_, POLLIN, 0};
    while (!stop_ && poll(&wait, 1, 100) == 0) {
    }
    if (stop_) return;
    int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(target_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address);
    char buffer[65536];
    const size_t per_tick = rate_ / 100;  // every 10 ms
    auto next = std::chrono::steady_clock::now();
    size_t budget = 0;
    while (!stop_) {
      pollfd fds[2] = {{client, static_cast<short>(budget > 0 ? POLLIN : 0), 0}, {server, POLLIN, 0}};
      poll(fds, 2, 10);
      auto now = std::chrono::steady_clock::now();
      if (now >= next) {
        budget = per_tick;
        next = now + 10ms;
      }
      if (fds[1].revents & (POLLIN | POLLHUP)) {
        ssize_t n = read(server, buffer, sizeof buffer);
        if (n <= 0 || write(client, buffer, static_cast<size_t>(n)) != n) break;
      }
      if (budget > 0 && (fds[0].revents & (POLLIN | POLLHUP))) {
        ssize_t n = read(client, buffer, std::min(budget, sizeof buffer));
        if (n <= 0 || write(server, buffer, static_cast<size_t>(n)) != n) break;
        budget -= static_cast<size_t>(n);
      }
    }
    close(client);
    close(server);
  }

  int target_;
  size_t rate_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(SshdChannelsSlow, ThrottledUploadIsNotDeclaredDead) {
  SshdFixture sshd;
  KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(key_login("").user, key.public_line);
  ThrottledRelay relay(sshd.port(), 125000);  // 1 Mbit/s upward
  LiveSession session(relay.port(), key_login(read_file(key.path)));
  ASSERT_TRUE(session.ready());
  // About a mebibyte stays queued in our socket ahead of anything new.
  session.on_queue([&] {
    int size = 512 * 1024;
    setsockopt(session.reactor()->socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  });
  const size_t total = 3 << 20;
  CommandProbe probe("wc -c", std::string(total, 'u'));
  ASSERT_EQ(session.start(probe, 0), 0);
  std::this_thread::sleep_for(2s);
  // As if the upload had gone on for more than a minute: the next data
  // packet sends the keepalive, behind what is already queued.
  for (int i = 0; i < 30; ++i) {
    session.backdate(61);
    std::this_thread::sleep_for(100ms);
  }
  // A connection declared dead ends nothing by itself: watch for both.
  ASSERT_TRUE(ivrel::core_test::wait_for([&] { return probe.wait_end(100ms) || session.failed(); }, 120s));
  ASSERT_FALSE(session.failed());
  EXPECT_EQ(probe.output(0), std::to_string(total) + "\n");
  EXPECT_NE(sshd.log().find("keepalive@ivrelssh.org"), std::string::npos);
}

}  // namespace
