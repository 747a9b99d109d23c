// The HTTP proxy on real sockets: curl, python websockets and raw sockets as
// browsers; nginx, the rig's byte servers and scripted answers as targets
// behind a forwarder that connects straight to loopback.
#include "ssh/proxy/http_proxy.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/pseudo_domains.h"
#include "foundation/socket_host.h"
#include "ssh/proxy/http_proxy_types.h"
#include "ssh/proxy/tests/proxy_rig.h"
#include "tests/support/socket_creations.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

using namespace ivrel::test;

namespace {

const std::string kLoopback = IVREL_LOOPBACK_PSEUDO_HOST;

// The shell folds stderr into the returned text, so with -sS an error message from curl lands in
// the string being compared and shows up in the failure output. A stuck transfer ends after 60
// seconds instead of hanging the suite.
std::string curl(const std::string& args, int* status = nullptr) {
  return run_capture("curl -sS --max-time 60 " + args + " 2>&1", status);
}

std::string at_port(int port) { return kLoopback + ":" + std::to_string(port); }

// Turns a Unix socket path into the host name that a proxy URL can carry. The result is cut by the
// length the encoder reports, not by a terminator. If encoding fails, the expectation is recorded
// and the test goes on.
std::string socket_host(const std::string& path) {
  char out[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize len = 0;
  EXPECT_TRUE(address_encode_socket_host(path.data(), path.size(), out, &len));
  return std::string(out, len);
}

// Without a line break find gives npos, so the whole input comes back. A cut-off or empty response
// then fails the comparison with its real content on show.
std::string status_line(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// A response without the blank line gives the same empty string as one with an empty body, so
// callers check the head separately. The 4 skips the two line breaks that end the head.
std::string body_of(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

// A target that answers every connection with canned bytes once the request
// head (and its Content-Length body) has arrived, then closes or keeps the
// connection open. It records what it was sent.
class ScriptedTarget {
 public:
  // The listening socket and its port are set before the thread starts, so port() needs no lock
  // and a client may connect as soon as the constructor returns.
  explicit ScriptedTarget(std::vector<std::string> answers, bool close_after = true)
      : answers_(std::move(answers)), close_after_(close_after) {
    fd_ = ivrel::test::listen_loopback(16, &port_);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: shutdown wakes an accept4 that is still waiting, join lets serve() finish,
  // and only then is the descriptor closed, so the thread can't touch a number that has been
  // reused. With close_after off, join also waits until the peer of the open connection has gone.
  ~ScriptedTarget() {
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  // Returns a copy made under the lock, because serve() may be appending for a later connection at
  // the same moment.
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  // Serves one connection per answer, strictly in order and one at a time. After the last answer
  // the thread ends, and later connections are not accepted.
  void serve() {
    for (const std::string& answer : answers_) {
      // Close-on-exec matters because the tests start curl and Python: a child that inherited this
      // socket would keep the connection open after close(c), and a peer waiting for the end would
      // not see it.
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string head;
      char buffer[4096];
      // The head may arrive in several pieces, so the search runs over everything gathered so far.
      // A peer that closes early ends the loop too; what it sent is still recorded and the answer
      // is still sent.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = recv(c, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, (size_t)n);
      }
      {
        // The lock covers just the append, so received() is not held up by a slow send or by a
        // connection that stays open.
        std::lock_guard<std::mutex> lock(mutex_);
        received_ += head;
      }
      // The proxy may already have closed its side. MSG_NOSIGNAL turns that into a failed send
      // instead of a SIGPIPE that would kill the whole test process.
      send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      // Reading and discarding until the peer closes keeps the connection open for as long as the
      // proxy wants it.
      if (!close_after_) {
        while (recv(c, buffer, sizeof buffer, 0) > 0) {
        }
      }
      close(c);
    }
  }

  std::vector<std::string> answers_;
  bool close_after_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

TEST(HttpProxy, RequestsReachNginxOnTcpAndUnixSockets) {
  NginxFixture web;
  web.write("hello.txt", "hello world\n");
  web.write_pattern("big.bin", 64 << 20);
  TempDir out;
  ProxyRig rig;
  int status = -1;
  EXPECT_EQ(curl("-x " + rig.url() + " http://" + at_port(web.port()) + "/hello.txt", &status), "hello world\n");
  EXPECT_EQ(status, 0);
  // A socket pseudo host on port 80 is nginx's Unix socket.
  EXPECT_EQ(curl("-x " + rig.url() + " http://" + socket_host(web.unix_socket_path()) + "/hello.txt", &status),
            "hello world\n");
  EXPECT_EQ(status, 0);
  // A large body arrives byte-identical after re-chunking.
  curl("-x " + rig.url() + " -o " + out.file("big") + " http://" + at_port(web.port()) + "/big.bin", &status);
  EXPECT_EQ(status, 0);
  std::string big = read_file(out.file("big"));
  // The size is compared first because it gives a readable failure. The contents go through
  // EXPECT_TRUE with ==, since EXPECT_EQ would print both 64 MiB strings on a mismatch.
  EXPECT_EQ(big.size(), size_t{64} << 20);
  EXPECT_TRUE(big == pattern_bytes(0, size_t{64} << 20));
}

TEST(HttpProxy, ProxyAuthentication) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write("a.txt", "A");
  // The realm holds a two-byte UTF-8 character, and its length is passed in bytes: 13 here, not 12
  // characters. The challenge has to repeat those bytes unchanged.
  std::string realm = "Team \xc3\xa9 proxy";
  ProxyRig rig({.realm = realm.data(), .realm_len = realm.size()});
  // The head is left without its closing blank line, so each case can add its own headers before
  // the final line break.
  std::string target = "GET http://" + at_port(web.port()) + "/a.txt HTTP/1.1\r\nHost: x\r\n";
  // auth_header() is a complete header line. Cutting the prefix here and the two line-break bytes
  // below leaves the bare Base64 token for building the variants.
  std::string token = rig.auth_header().substr(strlen("Proxy-Authorization: Basic "));
  token.resize(token.size() - 2);
  // Exactly one header with the Basic scheme, a single space and the right token gets through;
  // just the case of the scheme name is free. Correct credentials sent twice are refused. The
  // altered token keeps its length and its Base64 form, so it fails on its value and not on its
  // syntax.
  struct Case {
    std::string headers;
    std::string status;
  } cases[] = {
      {"", "HTTP/1.1 407 Proxy Authentication Required"},
      {rig.auth_header() + rig.auth_header(), "HTTP/1.1 407 Proxy Authentication Required"},
      {"Proxy-Authorization: Basic " + token.substr(0, token.size() - 4) + "AAA=\r\n",
       "HTTP/1.1 407 Proxy Authentication Required"},
      {"Proxy-Authorization: Basic  " + token + "\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"Proxy-Authorization: Bearer " + token + "\r\n", "HTTP/1.1 407 Proxy Authentication Required"},
      {"Proxy-Authorization: basic " + token + "\r\n", "HTTP/1.1 200 OK"},
      {rig.auth_header(), "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    RawClient client(rig.port());
    // A fresh connection per case is required, because a 407 closes the one it was sent on.
    client.send_all(target + c.headers + "\r\n");
    std::string response = client.read_until("\r\n\r\n");
    EXPECT_EQ(status_line(response), c.status);
    if (c.status.find("407") != std::string::npos) {
      EXPECT_NE(response.find("Proxy-Authenticate: Basic realm=\"" + realm + "\"\r\n"), std::string::npos);
      EXPECT_NE(response.find("Content-Length: 0\r\n"), std::string::npos);
      EXPECT_TRUE(client.closed_without_bytes());  // the answer ends the connection
    }
  }
  // curl answers the challenge with the credentials in the proxy URL.
  int status = -1;
  EXPECT_EQ(curl("-x " + rig.url() + " http://" + at_port(web.port()) + "/a.txt", &status), "A");
  // With no credentials in the URL curl has nothing to answer the challenge with, so the first
  // status is also the final one.
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(rig.port()) + " -o /dev/null -w '%{http_code}' http://" +
                 at_port(web.port()) + "/a.txt"),
            "407");
}

TEST(HttpProxy, ConfigurationsTheProxyRefuses) {
  LoopbackPool pool;
  // The realm is sent inside a quoted header value. A quote or backslash would end or alter that
  // quoting, and control characters such as DEL or a newline don't belong in a header line.
  const char* bad_realms[] = {"a\"b", "a\\b", "a\x7f", "a\nb"};
  for (const char* realm : bad_realms) {
    HttpProxyOptions options{};
    options.realm = realm;
    options.realm_len = strlen(realm);
    SshError error{};
    EXPECT_EQ(http_proxy_create(pool.pool(), &options, &error), nullptr) << realm;
    // The message comes with its own length, so the string is built from both and nothing depends
    // on a terminator.
    EXPECT_EQ(std::string(error.message, error.message_length),
              "Invalid HTTP proxy configuration or allocation failure.");
  }
  // Basic credentials are joined as user:password and split at the first colon, so "us:er" with
  // "pw" would read back as user "us" with password "er:pw".
  ProxyCredentials colon{"us:er", 5, "pw", 2};
  HttpProxyOptions options{&colon, HTTP_PROXY_AUTH_BASIC, nullptr, 0, 1, 1};
  SshError error{};
  EXPECT_EQ(http_proxy_create(pool.pool(), &options, &error), nullptr);
  options = HttpProxyOptions{nullptr, 2, nullptr, 0, 1, 1};
  EXPECT_EQ(http_proxy_create(pool.pool(), &options, &error), nullptr);
  // The options are still the ones refused just above, yet the message below names the pool, which
  // shows that the missing pool is reported ahead of bad options. It also shows that a reused
  // error struct gets the new text.
  EXPECT_EQ(http_proxy_create(nullptr, &options, &error), nullptr);
  EXPECT_EQ(std::string(error.message, error.message_length), "An SSH session pool is required.");
}

TEST(HttpProxy, RandomCredentialsAndNoAuthentication) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write("a.txt", "A");
  {
    // An empty user name asks for generated credentials: 32 characters each for name and password,
    // with the name in lowercase hex. The two must differ, so one value can't serve for both.
    ProxyRig rig({.username = ""});
    EXPECT_EQ(rig.username().size(), 32u);
    EXPECT_EQ(rig.password().size(), 32u);
    EXPECT_EQ(rig.username().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(rig.username(), rig.password());
    EXPECT_EQ(curl("-x " + rig.url() + " http://" + at_port(web.port()) + "/a.txt"), "A");
  }
  // In this mode curl connects without any credentials and must not be met with a 407.
  ProxyRig open({.auth_mode = HTTP_PROXY_AUTH_NONE, .username = ""});
  EXPECT_EQ(curl("-x http://127.0.0.1:" + std::to_string(open.port()) + " http://" + at_port(web.port()) + "/a.txt"),
            "A");
}

TEST(HttpProxy, RefusedRequestsGet400) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  ProxyRig rig;
  // Nearly every request below needs valid credentials to be refused for its own defect; without
  // them a 407 could hide the reason under test.
  const std::string A = rig.auth_header();
  const std::string host = at_port(sink.port());
  // Ports 0 and 65536 lie just outside the valid range of 1 to 65535. A repeated Content-Length is
  // refused even when both values agree, and so is one next to Transfer-Encoding, because two
  // readers could disagree on where the body ends. A socket name is refused with port 443, while
  // without a port it works.
  const std::string refused[] = {
      "GET http://user@" + host + "/ HTTP/1.1\r\n" + A + "\r\n",
      "GET http://[::1/ HTTP/1.1\r\n" + A + "\r\n",
      "GET http://" + kLoopback + ":0/ HTTP/1.1\r\n" + A + "\r\n",
      "GET http://" + kLoopback + ":65536/ HTTP/1.1\r\n" + A + "\r\n",
      "GET http://" + host + "/a#frag HTTP/1.1\r\n" + A + "\r\n",
      "CONNECT " + kLoopback + " HTTP/1.1\r\n" + A + "\r\n",
      "GET http://" + host + "/ HTTP/1.0\r\n" + A + "\r\n",
      "POST http://" + host + "/ HTTP/1.1\r\n" + A + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST http://" + host + "/ HTTP/1.1\r\n" + A + "Transfer-Encoding: gzip, chunked\r\n\r\n",
      "POST http://" + host + "/ HTTP/1.1\r\n" + A + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabc",
      "GET http://" + host + "/ HTTP/1.1\r\n" + A + "X-Folded: a\r\n b\r\n\r\n",
      // Names under the tunnel pseudo-domain that are neither the loopback nor a socket.
      "GET http://other." IVREL_TUNNEL_DOMAIN "/ HTTP/1.1\r\n" + A + "\r\n",
      "GET http://" + socket_host("/run/app.sock") + ":443/ HTTP/1.1\r\n" + A + "\r\n",
  };
  for (const std::string& request : refused) {
    SCOPED_TRACE(request);
    RawClient client(rig.port());
    client.send_all(request);
    std::string response = client.read_all();
    EXPECT_EQ(status_line(response), "HTTP/1.1 400 Invalid HTTP Message");
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos);
  }
  // Nothing of a refused request went on.
  EXPECT_EQ(sink.connection_count(), 0u);
  // The sink can vouch just for requests that name its own port. The pool's count also covers
  // those aimed at other hosts.
  EXPECT_EQ(rig.pool().connects(), 0u);
  // A CONNECT in HTTP/1.0 with a port is accepted.
  RawClient client(rig.port());
  // This runs after the zero checks because it does open a connection. Unlike the GET in HTTP/1.0
  // above, a CONNECT in that version gets its tunnel.
  client.send_all("CONNECT " + host + " HTTP/1.0\r\n" + A + "\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
}

TEST(HttpProxy, ResponseFraming) {
  ProxyRig rig;
  // A body is re-framed as chunks whatever framing the target used: five bytes become "5", and the
  // 13 bytes of "until the end" become "d", as chunk sizes are hexadecimal. HEAD, 204 and 304
  // carry no body and keep their Content-Length, so the 304 that announces 7 must not make the
  // proxy wait for 7 bytes.
  struct Case {
    std::string request_line;
    // These bytes are sent verbatim, and then the target closes. An empty string is a target that
    // accepts the request and closes without a word.
    std::string answer;
    std::string expected;  // the whole response the browser gets; empty: a truncated one
  } cases[] = {
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n"},
      {"GET", "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 100 Continue\r\nX-A: 1\r\n\r\nHTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n"},
      // Without a length the body ends with the connection.
      {"GET", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nuntil the end\r\n0\r\n\r\n"},
      // Trailers are dropped.
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"},
      {"GET", "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
       "HTTP/1.1 502 Invalid HTTP Message\r\n"},
      // Failures after the head went out end the connection without the last chunk.
      {"GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nHost: evil\r\n\r\n", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort", ""},
      {"GET", "HTTP/1.1 200 OK\r\nContent-Le", "HTTP/1.1 502 Truncated HTTP Response\r\n"},
      {"GET", "", "HTTP/1.1 502 Truncated HTTP Response\r\n"},
      {"GET", "HTTP/2 200 OK\r\n\r\n", "HTTP/1.1 502 Invalid HTTP Message\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request_line + " " + c.answer);
    ScriptedTarget target({c.answer});
    RawClient client(rig.port());
    client.send_all(c.request_line + " http://127.0.0.1:" + std::to_string(target.port()) + "/ HTTP/1.1\r\n" +
                    rig.auth_header() + "\r\n");
    // For a 502 just the status line is compared; the other headers and the body of error answers
    // are checked in ErrorAnswers.
    if (c.expected.find(" 502 ") != std::string::npos) {
      EXPECT_EQ(status_line(client.read_all()) + "\r\n", c.expected);
    } else if (c.expected.empty()) {
      std::string response = client.read_all();
      // The status has already gone out and can't be changed, so the missing last chunk is the
      // browser's one sign that the body is incomplete. Sending it would pass off "short" as the
      // full ten bytes.
      EXPECT_EQ(response.find("0\r\n\r\n"), std::string::npos) << response;
    } else {
      // Reading stops at the expected text because the proxy may keep the connection open for
      // another request, and waiting for its end would stall.
      EXPECT_EQ(client.read_until(c.expected), c.expected);
    }
  }
}

TEST(HttpProxy, ChunkedUploadIsForwardedByteExact) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  // Rewriting is off, so the differences between the bytes sent and received come from the
  // forwarding itself.
  ProxyRig rig({.rewrite = false});
  RawClient client(rig.port());
  client.send_all("POST http://127.0.0.1:" + std::to_string(sink.port()) + "/up HTTP/1.1\r\n" + rig.auth_header() +
                  "Transfer-Encoding: chunked\r\nX-Up: 1\r\n\r\n5;ext=1\r\nhello\r\n");
  // Waiting for the first upstream byte before sending the last chunk proves that the upload is
  // streamed: a proxy that collected the whole body first would never get past this point.
  ASSERT_TRUE(sink.wait_received(0, 1));
  client.send_all("0\r\n\r\n");
  // The absolute URL shrinks to its path, a Host header is built from the target, and the proxy
  // credentials are gone. The chunk extension is dropped as well, so "5;ext=1" arrives as "5".
  const std::string expected = "POST /up HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sink.port()) +
                               "\r\nX-Up: 1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  ASSERT_TRUE(sink.wait_received(0, expected.size()));
  EXPECT_EQ(sink.received(0), expected);
}

// A browser that closes while its request waits for the answer (a long
// poll) ends the upstream connection; nothing would read the answer.
TEST(HttpProxy, ABrowserThatLeavesEndsTheWaitingUpstream) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  ProxyRig rig;
  {
    RawClient client(rig.port());
    client.send_all("GET http://127.0.0.1:" + std::to_string(sink.port()) + "/poll HTTP/1.1\r\n" + rig.auth_header() +
                    "\r\n");
    // The request must have reached the target before the client goes out of scope; otherwise the
    // close could hit the proxy before there is an upstream to end.
    ASSERT_TRUE(sink.wait_received(0, 1));
  }
  EXPECT_TRUE(sink.wait_closed(0));
}

TEST(HttpProxy, ConnectTunnels) {
  NginxFixture web;
  web.write("page.html", "<a href=\"http://127.0.0.1:3000/x\">x</a>");
  ProxyRig rig;
  int status = -1;
  // TLS to nginx: the client hello switches the tunnel to raw bytes at once.
  EXPECT_EQ(curl("-k -x " + rig.url() + " https://" + at_port(web.tls_port()) + "/page.html", &status),
            "<a href=\"http://127.0.0.1:3000/x\">x</a>");
  EXPECT_EQ(status, 0);
  // Plain HTTP/1.1 inside a tunnel is parsed, so the page gets rewritten.
  EXPECT_EQ(curl("-p -x " + rig.url() + " http://" + at_port(web.port()) + "/page.html", &status),
            "<a href=\"http://" + kLoopback + ":3000/x\">x</a>");
  EXPECT_EQ(status, 0);
  // HTTP/1.0 inside goes raw: nginx's own framing arrives unchanged.
  RawClient client(rig.port());
  client.send_all("CONNECT " + at_port(web.port()) + " HTTP/1.1\r\n" + rig.auth_header() + "\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  client.send_all("GET /page.html HTTP/1.0\r\n\r\n");
  // nginx closes after an HTTP/1.0 response without keep-alive, so reading to the end returns the
  // complete answer.
  std::string raw = client.read_all();
  EXPECT_EQ(status_line(raw), "HTTP/1.1 200 OK");
  // 39 is the length of the page as written above. A rewritten page would be longer, because the
  // pseudo host replaces the address, and it would arrive in chunks.
  EXPECT_NE(raw.find("Content-Length: 39\r\n"), std::string::npos);
  EXPECT_EQ(body_of(raw), "<a href=\"http://127.0.0.1:3000/x\">x</a>");
  // With rewriting off a tunnel is raw from the start.
  ProxyRig plain({.rewrite = false});
  // The same request as the rewritten one above, so the unchanged address comes down to the
  // rewrite option alone.
  EXPECT_EQ(curl("-p -x " + plain.url() + " http://" + at_port(web.port()) + "/page.html", &status),
            "<a href=\"http://127.0.0.1:3000/x\">x</a>");
}

TEST(HttpProxy, TunnelHalfClosesAndServerFirstBytes) {
  ByteServer echo({.mode = ByteServer::Mode::kEchoAtEof});
  ProxyRig rig;
  RawClient client(rig.port());
  client.send_all("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\n" + rig.auth_header() + "\r\n");
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  // Not a request line: raw; the half-close gets through and the echo comes back.
  std::string bytes = "\x16\x03\x01 binary \r\n GET / HTTP/1.1\r\n";
  client.send_all(bytes);
  // The target answers once it sees the end of input, so the echo depends on the proxy passing on
  // this half-close while keeping the other direction open.
  client.shut_write();
  EXPECT_EQ(client.read_all(), bytes);
}

TEST(HttpProxy, WebSocketEcho) {
  const std::string script = source_dir() + "/ssh/proxy/tests/ws_echo_through_proxy.py";
  // Both settings matter: with rewriting on the proxy looks into the traffic, and the WebSocket
  // frames have to survive that just as they survive a raw tunnel.
  for (bool rewrite : {true, false}) {
    SCOPED_TRACE(rewrite);
    ProxyRig rig({.rewrite = rewrite});
    std::string auth = rig.auth_header();
    auth.resize(auth.size() - 2);
    int status = -1;
    // Single quotes keep the header, with its space and line break, as one shell argument. As
    // stderr is folded in, even a Python warning would break the exact "OK" expected below.
    std::string out = run_capture(
        "/usr/bin/python3 " + script + " " + std::to_string(rig.port()) + " '" + auth + "\r\n' " + kLoopback + " 2>&1",
        &status);
    EXPECT_EQ(out, "OK\n");
    EXPECT_EQ(status, 0);
  }
}

TEST(HttpProxy, RewritingEndToEnd) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  const std::string origin = "http://" + at_port(sink.port());
  ProxyRig rig;
  {
    RawClient client(rig.port());
    client.send_all("GET " + origin + "/p?u=" + origin + "/x HTTP/1.1\r\n" + rig.auth_header() + "Origin: " + origin +
                    "\r\nReferer: " + origin + "/from\r\n\r\n");
    // The application must see itself under its real loopback address. So the pseudo host is
    // replaced in the query string, Origin and Referer, and the Host header is built to match.
    const std::string local = "http://127.0.0.1:" + std::to_string(sink.port());
    const std::string expected = "GET /p?u=" + local + "/x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(sink.port()) +
                                 "\r\nOrigin: " + local + "\r\nReferer: " + local + "/from\r\n\r\n";
    ASSERT_TRUE(sink.wait_received(0, expected.size()));
    EXPECT_EQ(sink.received(0), expected);
  }

  // Four links, two of each kind: the http and ws addresses with a port are rewritten for both
  // spellings of loopback, while the https link and the localhost link without a port have to stay
  // as they are.
  std::string page =
      "<a href=\"http://127.0.0.1:3000/a\"></a><script>new WebSocket('ws://localhost:3000/s')"
      "</script><a href=\"https://127.0.0.1:3000/\"></a><a href=\"http://localhost/\"></a>";
  std::string rewritten =
      "<a href=\"http://" + kLoopback + ":3000/a\"></a><script>new WebSocket('ws://" + kLoopback +
      ":3000/s')</script><a href=\"https://127.0.0.1:3000/\"></a><a href=\"http://localhost/\"></a>";
  // A page of just over 3 MiB is expected back unchanged although it is full of links that a small
  // page would have rewritten. Each link carries its own offset, so a lost or swapped piece would
  // show.
  std::string big;
  while (big.size() < 3 * 1024 * 1024)
    big += "<a href=\"http://127.0.0.1:3000/" + std::to_string(big.size()) + "\">x</a>\n";
  // The cors location returns whatever Origin it received, which lets the test see both directions
  // of the translation. The gz location labels a plain page as gzip.
  NginxFixture web({.tls = false,
                    .unix_socket = false,
                    .extra_server_config =
                        "location /cors { add_header Access-Control-Allow-Origin "
                        "$http_origin; default_type text/plain; return 200 cors; }\n"
                        "location /gz { default_type text/html; add_header Content-Encoding gzip; }\n"});
  web.write("page.html", page);
  web.write("big.html", big);
  web.write("gz", page);
  std::string base = "http://" + at_port(web.port());
  EXPECT_EQ(curl("-x " + rig.url() + " " + base + "/page.html"), rewritten);
  // The body is readable HTML, so it stays untouched just because of its Content-Encoding label.
  // curl doesn't decode it either, as it wasn't asked to.
  EXPECT_EQ(curl("-x " + rig.url() + " " + base + "/gz"), page);
  TempDir out;
  curl("-x " + rig.url() + " -o " + out.file("big") + " " + base + "/big.html");
  EXPECT_TRUE(read_file(out.file("big")) == big);
  // The application answers for its own origin; the browser sees its own again.
  std::string headers = curl("-x " + rig.url() + " -D - -o /dev/null -H 'Origin: " + base + "' " + base + "/cors");
  EXPECT_NE(headers.find("Access-Control-Allow-Origin: " + base + "\r\n"), std::string::npos) << headers;
}

TEST(HttpProxy, ConnectionLimit) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // Client and proxy ends live in this one process, so 512 connections take at least 1024
  // descriptors, which is a common soft limit by itself. The limit is raised only where the hard
  // limit allows it.
  if (limit.rlim_cur < 4096 && limit.rlim_max >= 4096) {
    limit.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  ProxyRig rig;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 512; i++) clients.push_back(std::make_unique<RawClient>(rig.port()));
  // A connect succeeds before the proxy has accepted it, so the count lags behind. The loop allows
  // about five seconds (500 times 10 ms), and the assertion below decides.
  for (int i = 0; i < 500 && rig.memory().connections < 512; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(rig.memory().connections, 512u);
  RawClient extra(rig.port());
  // Connection 513 is closed without an error response.
  EXPECT_TRUE(extra.closed_without_bytes());
  // One leaves; the next is served.
  clients.pop_back();
  // The proxy notices the departure a little later. Connecting before the count falls to 511 would
  // get this client turned away as well.
  for (int i = 0; i < 500 && rig.memory().connections > 511; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  RawClient next(rig.port());
  // Sent without credentials on purpose: a 407 proves that the proxy serves this connection, and
  // no target is needed.
  next.send_all("GET http://127.0.0.1:1/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(next.read_until("\r\n\r\n")), "HTTP/1.1 407 Proxy Authentication Required");
}

TEST(HttpProxy, PipelinedRequestsAndUpstreamReuse) {
  NginxFixture web({.tls = false, .unix_socket = false});
  NginxFixture other({.tls = false, .unix_socket = false});
  web.write("one", "first");
  web.write("two", "second");
  other.write("three", "third");
  ProxyRig rig;
  RawClient client(rig.port());
  auto get = [&](int port, const std::string& path) {
    return "GET http://" + at_port(port) + "/" + path + " HTTP/1.1\r\n" + rig.auth_header() + "\r\n";
  };
  // Both requests go out in one write, so the second is already waiting while the first is being
  // answered. The answers must come back in the order of the requests.
  client.send_all(get(web.port(), "one") + get(web.port(), "two"));
  std::string first = client.read_until("0\r\n\r\n");
  std::string second = client.read_until("0\r\n\r\n");
  EXPECT_NE(first.find("\r\n5\r\nfirst\r\n0\r\n\r\n"), std::string::npos) << first;
  EXPECT_NE(second.find("\r\n6\r\nsecond\r\n0\r\n\r\n"), std::string::npos) << second;
  EXPECT_EQ(rig.pool().connects(), 1u);  // one upstream for both
  // A different target on the same browser connection needs its own upstream, which takes the
  // count from 1 to 2.
  client.send_all(get(other.port(), "three"));
  EXPECT_NE(client.read_until("0\r\n\r\n").find("\r\n5\r\nthird\r\n"), std::string::npos);
  EXPECT_EQ(rig.pool().connects(), 2u);
  // Between requests the browser may leave silently.
  client.shut_write();
  EXPECT_TRUE(client.closed_without_bytes());
}

TEST(HttpProxy, SlowClientKeepsBuffersBounded) {
  NginxFixture web({.tls = false, .unix_socket = false});
  const size_t size = size_t{100} << 20;
  web.write_pattern("big.bin", size);
  ProxyRig rig;
  RawClient client(rig.port(), 65536);
  client.send_all("GET http://" + at_port(web.port()) + "/big.bin HTTP/1.1\r\n" + rig.auth_header() + "\r\n");
  // Read a little, then stop: the proxy fills up to its threshold and stops
  // reading the target.
  std::string head = client.read_until("\r\n\r\n");
  ASSERT_EQ(status_line(head), "HTTP/1.1 200 OK");
  HttpProxyMemory memory{};
  size_t last = 0;
  // Waits for the amount buffered to stop changing: five equal samples in a row, 20 ms apart, are
  // taken as the point where the proxy has stopped reading. The loop gives up after 500 samples,
  // about ten seconds.
  for (int stable = 0, i = 0; stable < 5 && i < 500; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    memory = rig.memory();
    stable = memory.buffered_bytes == last ? stable + 1 : 0;
    last = memory.buffered_bytes;
  }
  EXPECT_EQ(memory.connections, 1u);
  // The body is 100 MiB, so staying below 1 MiB per buffer and 2 MiB in total is possible only if
  // the proxy stops reading the target while the client isn't reading.
  EXPECT_LT(memory.largest_buffer, size_t{1} << 20);
  EXPECT_LT(memory.buffered_bytes, size_t{2} << 20);
  // Then everything arrives, in order.
  std::string chunked = client.read_until("\r\n0\r\n\r\n", std::chrono::seconds(60));
  std::string body;
  ASSERT_TRUE(decode_chunked(chunked, &body));
  EXPECT_EQ(body.size(), size);
  EXPECT_TRUE(body == pattern_bytes(0, size));
  // Read out, the connection stays open for the next request and holds no
  // block for the bytes that went by (each of its five buffers keeps one
  // small block at most).
  const size_t kept = 5 * HTTP_PROXY_KEPT_BLOCK;
  // Memory is released shortly after the last byte has gone, so this samples for up to about five
  // seconds. The condition also stores the sample, and the checks below judge the latest one.
  for (int i = 0; i < 250 && (memory = rig.memory()).buffered_bytes > kept; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(memory.connections, 1u);
  EXPECT_LE(memory.buffered_bytes, kept);
}

TEST(HttpProxy, ErrorAnswers) {
  int closed_port = free_tcp_port();
  ProxyRig rig;
  // Stopped before the rig: the stand-in forwarder's relay ends with it.
  ByteServer hang({.mode = ByteServer::Mode::kHangAccept});
  rig.pool().deny_port(4444);
  // The head is compared as a prefix, so a case may give just the status line. The HEAD case has
  // to announce the same 307 bytes as the GET but send none of them.
  struct Case {
    std::string request;
    std::string head;
    std::string body;
  } cases[] = {
      {"GET http://" + at_port(4444) + "/ HTTP/1.1\r\n",
       "HTTP/1.1 502 SSH Server Denied Port Forwarding\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 307\r\nConnection: close\r\n\r\n",
       "<!doctype html><html><head><meta charset=\"utf-8\"><title>SSH Server Denied Port Forwarding</title></head>"
       "<body><h1>SSH Server Denied Port Forwarding</h1><p>Your SSH connection succeeded, but the server refused "
       "forwarding to port 4444. The server's SSH policy does not allow this connection.</p></body></html>"},
      {"HEAD http://" + at_port(4444) + "/ HTTP/1.1\r\n",
       "HTTP/1.1 502 SSH Server Denied Port Forwarding\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Content-Length: 307\r\nConnection: close\r\n\r\n",
       ""},
      {"CONNECT " + at_port(4444) + " HTTP/1.1\r\n", "HTTP/1.1 502 SSH Server Denied Port Forwarding\r\n", ""},
      {"GET http://" + at_port(closed_port) + "/ HTTP/1.1\r\n",
       "HTTP/1.1 502 SSH Connection Failed\r\nVadurUzor-Proxy-Error: connection-failed\r\n"
       "Content-Type: text/html; charset=utf-8\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       ""},
      // A name the forwarder refuses, through CONNECT.
      {"CONNECT other." IVREL_TUNNEL_DOMAIN ":80 HTTP/1.1\r\n", "HTTP/1.1 502 SSH Connection Failed\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    RawClient client(rig.port());
    client.send_all(c.request + rig.auth_header() + "\r\n");
    std::string response = client.read_all();
    EXPECT_EQ(response.substr(0, c.head.size()), c.head);
    // An expected head that spells out Content-Length also vouches for the body. Shorter heads, as
    // in the CONNECT cases, leave the body unchecked.
    if (c.head.find("Content-Length") != std::string::npos) {
      EXPECT_EQ(body_of(response), c.body);
    }
  }
  // The browser ends inside a request: 400; the target ends before answering: 502.
  {
    RawClient client(rig.port());
    client.send_all("POST http://127.0.0.1:" + std::to_string(hang.port()) + "/ HTTP/1.1\r\n" + rig.auth_header() +
                    "Content-Length: 10\r\n\r\nabc");
    // Only 3 of the 10 announced bytes were sent. Closing just the write side marks the request as
    // cut off while the answer can still be read.
    client.shut_write();
    EXPECT_EQ(status_line(client.read_all()), "HTTP/1.1 400 Truncated HTTP Request");
  }
}

TEST(HttpProxy, SocksFront) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write("page.html", "<a href=\"http://127.0.0.1:3000/x\">x</a>");
  ProxyRig rig({.socks = true});
  rig.pool().deny_port(4444);
  // The hostname variant hands the name to the proxy unresolved. Resolving it locally would fail,
  // as the pseudo host means something only to the proxy.
  std::string socks = "--socks5-hostname 127.0.0.1:" + std::to_string(rig.port()) + " --proxy-user " + rig.username() +
                      ":" + rig.password();
  // Plain HTTP in the tunnel is sniffed and rewritten as through CONNECT.
  int status = -1;
  EXPECT_EQ(curl(socks + " http://" + at_port(web.port()) + "/page.html", &status),
            "<a href=\"http://" + kLoopback + ":3000/x\">x</a>");
  EXPECT_EQ(status, 0);
  // Refusals come back as SOCKS replies: not allowed for a denied port,
  // general failure for a target that cannot be reached.
  const std::pair<int, char> refusals[] = {{4444, 2}, {free_tcp_port(), 1}};
  for (const auto& [port, code] : refusals) {
    RawClient client(rig.port());
    std::string user = rig.username(), password = rig.password();
    // The client offers one method, user name and password (2), and the proxy must pick it. The
    // messages in this exchange are built with explicit lengths, because zero bytes would
    // otherwise cut some of them short.
    client.send_all(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(client.read_bytes(2), std::string("\x05\x02", 2));
    // Name and password are each preceded by a single length byte, which limits them to 255 bytes;
    // the generated or default ones have to fit.
    client.send_all(std::string("\x01", 1) + char(user.size()) + user + char(password.size()) + password);
    EXPECT_EQ(client.read_bytes(2), std::string("\x01\x00", 2));
    client.send_all(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8) + char(port >> 8) + char(port & 255));
    EXPECT_EQ(client.read_bytes(10),
              std::string("\x05", 1) + code + std::string("\x00\x01\x7f\x00\x00\x01\x00\x00", 8));
    EXPECT_TRUE(client.closed_without_bytes());
  }
}

// Listening, accepted and upstream sockets, behind the HTTP listener and the
// SOCKS front, carry both flags from the call that made them: another thread
// may fork and exec in between.
TEST(HttpProxy, SocketsAreNonBlockingAndCloseOnExecFromTheirCreation) {
  NginxFixture web({.tls = false, .unix_socket = false});
  web.write("a.txt", "a\n");
  for (bool socks : {false, true}) {
    SCOPED_TRACE(socks ? "SOCKS front" : "HTTP listener");
    // Recording starts after nginx is up and stops after the inner scope has destroyed the rig, so
    // sockets made while the proxy shuts down are checked too.
    socket_creations_start();
    {
      ProxyRig rig({.socks = socks});
      std::string via = socks ? "--socks5-hostname 127.0.0.1:" + std::to_string(rig.port()) + " --proxy-user " +
                                    rig.username() + ":" + rig.password()
                              : "-x " + rig.url();
      EXPECT_EQ(curl(via + " http://" + at_port(web.port()) + "/a.txt"), "a\n");
      // The extra run covers the CONNECT path of the HTTP listener. Through SOCKS the request
      // above has already used a tunnel.
      if (!socks) {
        EXPECT_EQ(curl(via + " -p http://" + at_port(web.port()) + "/a.txt"), "a\n");
      }
    }
    std::vector<SocketCreation> made = socket_creations_stop();
    std::set<std::string> calls;
    for (const SocketCreation& c : made) {
      EXPECT_TRUE(socket_creation_complete(c)) << c.call << " flags " << c.flags;
      calls.insert(c.call);
    }
    // The exact set guards the loop above, which would pass on an empty recording. It also fails
    // if a socket is made by another recorded call, such as plain accept.
    EXPECT_EQ(calls, (std::set<std::string>{"socket", "accept4", "socketpair"}));
  }
}

TEST(HttpProxy, ReleaseWithOpenConnections) {
  ByteServer sink({.mode = ByteServer::Mode::kSink});
  auto rig = std::make_unique<ProxyRig>();
  // Three states are held open at once: a connection without a request, a tunnel that has carried
  // nothing yet, and a request whose answer is still due.
  RawClient idle(rig->port());
  RawClient tunnel(rig->port());
  tunnel.send_all("CONNECT 127.0.0.1:" + std::to_string(sink.port()) + " HTTP/1.1\r\n" + rig->auth_header() + "\r\n");
  EXPECT_EQ(tunnel.read_until("\r\n\r\n"), "HTTP/1.1 200 Connection Established\r\n\r\n");
  RawClient waiting(rig->port());
  waiting.send_all("GET http://127.0.0.1:" + std::to_string(sink.port()) + "/ HTTP/1.1\r\n" + rig->auth_header() +
                   "\r\n");
  // Index 1 is the waiting request, as the tunnel opened connection 0 and its 200 was read before
  // this client started. Releasing earlier might miss the state in which the proxy waits for a
  // target.
  ASSERT_TRUE(sink.wait_received(1, 1));
  rig.reset();  // waits for the release callback and the relays
  // The clients outlive the proxy, so they can see how it left: each connection ends without a
  // late error answer, even the one whose request was still pending.
  EXPECT_TRUE(idle.closed_without_bytes());
  EXPECT_TRUE(tunnel.closed_without_bytes());
  EXPECT_TRUE(waiting.closed_without_bytes());
}

}  // namespace
