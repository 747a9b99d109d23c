// The SOCKS5 server against raw clients and curl. A stand-in forwarder
// routes every target to this machine: TCP targets to 127.0.0.1:<port>,
// socket targets to the Unix socket itself.
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"
#include "ssh/proxy/socks_server.h"
#include "ssh/proxy/tests/engine_router.h"
#include "tests/support/socket_creations.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace ivrel::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUser = "user";
const std::string kPassword = "secret";

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string reply(int code) { return bytes({5, code, 0, 1, 127, 0, 0, 1, 0, 0}); }

// Version 5, one method offered, then its number: 0 is no authentication, 2 is user name and
// password.
std::string greeting_none() { return bytes({5, 1, 0}); }
std::string greeting_password() { return bytes({5, 1, 2}); }

// The user name and password message, version 1, with a one-byte length before each string: "user"
// and "secret" give 1, 4, user, 6, secret, 13 bytes. Neither string may be longer than 255 bytes.
std::string login(const std::string& user, const std::string& password) {
  return bytes({1, static_cast<int>(user.size())}) + user + bytes({static_cast<int>(password.size())}) + password;
}

// Network byte order, high byte first: 443 becomes 1, 187.
std::string port_bytes(int port) { return bytes({(port >> 8) & 0xFF, port & 0xFF}); }

std::string connect_ipv4(int port) { return bytes({5, 1, 0, 1, 127, 0, 0, 1}) + port_bytes(port); }

// Address type 3 has a one-byte length, so a host has at most 255 bytes. An empty host gives
// length 0, which RawExchanges sends on purpose.
std::string connect_domain(const std::string& host, int port) {
  return bytes({5, 1, 0, 3, static_cast<int>(host.size())}) + host + port_bytes(port);
}

std::string socket_host(const std::string& path) {
  char host[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize length = 0;
  EXPECT_TRUE(address_encode_socket_host(path.data(), path.size(), host, &length));
  return std::string(host, length);
}

class SocksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both listeners belong to one engine, so active_slots and the routed list count the clients
    // of both.
    auth_port_ = forwarder_.start_socks(true, kUser, kPassword);
    open_port_ = forwarder_.start_socks(false, "", "");
    ASSERT_GT(auth_port_, 0);
    ASSERT_GT(open_port_, 0);
  }

  // Waits until no connection slot is left, so that every failure has been
  // logged.
  void wait_idle() {
    for (int i = 0; i < 500 && forwarder_.active_slots() != 0; ++i) usleep(10000);
    ASSERT_EQ(forwarder_.active_slots(), 0u);
  }

  EngineRouter forwarder_;
  int auth_port_ = 0;
  int open_port_ = 0;
};

