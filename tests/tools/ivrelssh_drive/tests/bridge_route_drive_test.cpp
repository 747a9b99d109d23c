// ivrelssh-drive http-proxy reaching Unix sockets through socket bridges,
// with curl, sshd, nginx and the packaged helper: a plain bridge where the
// server refuses direct-streamlocal channels (shared by concurrent requests,
// started again once after its helper was killed, kept by requests that
// arrive while idle bridges are closed), root-only sockets through sudo
// bridges for each of the rig's sudo situations, and clients that give up
// while their stream opens.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"
#include "tests/tools/ivrelssh_drive/tests/proxy_drive.h"

namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

std::string sudo_password() {
  const char* set = std::getenv("IVREL_TEST_PASSWORD");
  return set && *set ? set : "ivrel-test-password";
}

// The status code curl got for the socket's file (000 when the transfer
// failed); the body goes to `body_file` when given.
std::string fetch(const ProxyDrive& proxy, const std::string& socket, const std::string& file,
                  const std::string& body_file = "/dev/null") {
  return run_capture("curl -s --max-time 120 -o " + body_file + " -w '%{http_code}' -x " + proxy.url() + " http://" +
                     drive_line({"encode-host", socket}) + "/" + file);
}

size_t open_descriptors(pid_t pid) {
  size_t count = 0;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// sshd that refuses direct-streamlocal channels, nginx on a Unix socket,
// and the driver as root with that socket on its allowlist.
struct PlainBridgeRig {
  PlainBridgeRig() : proxy(sshd, {.allowed_sockets = {web.unix_socket_path()}}) {
    web.write("hello.txt", "hello through a bridge\n");
  }
  // The driver ends cleanly (a sanitizer's report would end it otherwise).
  ~PlainBridgeRig() { EXPECT_EQ(proxy.stop(), 0) << proxy.err(); }
  NginxFixture web{{.tls = false}};
  SshdFixture sshd{{.overrides = {{"AllowStreamLocalForwarding", "no"}}}};
  ProxyDrive proxy;
};

// Two requests at once start one helper; killing it makes the next request
// start a new one, once, and load.
TEST(DriveBridgeRoute, PlainBridgeSharedAndStartedAgainAfterItsHelperDied) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  PlainBridgeRig rig;
  ASSERT_GT(rig.proxy.port(), 0) << rig.proxy.err();
  const std::string socket = rig.web.unix_socket_path();
  std::string first, second;
  std::thread other([&] { second = fetch(rig.proxy, socket, "hello.txt"); });
  first = fetch(rig.proxy, socket, "hello.txt");
  other.join();
  EXPECT_EQ(first, "200") << rig.proxy.err();
  EXPECT_EQ(second, "200") << rig.proxy.err();
  std::vector<BridgeHelper> helpers = bridge_helpers(socket);
  ASSERT_EQ(helpers.size(), 1u);

  ASSERT_EQ(kill(helpers[0].pid, SIGKILL), 0);
  for (int i = 0; i < 250 && !bridge_helpers(socket).empty(); ++i) std::this_thread::sleep_for(20ms);
  TempDir out;
  EXPECT_EQ(fetch(rig.proxy, socket, "hello.txt", out.file("body")), "200") << rig.proxy.err();
  EXPECT_EQ(read_file(out.file("body")), "hello through a bridge\n");
  std::vector<BridgeHelper> after = bridge_helpers(socket);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].pid, helpers[0].pid);
  EXPECT_EQ(count_of(rig.proxy.err(), "forwarding denied"), 0u) << rig.proxy.err();
}

// The session's idle retirement closes bridges between requests; a request
// that took the bridge after the listing keeps it (or, when it came just
// after the close, starts it again) and loads either way.
TEST(DriveBridgeRoute, RequestsWhileBridgesCloseStillLoad) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  PlainBridgeRig rig;
  ASSERT_GT(rig.proxy.port(), 0) << rig.proxy.err();
  const std::string socket = rig.web.unix_socket_path();
  const size_t size = size_t{8} << 20;
  rig.web.write_pattern("body.bin", size);
  TempDir out;
  std::mt19937 random(7);
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    std::string status;
    std::thread request([&] { status = fetch(rig.proxy, socket, "body.bin", out.file("body")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 60));
    rig.proxy.send_line("close-bridges");
    request.join();
    EXPECT_EQ(status, "200") << rig.proxy.err();
    EXPECT_EQ(read_file(out.file("body")).size(), size);
  }
  for (int i = 0; i < 250 && count_of(rig.proxy.out(), "closed-bridges") < 20; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count_of(rig.proxy.out(), "closed-bridges"), 20u) << rig.proxy.out();
}

