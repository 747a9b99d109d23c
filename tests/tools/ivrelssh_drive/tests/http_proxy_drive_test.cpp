// ivrelssh-drive http-proxy against sshd: curl, python websockets and nginx
// reach the server's loopback and Unix sockets through the real forwarder;
// the server's refusal and a lost server get their error pages; the driver
// ends cleanly when its stdin closes.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"
#include "tests/tools/ivrelssh_drive/tests/proxy_drive.h"

namespace {

using namespace ivrel::test;

std::string curl(const std::string& args, int* status = nullptr) {
  return run_capture("curl -sS --max-time 120 " + args + " 2>&1", status);
}

// The driver exited 0 after its stdin closed (a sanitizer report ends it
// otherwise).
void expect_clean_exit(ProxyDrive& proxy) {
  int status = proxy.stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << proxy.err();
}

TEST(DriveHttpProxy, NginxOnTheServersLoopbackUnixSocketAndTls) {
  NginxFixture web;
  web.write("hello.txt", "hello world\n");
  web.write("page.html", "<a href=\"http://127.0.0.1:3000/x\">x</a>");
  const size_t big = size_t{64} << 20;
  web.write_pattern("big.bin", big);
  SshdFixture sshd;
  ProxyDrive proxy(sshd, {.allowed_sockets = {web.unix_socket_path()}});
  ASSERT_GT(proxy.port(), 0);
  const std::string loopback = drive_line({"loopback-host"});
  const std::string at = loopback + ":" + std::to_string(web.port());
  TempDir out;
  int status = -1;

  EXPECT_EQ(curl("-x " + proxy.url() + " http://" + at + "/hello.txt", &status), "hello world\n");
  EXPECT_EQ(status, 0);
  // The server's Unix socket through its socket pseudo host (port 80).
  const std::string socket_host = drive_line({"encode-host", web.unix_socket_path()});
  EXPECT_EQ(curl("-x " + proxy.url() + " http://" + socket_host + "/hello.txt", &status), "hello world\n");
  EXPECT_EQ(status, 0);
  // Links to the server's loopback come back under the pseudo host.
  EXPECT_EQ(curl("-x " + proxy.url() + " http://" + at + "/page.html", &status),
            "<a href=\"http://" + loopback + ":3000/x\">x</a>");
  // A large body, re-chunked by the proxy, arrives byte-identical.
  curl("-x " + proxy.url() + " -o " + out.file("big") + " http://" + at + "/big.bin", &status);
  EXPECT_EQ(status, 0);
  std::string body = read_file(out.file("big"));
  EXPECT_EQ(body.size(), big);
  EXPECT_TRUE(body == pattern_bytes(0, big));
  body.clear();
  // TLS inside CONNECT to nginx on the server's loopback, the certificate
  // checked for the name it was made for.
  const std::string tls = std::to_string(web.tls_port());
  EXPECT_EQ(curl("--cacert " + tls_cert_path() + " -x " + proxy.url() + " --connect-to localhost:" + tls + ":" +
                     loopback + ":" + tls + " https://localhost:" + tls + "/hello.txt",
                 &status),
            "hello world\n");
  EXPECT_EQ(status, 0);
  expect_clean_exit(proxy);
}

// A browser slower than the tunnel holds the server's bytes back without
// losing any; one that leaves in the middle of an answer frees its channel,
// and the next request is served.
TEST(DriveHttpProxy, SlowAndLeavingBrowsers) {
  NginxFixture web({.tls = false, .unix_socket = false});
  const size_t size = size_t{12} << 20;
  web.write_pattern("big.bin", size);
  web.write("hello.txt", "hello world\n");
  SshdFixture sshd;
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  const std::string base =
      "-x " + proxy.url() + " http://" + drive_line({"loopback-host"}) + ":" + std::to_string(web.port());
  TempDir out;
  int status = -1;
  curl("--limit-rate 6M -o " + out.file("slow") + " " + base + "/big.bin", &status);
  EXPECT_EQ(status, 0);
  std::string body = read_file(out.file("slow"));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == pattern_bytes(0, size));
  body.clear();
  for (int i = 0; i < 3; i++) {
    curl("--limit-rate 1M --max-time 1 -o /dev/null " + base + "/big.bin", &status);
    EXPECT_EQ(status, 28);  // curl's time-out
  }
  EXPECT_EQ(curl(base + "/hello.txt", &status), "hello world\n");
  EXPECT_EQ(status, 0);
  expect_clean_exit(proxy);
}