TEST_F(SocksTest, RawExchanges) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  int closed_port = free_tcp_port();
  std::string refused_host = socket_host("/run/app.sock");
  struct Case {
    const char* name;
    bool auth;
    std::string sent;
    std::string expected;
    // Null for the rows whose request passes the handshake's own checks and whose target is then
    // refused or cannot be reached: the client gets a reply, but the log has no handshake failure.
    const char* logged;  // none: no log line
  };
  // expected is the whole answer before the close. "secreT" differs in case and "use" is a prefix
  // of "user", so a comparison that ignores either would let one of them in. The rows for address
  // type 2 and the reserved byte send just four request bytes: the server has to judge them before
  // it waits for an address.
  const Case cases[] = {
      {"no methods offered", true, bytes({5, 0}), bytes({5, 0xFF}),
       "SOCKS client did not offer username/password authentication."},
      {"only the password method without authentication", false, greeting_password(), bytes({5, 0xFF}),
       "SOCKS client did not offer username/password authentication."},
      {"wrong password", true, greeting_password() + login(kUser, "secreT"), bytes({5, 2, 1, 1}),
       "SOCKS authentication failed."},
      {"user name differing only in length", true, greeting_password() + login("use", kPassword), bytes({5, 2, 1, 1}),
       "SOCKS authentication failed."},
      {"empty password", true, greeting_password() + login(kUser, ""), bytes({5, 2, 1, 1}),
       "SOCKS authentication failed."},
      {"BIND", false, greeting_none() + bytes({5, 2, 0, 1, 127, 0, 0, 1, 0, 80}), bytes({5, 0}) + reply(7),
       "Unsupported SOCKS command 2."},
      {"UDP ASSOCIATE", true, greeting_password() + login(kUser, kPassword) + bytes({5, 3, 0, 1, 127, 0, 0, 1, 0, 80}),
       bytes({5, 2, 1, 0}) + reply(7), "Unsupported SOCKS command 3."},
      {"address type 2", false, greeting_none() + bytes({5, 1, 0, 2}), bytes({5, 0}) + reply(8),
       "Unsupported SOCKS address type 2."},
      {"SOCKS4 greeting", false, bytes({4, 1}), "", "Invalid SOCKS greeting."},
      {"reserved byte set", false, greeting_none() + bytes({5, 1, 1, 1}), bytes({5, 0}), "Invalid SOCKS request."},
      {"socket host on a port other than 80", false, greeting_none() + connect_domain(refused_host, 443),
       bytes({5, 0}) + reply(2), nullptr},
      {"empty domain name", false, greeting_none() + connect_domain("", echo.port()), bytes({5, 0}) + reply(2),
       nullptr},
      {"closed port", false, greeting_none() + connect_ipv4(closed_port), bytes({5, 0}) + reply(5), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capture starts before the client connects and ends after wait_idle, since the engine logs in
    // its own time and a line could otherwise fall into the next row.
    testing::internal::CaptureStderr();
    int fd = connect_loopback(c.auth ? auth_port_ : open_port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.sent));
    EXPECT_EQ(recv_exactly(fd, c.expected.size()), c.expected);
    EXPECT_TRUE(closed_without_bytes(fd));
    close(fd);
    wait_idle();
    std::string log = testing::internal::GetCapturedStderr();
    if (c.logged) {
      EXPECT_THAT(log, HasSubstr(std::string("SOCKS handshake failed for socket ")));
      EXPECT_THAT(log, HasSubstr(c.logged));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("SOCKS handshake failed")));
    }
  }
}

// The listener's socket and every accepted client carry both flags from the
// call that made them: another thread may fork and exec in between.
TEST_F(SocksTest, SocketsAreNonBlockingAndCloseOnExecFromTheirCreation) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  // Recording starts after the echo server has its listening socket, so that the one "socket"
  // entry expected below is the SOCKS listener's.
  socket_creations_start();
  int port = forwarder_.start_socks(false, "", "");
  ASSERT_GT(port, 0);
  for (int i = 0; i < 2; i++) {
    int fd = connect_loopback(port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, greeting_none() + connect_ipv4(echo.port()) + "ping"));
    // 2 bytes of method choice, 10 of reply and 4 of echo.
    EXPECT_EQ(recv_exactly(fd, 2 + 10 + 4), bytes({5, 0}) + reply(0) + "ping");
    close(fd);
  }
  wait_idle();
  std::vector<SocketCreation> made = socket_creations_stop();
  size_t sockets = 0, accepted = 0;
  for (const SocketCreation& c : made) {
    EXPECT_TRUE(socket_creation_complete(c)) << c.call << " flags " << c.flags;
    sockets += c.call == "socket";
    accepted += c.call == "accept" || c.call == "accept4";
  }
  EXPECT_EQ(sockets, 1u);
  EXPECT_GE(accepted, 2u);
}

