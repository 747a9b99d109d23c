/*
 * Sends raw HTTP requests to a LoggingProxy over its Unix socket and checks both the answers and
 * what the proxy recorded about them. Each request goes through ask() on a connection of its own,
 * so nothing about authentication carries over from one to the next. The order of the requests
 * matters: the log is compared by position at the end.
 */
#include "tests/support/logging_proxy.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace ivrel::test;

namespace {

// One request on a new connection; the whole answer (the proxy keeps the
// connection open, so read until the body's length is in).
std::string ask(const std::string& socket_path, const std::string& request) {
  int fd = connect_unix(socket_path);
  // A failed connection gives an empty answer, on which the caller's status check then fails.
  if (fd < 0) return "";
  (void)!write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  // If the proxy goes quiet, read() fails after 5 seconds and the loop ends with the partial
  // answer instead of hanging the test.
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (;;) {
    // An answer whose blank line starts at offset 60 with Content-Length 5 is complete at 60 + 4 +
    // 5 = 69 bytes. Without that header the length counts as 0.
    size_t head = out.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t cl = out.find("Content-Length: ");
      size_t length = cl == std::string::npos ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= head + 4 + length) break;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, n);
  }
  close(fd);
  return out;
}

}  // namespace

// Credentials decide between 407 and the route table; every request is
// logged with how it authenticated; the table can change while it runs.
TEST(LoggingProxy, ChallengesServesAndRecords) {
  TempDir d;
  LoggingProxy proxy({.socket_path = d.file("proxy"), .user = "us er", .password = "p:w"});
  proxy.set_routes(
      {{.url = "http://127.0.0.1:8080/", .body = "hello"},
       {.url = "http://localhost:8080/files/*", .status = 201, .content_type = "text/plain", .body = "f"}});
  std::string good = "Proxy-Authorization: Basic dXMgZXI6cDp3\r\n";  // "us er:p:w"

  std::string r = ask(d.file("proxy"), "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 407", 0), 0u) << r;
  EXPECT_NE(r.find("Proxy-Authenticate: Basic"), std::string::npos);
  r = ask(d.file("proxy"), "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + good + "\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
  EXPECT_NE(r.find("\r\n\r\nhello"), std::string::npos);
  r = ask(d.file("proxy"), "GET http://localhost:8080/files/a?b HTTP/1.1\r\nHost: localhost:8080\r\n" + good + "\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 201", 0), 0u) << r;
  // The first route has no "*", so it matches its exact URL and not "/x" below it.
  r = ask(d.file("proxy"), "GET http://127.0.0.1:8080/x HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + good + "\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 404", 0), 0u) << r;
  r = ask(d.file("proxy"),
          "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nProxy-Authorization: Basic eDp5\r\n\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 407", 0), 0u) << r;
  // Valid credentials are now answered with 407 too, yet the log still records them as "ok".
  proxy.set_challenge_always(true);
  r = ask(d.file("proxy"), "GET http://127.0.0.1:8080/ HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n" + good + "\r\n");
  EXPECT_EQ(r.rfind("HTTP/1.1 407", 0), 0u) << r;

  std::vector<ProxyRequest> log = proxy.requests();
  ASSERT_EQ(log.size(), 6u) << proxy.log();
  std::vector<std::string> auths;
  for (auto& q : log) auths.push_back(q.auth);
  EXPECT_EQ(auths, (std::vector<std::string>{"none", "ok", "ok", "ok", "bad", "ok"}));
  EXPECT_EQ(log[2].method, "GET");
  EXPECT_EQ(log[2].target, "http://localhost:8080/files/a?b");
  EXPECT_EQ(log[2].header("host"), "localhost:8080");
  // Requests 1, 2, 5 and 6 count, whatever their status; "/x" is another URL.
  EXPECT_EQ(proxy.requests_for("http://127.0.0.1:8080/").size(), 4u);
  EXPECT_TRUE(proxy.stop().empty());
}