// A CONNECT tunnel through the proxy to a target on the server's loopback;
// -1 when it does not open.
int open_tunnel(const ProxyDrive& proxy, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(proxy.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = drive_line({"loopback-host"}) + ":" + std::to_string(port);
  const std::string request =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + ProxyDrive::auth_header() + "\r\n";
  std::string head;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  }
  if (head.rfind("HTTP/1.1 200", 0) == 0) return fd;
  ADD_FAILURE() << "no tunnel: " << head;
  if (fd >= 0) close(fd);
  return -1;
}

// Sends `bytes` in pieces of random sizes, then ends the stream; gives up
// when the tunnel takes nothing for 30 seconds.
void send_in_pieces(int fd, const std::string& bytes) {
  const timeval patience{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::mt19937 random(5);
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, std::uniform_int_distribution<size_t>(1, 300000)(random));
    ssize_t written = send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
    if (written <= 0) break;
    at += static_cast<size_t>(written);
  }
  shutdown(fd, SHUT_WR);
}

// CONNECT tunnels to targets on the server's loopback, 24 MiB each, sent in
// pieces of random sizes: to an echo server while its echo is read back
// (both directions held back by their limits on the way), and to a sink that
// only takes (the way to the server alone, with nothing coming back to move
// it on). Every byte arrives in order, and the browser's end of stream
// reaches the target after its last byte: the echo ends the tunnel then.
TEST(DriveHttpProxy, TunnelsCarryEveryByteAndEndAfterTheLast) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  SshdFixture sshd;
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  const size_t size = size_t{24} << 20;
  const std::string sent = pattern_bytes(0, size);

  int fd = open_tunnel(proxy, echo.port());
  ASSERT_GE(fd, 0);
  std::thread sender([&] { send_in_pieces(fd, sent); });
  std::string received;
  received.reserve(size);
  char piece[65536];
  bool ended = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) break;
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    received.append(piece, static_cast<size_t>(n));
  }
  sender.join();
  close(fd);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == sent);
  received.clear();

  fd = open_tunnel(proxy, sink.port());
  ASSERT_GE(fd, 0);
  send_in_pieces(fd, sent);
  EXPECT_TRUE(sink.wait_received(0, size, std::chrono::seconds(30)));
  EXPECT_TRUE(sink.received(0) == sent);
  close(fd);
  expect_clean_exit(proxy);
}

TEST(DriveHttpProxy, WebSocketEchoThroughTheTunnel) {
  SshdFixture sshd;
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  int status = -1;
  std::string out = run_capture("/usr/bin/python3 " + source_dir() + "/ssh/proxy/tests/ws_echo_through_proxy.py " +
                                    std::to_string(proxy.port()) + " '" + ProxyDrive::auth_header() + "' " +
                                    drive_line({"loopback-host"}) + " 2>&1",
                                &status);
  EXPECT_EQ(out, "OK\n");
  EXPECT_EQ(status, 0);
  expect_clean_exit(proxy);
}

TEST(DriveHttpProxy, DeniedForwardingAndLostServer) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write("hello.txt", "hello world\n");
  SshdOptions options;
  options.mode = SshdOptions::Mode::kAcceptor;
  options.overrides = {{"PermitOpen", "127.0.0.1:" + std::to_string(web.port())}};
  SshdFixture sshd(options);
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  const std::string loopback = drive_line({"loopback-host"});
  const int closed_port = free_tcp_port();
  EXPECT_EQ(curl("-x " + proxy.url() + " http://" + loopback + ":" + std::to_string(web.port()) + "/hello.txt"),
            "hello world\n");

  // The server's policy refuses the port: the denied page names it.
  std::string denied = curl("-i -x " + proxy.url() + " http://" + loopback + ":" + std::to_string(closed_port) + "/");
  EXPECT_EQ(denied.rfind("HTTP/1.1 502 SSH Server Denied Port Forwarding\r\n", 0), 0u) << denied;
  EXPECT_NE(denied.find("refused forwarding to port " + std::to_string(closed_port) + "."), std::string::npos)
      << denied;
  EXPECT_NE(proxy.err().find("forwarding denied"), std::string::npos) << proxy.err();

  // sshd gone: no connection can be made for the next request.
  EXPECT_TRUE(sshd.stop().empty());
  std::string failed = curl("-i -x " + proxy.url() + " http://" + loopback + ":" + std::to_string(web.port()) + "/");
  EXPECT_EQ(failed.rfind("HTTP/1.1 502 SSH Connection Failed\r\n", 0), 0u) << failed;
  EXPECT_NE(failed.find("-Proxy-Error: connection-failed\r\n"), std::string::npos) << failed;
  expect_clean_exit(proxy);
}

}  // namespace