TEST_F(SocksTest, BytesSentWithTheRequestReachTheTarget) {
  ByteServer echo({.mode = ByteServer::Mode::kEcho});
  // The route takes a while, as an SSH channel open does: the payload waits
  // in the socket, unread by the handshake.
  forwarder_.set_rule([](const ForwardTarget&) { return EngineRouter::Rule{EngineRouter::Action::kConnect, 0, 200}; });
  // 3018 bytes, sent in one piece with the handshake: the server has to stop reading exactly at
  // the end of the request, or the echo below comes back short.
  const std::string payload = "GET / HTTP/1.0\r\n\r\n" + std::string(3000, 'z');
  struct Case {
    const char* name;
    int port;
    std::string sent;
    std::string answers;
  };
  const Case cases[] = {
      {"with authentication, IPv4", auth_port_,
       greeting_password() + login(kUser, kPassword) + connect_ipv4(echo.port()), bytes({5, 2, 1, 0}) + reply(0)},
      {"without authentication, domain", open_port_, greeting_none() + connect_domain("127.0.0.1", echo.port()),
       bytes({5, 0}) + reply(0)},
      {"server loopback pseudo host", open_port_,
       greeting_none() + connect_domain(IVREL_LOOPBACK_PSEUDO_HOST, echo.port()), bytes({5, 0}) + reply(0)},
      {"IPv6 loopback", open_port_,
       greeting_none() + bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}) + port_bytes(echo.port()),
       bytes({5, 0}) + reply(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connect_loopback(c.port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(send_all(fd, c.sent + payload));
    EXPECT_EQ(recv_exactly(fd, c.answers.size()), c.answers);
    EXPECT_EQ(recv_exactly(fd, payload.size()), payload);
    close(fd);
  }
  // The rows run one after another and each gets its echo before the next connects, so the routed
  // targets stand in the order of the rows.
  auto targets = forwarder_.routed_targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(std::string(targets[1].requested.host, targets[1].requested.host_len), "127.0.0.1");
  EXPECT_EQ(std::string(targets[3].requested.host, targets[3].requested.host_len), "::1");
  EXPECT_EQ(targets[2].kind, FORWARD_TARGET_TCP);
  // The pseudo host is a name for the server's own loopback, so the target carries the real
  // address to dial.
  EXPECT_STREQ(targets[2].upstream_host, "127.0.0.1");
}

TEST_F(SocksTest, SilentClientIsClosedAfterFiveSeconds) {
  testing::internal::CaptureStderr();
  int fd = connect_loopback(auth_port_);
  ASSERT_TRUE(send_all(fd, greeting_password()));
  EXPECT_EQ(recv_exactly(fd, 2), bytes({5, 2}));
  // The two waits bracket the limit: still open after 4 seconds, closed within 3 more, so the
  // close falls between 4 and 7 seconds.
  EXPECT_FALSE(closed_without_bytes(fd, 4000));
  EXPECT_TRUE(closed_without_bytes(fd, 3000));
  close(fd);
  wait_idle();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SOCKS handshake timed out."));
}

TEST_F(SocksTest, RoutingTimeLimitAndClientLeavingWhileRouted) {
  // The last argument is the listener's time limit, 300 ms here to keep the test short. The rule
  // below holds the connection, so the limit is what ends the wait.
  int limited_port = forwarder_.start_socks(false, "", "", 300);
  forwarder_.set_rule([](const ForwardTarget&) { return EngineRouter::Rule{EngineRouter::Action::kHold}; });

  // Not handed off within the listener's limit: general failure.
  testing::internal::CaptureStderr();
  int fd = connect_loopback(limited_port);
  ASSERT_TRUE(send_all(fd, greeting_none() + connect_ipv4(80)));
  EXPECT_EQ(recv_exactly(fd, 12, 3000), bytes({5, 0}) + reply(1));
  EXPECT_TRUE(closed_without_bytes(fd));
  close(fd);
  wait_idle();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SOCKS handshake timed out."));

  // The client leaves while its connection is routed: the slot ends and a
  // late hand-off gets nothing.
  testing::internal::CaptureStderr();
  fd = connect_loopback(open_port_);
  ASSERT_TRUE(send_all(fd, greeting_none() + connect_ipv4(80)));
  EXPECT_EQ(recv_exactly(fd, 2), bytes({5, 0}));
  // Entry 0 is the held connection of the limited listener, which stays in the list after its slot
  // has ended; entry 1 is this one. Closing before it is routed would end the handshake instead
  // and test another path.
  for (int i = 0; i < 200 && forwarder_.routed().size() < 2; ++i) usleep(10000);
  ASSERT_EQ(forwarder_.routed().size(), 2u);
  close(fd);
  wait_idle();
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("SOCKS client closed the connection."));
  int handed = -2;
  forwarder_.run([&] {
    ConnHandle gone = forwarder_.routed()[1];
    EXPECT_FALSE(socket_engine_conn_lookup(forwarder_.engine(), gone));
    // A lambda without captures converts to the plain function pointer that the engine takes, so
    // the result travels through user_data. A handed still at -2 would mean that it was not
    // called.
    socket_engine_conn_hand_off(
        forwarder_.engine(), gone, [](void* user_data, int got) { *static_cast<int*>(user_data) = got; }, &handed);
  });
  EXPECT_EQ(handed, -1);
}