// A browser slower than the bridge holds the helper's bytes back without
// losing any; browsers that leave in the middle of an answer end their
// streams, and the bridge serves the next request, fast, byte for byte.
TEST(DriveBridgeRoute, SlowAndLeavingBrowsers) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  PlainBridgeRig rig;
  ASSERT_GT(rig.proxy.port(), 0) << rig.proxy.err();
  const size_t size = size_t{12} << 20;
  rig.web.write_pattern("big.bin", size);
  const std::string url =
      "-x " + rig.proxy.url() + " http://" + drive_line({"encode-host", rig.web.unix_socket_path()}) + "/big.bin";
  TempDir out;
  int status = -1;
  run_capture("curl -sS --max-time 30 --limit-rate 6M -o " + out.file("slow") + " " + url, &status);
  EXPECT_EQ(status, 0) << rig.proxy.err();
  std::string body = read_file(out.file("slow"));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == pattern_bytes(0, size));
  for (int i = 0; i < 3; i++) {
    run_capture("curl -sS --limit-rate 1M --max-time 1 -o /dev/null " + url, &status);
    EXPECT_EQ(status, 28);  // curl's time-out
  }
  run_capture("curl -sS --max-time 30 -o " + out.file("fast") + " " + url, &status);
  EXPECT_EQ(status, 0) << rig.proxy.err();
  body = read_file(out.file("fast"));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == pattern_bytes(0, size));
  EXPECT_EQ(bridge_helpers(rig.web.unix_socket_path()).size(), 1u);
}

// Clients that close their connection 0 to 35 ms after the request, while
// the bridge starts or the stream opens: every descriptor they cost the
// driver is closed again.
// CONNECT tunnels to an echo and a sink on Unix sockets, through a plain
// bridge: the bytes towards the helper take the stream's own way from the
// proxy, and its end follows them.
TEST(DriveBridgeRoute, TunnelsCarryEveryByteAndEndAfterTheLast) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  TempDir dir("ivrel-bridge-tunnel-");
  ByteServer echo({.mode = ByteServer::Mode::kEcho, .unix_path = dir.file("echo.sock")});
  ByteServer sink({.mode = ByteServer::Mode::kSink, .unix_path = dir.file("sink.sock")});
  SshdFixture sshd{{.overrides = {{"AllowStreamLocalForwarding", "no"}}}};
  ProxyDrive proxy(sshd, {.allowed_sockets = {echo.unix_path(), sink.unix_path()}});
  ASSERT_GT(proxy.port(), 0);
  expect_tunnels_carry_every_byte(proxy, drive_line({"encode-host", echo.unix_path()}) + ":80",
                                  drive_line({"encode-host", sink.unix_path()}) + ":80", sink);
  EXPECT_EQ(bridge_helpers(echo.unix_path()).size(), 1u);
  EXPECT_EQ(proxy.stop(), 0) << proxy.err();
}

