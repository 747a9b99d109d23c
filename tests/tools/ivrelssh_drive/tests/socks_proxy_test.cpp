// ivrelssh-drive socks-proxy against sshd, with curl and raw SOCKS5 clients:
// the server's loopback and Unix sockets reached through the forwarder's
// relays, and how each refusal of the server reaches the client and the
// forwarding-denied handler.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

constexpr char kUser[] = "proxy-user";
constexpr char kPassword[] = "proxy-password";

// `ivrelssh-drive socks-proxy` logged in with a key as the current user; it
// runs until its stdin closes and then exits 0.
class DriveSocks : public ProxyDrive {
 public:
  explicit DriveSocks(SshdFixture& sshd, std::vector<std::string> sockets = {})
      : ProxyDrive(sshd, {"socks-proxy", kUser, kPassword, std::move(sockets)}) {}
  ~DriveSocks() { EXPECT_EQ(stop(), 0) << err(); }

  // Lines of stderr that contain `text`.
  size_t count(const std::string& text) const { return count_of(err(), text); }
  // Waits up to 5 s for `n` such lines (the SOCKS server logs a failure
  // after it has closed the client).
  size_t wait_count(const std::string& text, size_t n) const {
    for (int i = 0; i < 250 && count(text) < n; ++i) std::this_thread::sleep_for(20ms);
    return count(text);
  }
  std::string curl(const std::string& url, const std::string& extra = "") const {
    std::string out;
    run_command({"/bin/sh", "-c",
                 "curl -s -o /dev/null -w '%{http_code}' --max-time 60 " + extra + " --socks5-hostname 127.0.0.1:" +
                     std::to_string(port()) + " --proxy-user " + kUser + ":" + kPassword + " '" + url + "'"},
                &out);
    return out;
  }
};