TEST_F(SocksTest, OwnerRefusalsAndTakeOver) {
  struct Case {
    const char* name;
    EngineRouter::Rule rule;
    std::string expected;
  };
  // The owner names a close code and the engine turns it into the reply: not allowed gives 2, host
  // unreachable 4, refused 5. An empty expected marks the row where the engine must send no reply
  // of its own.
  const Case cases[] = {
      {"not allowed", {EngineRouter::Action::kFail, CLOSE_CODE_NOT_ALLOWED, 0}, reply(2)},
      {"unreachable", {EngineRouter::Action::kFail, CLOSE_CODE_HOST_UNREACHABLE, 0}, reply(4)},
      {"refused", {EngineRouter::Action::kFail, CLOSE_CODE_REFUSED, 0}, reply(5)},
      // An owner that takes the connection answers the client itself.
      {"taken over", {EngineRouter::Action::kTake, 0, 0}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    forwarder_.set_rule([rule = c.rule](const ForwardTarget&) { return rule; });
    int fd = connect_loopback(open_port_);
    ASSERT_TRUE(send_all(fd, greeting_none() + connect_ipv4(80)));
    EXPECT_EQ(recv_exactly(fd, 2), bytes({5, 0}));
    if (!c.expected.empty()) {
      EXPECT_EQ(recv_exactly(fd, c.expected.size()), c.expected);
      EXPECT_TRUE(closed_without_bytes(fd));
    } else {
      // The slot ends when the owner has taken the connection, so an idle engine means that taken
      // is filled.
      wait_idle();
      auto taken = forwarder_.taken();
      ASSERT_EQ(taken.size(), 1u);
      ASSERT_TRUE(send_all(taken[0], "own answer"));
      // These are the next bytes after the method choice, which shows that the engine put no reply
      // before them.
      EXPECT_EQ(recv_exactly(fd, 10), "own answer");
    }
    close(fd);
  }
  // A failure with code 0 sends nothing and changes nothing.
  forwarder_.set_rule([](const ForwardTarget&) { return EngineRouter::Rule{EngineRouter::Action::kHold}; });
  int fd = connect_loopback(open_port_);
  ASSERT_TRUE(send_all(fd, greeting_none() + connect_ipv4(80)));
  EXPECT_EQ(recv_exactly(fd, 2), bytes({5, 0}));
  // Four rows and this client make five routed connections; the handle used below has to be the
  // newest one.
  for (int i = 0; i < 200 && forwarder_.routed().size() < 5; ++i) usleep(10000);
  forwarder_.run([&] {
    ConnHandle held = forwarder_.routed().back();
    EXPECT_FALSE(socket_engine_conn_fail(forwarder_.engine(), held, 0));
    EXPECT_TRUE(socket_engine_conn_lookup(forwarder_.engine(), held));
  });
  close(fd);
}

TEST_F(SocksTest, ConcurrentClientsAreCapped) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 4096) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Both ends of each connection live in this process, so a client costs two descriptors; 64 are
  // kept for everything else.
  if (limit.rlim_cur < 2 * SOCKS_MAX_CLIENTS + 64) GTEST_SKIP() << "descriptor limit too low: " << limit.rlim_cur;
  std::vector<int> clients;
  for (uint64_t i = 0; i < SOCKS_MAX_CLIENTS; ++i) {
    int fd = connect_loopback(open_port_);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  for (int i = 0; i < 300 && forwarder_.active_slots() < SOCKS_MAX_CLIENTS; ++i) usleep(10000);
  ASSERT_EQ(forwarder_.active_slots(), SOCKS_MAX_CLIENTS);
  // One more is closed without a byte.
  int extra = connect_loopback(open_port_);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closed_without_bytes(extra, 2000));
  close(extra);
  // Once one leaves, a new client is served again.
  close(clients.back());
  clients.pop_back();
  // The engine sees the close some time later; a client that connects while the cap is still
  // reached would be turned away like the extra one.
  for (int i = 0; i < 300 && forwarder_.active_slots() >= SOCKS_MAX_CLIENTS; ++i) usleep(10000);
  int next = connect_loopback(open_port_);
  ASSERT_TRUE(send_all(next, greeting_none()));
  EXPECT_EQ(recv_exactly(next, 2), bytes({5, 0}));
  close(next);
  for (int fd : clients) close(fd);
}

