// ivrelssh-drive http-proxy against sshd: curl, python websockets and nginx
// reach the server's loopback and Unix sockets through the real forwarder;
// the server's refusal and a lost server get their error pages; the driver
// ends cleanly when its stdin closes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>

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

// CONNECT tunnels to an echo and a sink on the server's loopback.
TEST(DriveHttpProxy, TunnelsCarryEveryByteAndEndAfterTheLast) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  SshdFixture sshd;
  ProxyDrive proxy(sshd);
  ASSERT_GT(proxy.port(), 0);
  const std::string loopback = drive_line({"loopback-host"}) + ":";
  expect_tunnels_carry_every_byte(proxy, loopback + std::to_string(echo.port()), loopback + std::to_string(sink.port()),
                                  sink);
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
