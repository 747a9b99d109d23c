// The helper's idle limit with real time: a minute of silence ends bridge
// and service mode, a PING now and then keeps them, and frames that queued
// up while a socket write blocked for over a minute are still served.
// Every variant runs at once, so the whole test takes a little over a minute.
#include <unistd.h>

#include <thread>

#include "bridge-helper/tests/helper_process.h"
#include "tests/support/web_targets.h"

namespace ivrel::bridge_test {
namespace {

using Clock = std::chrono::steady_clock;

class IdleCase {
 public:
  IdleCase(const HelperVariant& variant) : variant_(variant) {
    dir_ = open_temp_dir("ivrel-helper-idle-");
    sock_ = dir_->file("s.sock");
    write_list(dir_->file("allow"), sock_ + "\n", geteuid(), getegid());
  }

  std::vector<std::string> command(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"--user-allowlist", dir_->file("allow"), "--system-allowlist",
                                     dir_->file("allow")};
    args.insert(args.end(), words.begin(), words.end());
    return args;
  }

  // No frame at all after READY: the helper ends by itself, cleanly.
  void quiet_bridge() {
    ListeningSocket s(sock_);
    HelperSession h(variant_, command({"bridge", "--socket", sock_}));
    h.expect(BRIDGE_FRAME_READY, 0);
    auto start = Clock::now();
    EXPECT_EQ(h.wait_exit(90s), 0) << variant_.name;
    EXPECT_GE(Clock::now() - start, 59s) << variant_.name;
  }

  // PING every 14 s keeps the service past its idle limit.
  void pinged_service() {
    HelperSession h(variant_, command({"service"}));
    h.expect(BRIDGE_FRAME_READY, 0);
    auto start = Clock::now();
    for (int i = 1; i <= 4; ++i) {
      std::this_thread::sleep_until(start + i * 14s);
      h.send(BRIDGE_FRAME_PING, 0, "p" + std::to_string(i));
      EXPECT_EQ(h.expect(BRIDGE_FRAME_PONG, 0).payload, "p" + std::to_string(i)) << variant_.name;
    }
    std::this_thread::sleep_until(start + 66s);
    EXPECT_FALSE(h.wait_exit(0ms)) << variant_.name << " ended although pinged";
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << variant_.name;
  }

  // The server never accepts, so the helper's write blocks until the
  // server goes away 62 s later, longer than the idle limit, while more
  // frames wait on its input.
  void stuck_write() {
    test::ByteServer server({.mode = test::ByteServer::Mode::kHangAccept, .unix_path = sock_});
    auto start = Clock::now();
    HelperSession h(variant_, command({"bridge", "--socket", sock_}));
    h.expect(BRIDGE_FRAME_READY, 0);
    h.send(BRIDGE_FRAME_OPEN, 1);
    h.expect(BRIDGE_FRAME_OPEN_OK, 1);
    std::thread writer([&] {
      std::string chunk(65536, 'w');
      for (int i = 0; i < 64; ++i) {
        if (!h.send(BRIDGE_FRAME_DATA, 1, chunk)) return;
      }
      h.send(BRIDGE_FRAME_DATA, 99, "to nobody");
    });
    std::this_thread::sleep_until(start + 62s);
    server.stop();
    // The failed write closes stream 1; its later frames get CLOSE too.
    std::optional<Frame> f;
    while ((f = h.next(30s)) && f->type == BRIDGE_FRAME_CLOSE && f->id == 1) {
    }
    ASSERT_TRUE(f) << variant_.name << " sent nothing more; stderr: " << h.error_text();
    EXPECT_EQ(frame_name(f->type), "CLOSE") << variant_.name;
    EXPECT_EQ(f->id, 99u) << variant_.name;
    writer.join();
    EXPECT_FALSE(h.wait_exit(0ms)) << variant_.name << " ended with frames waiting";
    h.close_input();
    EXPECT_EQ(h.wait_exit(), 0) << variant_.name;
  }

 private:
  HelperVariant variant_;
  std::unique_ptr<test::TempDir> dir_;
  std::string sock_;
};

TEST(HelperIdle, IdleLimitCountsOnlyInputFrames) {
  std::vector<std::unique_ptr<IdleCase>> cases;
  std::vector<std::thread> threads;
  for (const auto& v : helper_variants()) {
    for (auto run : {&IdleCase::quiet_bridge, &IdleCase::pinged_service, &IdleCase::stuck_write}) {
      cases.push_back(std::make_unique<IdleCase>(v));
      threads.emplace_back([c = cases.back().get(), run] { (c->*run)(); });
    }
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace ivrel::bridge_test