class SocksCurlTest : public SocksTest {
 protected:
  // Runs curl through the authenticated listener; the HTTP status, or
  // curl's failure as a negative number.
  int curl(const std::string& url, const std::string& credentials, std::string* body) {
    TempDir dir;
    std::string output;
    // --socks5-hostname hands the host name to the proxy unresolved, so that the pseudo host and
    // the socket hosts arrive as names. -o keeps the page out of the output, which then holds just
    // the status code from -w.
    int status =
        run_command({"curl", "-sS", "--max-time", "20", "--socks5-hostname", "127.0.0.1:" + std::to_string(auth_port_),
                     "--proxy-user", credentials, "-o", dir.file("body"), "-w", "%{http_code}", url},
                    &output);
    // Negative, so a curl exit code cannot pass for an HTTP status; body stays as it was.
    if (status != 0) return -status;
    *body = read_file(dir.file("body"));
    return std::stoi(output);
  }
};

TEST_F(SocksCurlTest, CurlReachesNginxOnLoopbackAndOnAUnixSocket) {
  NginxFixture web;
  web.write("index.html", "<p>through socks</p>");
  const std::string credentials = kUser + ":" + kPassword;
  std::string body;
  EXPECT_EQ(
      curl("http://" IVREL_LOOPBACK_PSEUDO_HOST ":" + std::to_string(web.port()) + "/index.html", credentials, &body),
      200);
  EXPECT_EQ(body, "<p>through socks</p>");

  body.clear();
  std::string host = socket_host(web.unix_socket_path());
  // No port in the URL means 80; the same host with :443 is refused further down.
  EXPECT_EQ(curl("http://" + host + "/index.html", credentials, &body), 200);
  EXPECT_EQ(body, "<p>through socks</p>");

  // A wrong password, and a socket host on port 443, never reach nginx.
  testing::internal::CaptureStderr();
  EXPECT_LT(curl("http://" IVREL_LOOPBACK_PSEUDO_HOST ":" + std::to_string(web.port()) + "/index.html",
                 kUser + ":wrong", &body),
            0);
  EXPECT_LT(curl("http://" + host + ":443/index.html", credentials, &body), 0);
  wait_idle();
  std::string log = testing::internal::GetCapturedStderr();
  // Equal first and last positions mean one occurrence, or none at all when both are npos; the
  // next check rules that out.
  EXPECT_EQ(log.find("SOCKS authentication failed."), log.rfind("SOCKS authentication failed."));
  EXPECT_THAT(log, HasSubstr("SOCKS authentication failed."));
  // These are the two successful requests. The socket host on port 443 was refused without asking
  // the router.
  EXPECT_EQ(forwarder_.routed().size(), 2u);
  EXPECT_TRUE(web.stop().empty());
}

}  // namespace
}  // namespace ivrel::test