TEST(DriveBridgeRoute, ClientsGivingUpMidOpenLeaveNoDescriptor) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  PlainBridgeRig rig;
  ASSERT_GT(rig.proxy.port(), 0) << rig.proxy.err();
  const std::string socket = rig.web.unix_socket_path();
  const std::string request = "GET http://" + drive_line({"encode-host", socket}) +
                              "/hello.txt HTTP/1.1\r\nHost: x\r\n" + ProxyDrive::auth_header() + "\r\n";
  auto give_up = [&](int delay_ms) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(rig.proxy.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    }
    close(fd);
  };
  // While the bridge starts...
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) clients.emplace_back(give_up, i * 35 / 24);
  for (std::thread& client : clients) client.join();
  clients.clear();
  EXPECT_EQ(fetch(rig.proxy, socket, "hello.txt"), "200") << rig.proxy.err();
  for (int i = 0; i < 250 && open_descriptors(rig.proxy.pid()) == 0; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(500ms);
  const size_t settled = open_descriptors(rig.proxy.pid());
  // ...and while streams open on the running bridge.
  for (int i = 0; i < 24; ++i) clients.emplace_back(give_up, i * 35 / 24);
  for (std::thread& client : clients) client.join();
  size_t now = 0;
  for (int i = 0; i < 250 && (now = open_descriptors(rig.proxy.pid())) != settled; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(now, settled);
  EXPECT_EQ(fetch(rig.proxy, socket, "hello.txt"), "200") << rig.proxy.err();
  EXPECT_EQ(bridge_helpers(socket).size(), 1u);
}

// A root-only socket through a sudo bridge, as each of the rig's users: the
// password user's page loads once the driver answers the preparation event
// with the password (64 MiB byte-exact), and a wrong password is refused
// with code 12 after exactly one attempt; the NOPASSWD user needs no event;
// the user without sudo gets sudo's refusal.
TEST(DriveBridgeRoute, RootSocketsThroughSudoBridges) {
  if (!running_as_root()) GTEST_SKIP() << "needs root";
  MachineLock root_copies(kSudoBridgeRootLock);
  MachineLock log_lock(kSudoLogLock);
  NginxFixture web({.tls = false, .root_only_socket = true});
  const size_t big = size_t{64} << 20;
  web.write_pattern("big.bin", big);
  web.write("hello.txt", "root only\n");
  const std::string socket = web.root_socket_path();
  SshdFixture sshd;
  struct Case {
    std::string user;
    std::optional<std::string> password;
    std::string status;
    std::string preparation;  // what the driver's stderr says of it; empty: no event
    bool big;
  } cases[] = {
      {"ivreltest", sudo_password(), "200", "socket prepared: " + socket, true},
      {"ivreltest", std::string("not-the-password"), "502", "socket preparation failed: " + socket + " kind 1 code 12",
       false},
      {"ivreltest-nopw", std::nullopt, "200", "", false},
      {"ivreltest-nosudo", sudo_password(), "502",
       "socket preparation failed: " + socket + " kind 1 code 10: ivreltest-nosudo is not in the sudoers file.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + (c.password ? " with " + *c.password : ""));
    std::optional<TestUser> user = test_user(c.user);
    if (!user) GTEST_SKIP() << "needs the rig's test user " << c.user;
    HomeLock home(c.user);
    size_t log_start = read_file(kTestSudoLog).size();
    ProxyDrive proxy(sshd, {.allowed_sockets = {socket}, .login_user = c.user, .sudo_password = c.password});
    ASSERT_GT(proxy.port(), 0) << proxy.err();
    TempDir out;
    EXPECT_EQ(fetch(proxy, socket, "hello.txt", out.file("body")), c.status) << proxy.err();
    if (c.status == "200") EXPECT_EQ(read_file(out.file("body")), "root only\n");
    if (c.preparation.empty()) {
      EXPECT_EQ(count_of(proxy.err(), "socket preparation"), 0u) << proxy.err();
    } else {
      EXPECT_EQ(count_of(proxy.err(), "socket preparation: " + socket + "\n"), 1u) << proxy.err();
      EXPECT_EQ(count_of(proxy.err(), c.preparation), 1u) << proxy.err();
    }
    std::string log = read_file(kTestSudoLog);
    size_t wrong =
        count_of(log.substr(std::min(log_start, log.size())), " : " + c.user + " : 1 incorrect password attempt");
    EXPECT_EQ(wrong, c.password == std::optional<std::string>("not-the-password") ? 1u : 0u) << log.substr(log_start);
    if (c.big) {
      EXPECT_EQ(fetch(proxy, socket, "big.bin", out.file("big")), "200");
      std::string body = read_file(out.file("big"));
      EXPECT_EQ(body.size(), big);
      EXPECT_TRUE(body == pattern_bytes(0, big));
      EXPECT_EQ(count_of(proxy.err(), "socket preparation: "), 1u) << "the running sudo bridge is used";
    }
    EXPECT_EQ(proxy.stop(), 0) << proxy.err();
  }
  EXPECT_TRUE(web.stop().empty());
}

}  // namespace
