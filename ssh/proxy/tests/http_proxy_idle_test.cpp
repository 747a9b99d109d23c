// The HTTP proxy's 60-second idle limit, which has no setting: waiting
// connections and unjudged tunnels are closed, established tunnels are not,
// and bytes on a waiting connection start its minute again.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ssh/proxy/tests/proxy_rig.h"
#include "tests/support/web_targets.h"

using namespace ivrel::test;

namespace {

TEST(HttpProxyIdle, WaitingConnectionsCloseAfterAMinuteTunnelsStay) {
  ProxyRig rig;
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  const std::string connect =
      "CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n" + rig.auth_header() + "\r\n";
  auto start = std::chrono::steady_clock::now();
  RawClient idle(rig.port());      // no request at all
  RawClient sniffing(rig.port());  // a tunnel whose first bytes never come
  sniffing.send_all(connect);
  EXPECT_EQ(sniffing.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  RawClient tunnel(rig.port());  // an established tunnel, then silence
  tunnel.send_all(connect);
  EXPECT_EQ(tunnel.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  tunnel.send_all("\x16 not http");
  EXPECT_EQ(tunnel.read_bytes(10), "\x16 not http");
  RawClient trickling(rig.port());  // half a request head half a minute in
  std::this_thread::sleep_until(start + std::chrono::seconds(30));
  trickling.send_all("GET http://127.0.0.1:" + std::to_string(echo.port()) + "/ HTTP/1.1\r\n");

  struct Closing {
    RawClient* client;
    int earliest, latest;  // seconds after start
  };
  for (const Closing& c : {Closing{&idle, 59, 80}, Closing{&sniffing, 59, 80}, Closing{&trickling, 89, 110}}) {
    EXPECT_TRUE(c.client->closed_without_bytes(std::chrono::seconds(90)));
    auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::seconds(c.earliest));
    EXPECT_LE(waited, std::chrono::seconds(c.latest));
  }
  std::this_thread::sleep_until(start + std::chrono::seconds(92));
  tunnel.send_all("still here");
  EXPECT_EQ(tunnel.read_bytes(10), "still here");
}

}  // namespace
