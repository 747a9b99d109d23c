// A logging HTTP proxy on a Unix socket that answers from a table of canned
// responses and records every request it gets: how tests see what a browser
// asked for, and serve it the pages it loads.
//
//   #include "tests/support/logging_proxy.h"
//   using namespace ivrel::test;
//
//   LoggingProxy proxy({.socket_path = dir + "/transport/proxy", .user = "u", .password = "p"});
//   proxy.set_routes({{.url = "http://127.0.0.1:8080/", .body = "<title>Hi</title>"}});
//   ... the browser loads http://127.0.0.1:8080/ through the socket ...
//   ASSERT_TRUE(proxy.wait_for([](const ProxyRequest& r) { return r.target == "http://127.0.0.1:8080/"; }));
//   EXPECT_EQ(proxy.requests()[0].auth, "none");   // the first try carries no credentials
//
// Runs tests/support/logging_proxy.py with /usr/bin/python3 (its header
// describes the protocol). Requests without the right Basic credentials get
// 407; set_challenge_always(true) answers every request with 407.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/test_env.h"

namespace ivrel::test {

struct ProxyRoute {
  std::string url;   // the request target; a trailing "*" matches a prefix
  int status = 200;  // 0: the connection is closed without an answer
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers
};

struct ProxyRequest {
  std::string method;
  std::string target;  // as sent: an absolute URL, or host:port for CONNECT
  std::string auth;    // "none", "ok" or "bad"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string header(const std::string& name) const;  // first value, any case; "" when absent
};

struct LoggingProxyOptions {
  std::string socket_path;
  std::string user = "ivrel-proxy-user";
  std::string password = "ivrel-proxy-password";
};

class LoggingProxy {
 public:
  explicit LoggingProxy(LoggingProxyOptions options);
  ~LoggingProxy();
  LoggingProxy(const LoggingProxy&) = delete;
  LoggingProxy& operator=(const LoggingProxy&) = delete;

  void set_routes(const std::vector<ProxyRoute>& routes);
  void set_challenge_always(bool on);

  std::vector<ProxyRequest> requests() const;
  // Requests whose target is exactly url.
  std::vector<ProxyRequest> requests_for(const std::string& url) const;
  // Polls the log until a request matches; false at the time-out.
  bool wait_for(const std::function<bool(const ProxyRequest&)>& match,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_target(const std::string& url, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  const std::string& user() const { return options_.user; }
  const std::string& password() const { return options_.password; }
  std::string log() const;  // the proxy's own output

  std::vector<pid_t> stop();

 private:
  void write_table();

  LoggingProxyOptions options_;
  TempDir dir_{"ivrel-proxy-"};
  std::vector<ProxyRoute> routes_;
  bool challenge_always_ = false;
  Subprocess process_;
  bool stopped_ = false;
};

}  // namespace ivrel::test