// A raw SOCKS5 client: greeting, authentication and a CONNECT by name.
class SocksClient {
 public:
  explicit SocksClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  }
  ~SocksClient() { close_now(); }
  void close_now() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void send(const std::string& bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  std::string read(size_t n, std::chrono::milliseconds limit = 10s) {
    std::string out;
    auto until = std::chrono::steady_clock::now() + limit;
    while (out.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      pollfd watch{fd_, POLLIN, 0};
      if (left.count() <= 0 || poll(&watch, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t got = recv(fd_, buffer, std::min(sizeof buffer, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  // Greeting and authentication; the reply to the authentication.
  std::string login(const std::string& password = kPassword) {
    send(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(read(2), std::string("\x05\x02", 2));
    send(std::string("\x01", 1) + char(sizeof kUser - 1) + kUser + char(password.size()) + password);
    return read(2);
  }
  void connect_to(const std::string& host, int port) {
    send(std::string("\x05\x01\x00\x03", 4) + char(host.size()) + host + char(port >> 8) + char(port & 255));
  }
  // The reply code of a CONNECT (the second byte), or -1.
  int reply(std::chrono::milliseconds limit = 10s) {
    std::string r = read(10, limit);
    return r.size() == 10 && r[0] == 5 ? static_cast<unsigned char>(r[1]) : -1;
  }

 private:
  int fd_ = -1;
};

TEST(DriveSocksProxy, LoopbackAndUnixSocketsOverSshd) {
  NginxFixture web({.tls = false});
  web.write("index.html", "<p>hi</p>");
  SshdFixture sshd;
  DriveSocks proxy(sshd, {web.unix_socket_path()});
  ASSERT_NE(proxy.port(), 0) << proxy.err();
  std::string loopback = "http://" + drive_line({"loopback-host"}) + ":" + std::to_string(web.port());
  EXPECT_EQ(proxy.curl(loopback + "/index.html"), "200");
  // A socket pseudo host on port 80 is nginx's Unix socket, over
  // direct-streamlocal; on any other port it is refused before SSH.
  std::string unix_host = drive_line({"encode-host", web.unix_socket_path()});
  EXPECT_EQ(proxy.curl("http://" + unix_host + "/index.html"), "200");
  EXPECT_TRUE(sshd.wait_for_log("direct-streamlocal")) << sshd.log().substr(0, 2000);
  SocksClient other_port(proxy.port());
  ASSERT_EQ(other_port.login(), std::string("\x01\x00", 2));
  other_port.connect_to(unix_host, 443);
  EXPECT_EQ(other_port.reply(), 2);
  // A wrong password: 01 01 and one log line.
  SocksClient wrong(proxy.port());
  EXPECT_EQ(wrong.login("not-the-password"), std::string("\x01\x01", 2));
  EXPECT_EQ(wrong.read(1, 2s), "");
  EXPECT_EQ(proxy.wait_count("SOCKS authentication failed.", 1), 1u) << proxy.err();
  EXPECT_EQ(proxy.count("forwarding denied"), 0u) << proxy.err();
}

TEST(DriveSocksProxy, RefusalsOfTheServer) {
  int closed_port = free_tcp_port();
  NginxFixture web({.tls = false});
  SshdFixture sshd(
      {.overrides = {{"PermitOpen", "127.0.0.1:" + std::to_string(web.port())}, {"AllowStreamLocalForwarding", "no"}}});
  DriveSocks proxy(sshd, {web.unix_socket_path()});
  ASSERT_NE(proxy.port(), 0) << proxy.err();
  // PermitOpen: not allowed, and one call of the denied handler with the
  // host, the port, no socket path, kind 2 and reason 1.
  SocksClient denied(proxy.port());
  ASSERT_EQ(denied.login(), std::string("\x01\x00", 2));
  denied.connect_to("127.0.0.1", closed_port);
  EXPECT_EQ(denied.reply(), 2);
  EXPECT_EQ(proxy.count("forwarding denied: proxy " + std::to_string(proxy.port()) + " host 127.0.0.1 port " +
                        std::to_string(closed_port) + " path  kind 2 code 9 reason 1:"),
            1u)
      << proxy.err();
  // Streamlocal forwarding switched off: the socket route falls back to a
  // plain bridge, which reaches the socket; the server's refusal of the
  // direct channel is no forwarding refusal.
  web.write("index.html", "through a bridge");
  SocksClient socket(proxy.port());
  ASSERT_EQ(socket.login(), std::string("\x01\x00", 2));
  socket.connect_to(drive_line({"encode-host", web.unix_socket_path()}), 80);
  EXPECT_EQ(socket.reply(), 0);
  socket.send("GET /index.html HTTP/1.0\r\nHost: x\r\n\r\n");
  std::string response = socket.read(4096);
  EXPECT_EQ(response.rfind("HTTP/1.1 200", 0), 0u) << response;
  EXPECT_NE(response.find("through a bridge"), std::string::npos) << response;
  EXPECT_EQ(proxy.count("forwarding denied"), 1u) << proxy.err();
}

TEST(DriveSocksProxy, ClosedPortIsRefused) {
  int closed_port = free_tcp_port();
  SshdFixture sshd;
  DriveSocks proxy(sshd);
  ASSERT_NE(proxy.port(), 0) << proxy.err();
  SocksClient client(proxy.port());
  ASSERT_EQ(client.login(), std::string("\x01\x00", 2));
  client.connect_to("127.0.0.1", closed_port);
  EXPECT_EQ(client.reply(), 5);
}

// An open that times out is tried once more on the same connection, which
// keeps serving a long download meanwhile.
TEST(DriveSocksProxy, HangingTargetTimesOutTwiceWithoutDroppingTheConnection) {
  // nginx paces the download itself: curl's own rate limit runs well ahead
  // of its figure when the bytes come in large bursts.
  NginxFixture web({.tls = false, .unix_socket = false, .extra_server_config = "limit_rate 320k;"});
  constexpr size_t kSize = 9 << 20;
  web.write_pattern("big.bin", kSize);
  ByteServer hang({.mode = ByteServer::Mode::kHangConnect});
  SshdFixture sshd({.mode = SshdOptions::Mode::kAcceptor});
  DriveSocks proxy(sshd);
  ASSERT_NE(proxy.port(), 0) << proxy.err();
  std::string download_status;
  std::atomic<bool> downloaded{false};
  std::thread download([&] {
    // About 29 s at 320 KiB/s: longer than both opens together.
    download_status =
        proxy.curl("http://" + drive_line({"loopback-host"}) + ":" + std::to_string(web.port()) + "/big.bin");
    downloaded = true;
  });
  std::this_thread::sleep_for(500ms);
  SocksClient client(proxy.port());
  ASSERT_EQ(client.login(), std::string("\x01\x00", 2));
  auto started = std::chrono::steady_clock::now();
  client.connect_to("127.0.0.1", hang.port());
  EXPECT_EQ(client.reply(40s), 4);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 19s);
  EXPECT_FALSE(downloaded);
  download.join();
  EXPECT_EQ(download_status, "200");
  EXPECT_EQ(sshd.connection_count(), 1u);
}

// The client leaves while its channel is opening: the channel that opens
// afterwards is closed again and carries nothing.
TEST(DriveSocksProxy, ClientLeavingDuringTheOpenCancelsTheRelay) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  SshdFixture sshd({.mode = SshdOptions::Mode::kAcceptor});
  DriveSocks proxy(sshd);
  ASSERT_NE(proxy.port(), 0) << proxy.err();
  ASSERT_TRUE(sshd.wait_for_connections(1));
  SocksClient client(proxy.port());
  ASSERT_EQ(client.login(), std::string("\x01\x00", 2));
  sshd.signal_connection(0, SIGSTOP);
  client.connect_to("127.0.0.1", echo.port());
  std::this_thread::sleep_for(500ms);
  client.close_now();
  std::this_thread::sleep_for(300ms);
  sshd.signal_connection(0, SIGCONT);
  ASSERT_TRUE(echo.wait_connections(1));
  EXPECT_TRUE(echo.wait_closed(0));
  EXPECT_EQ(echo.received(0), "");
  // The connection goes on serving.
  SocksClient next(proxy.port());
  ASSERT_EQ(next.login(), std::string("\x01\x00", 2));
  next.connect_to("127.0.0.1", echo.port());
  ASSERT_EQ(next.reply(), 0);
  next.send("ping");
  EXPECT_EQ(next.read(4), "ping");
}

}  // namespace
