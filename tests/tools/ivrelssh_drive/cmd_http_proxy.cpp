// http-proxy --proxy-user U --proxy-password P [--listen-port N]: the local
// HTTP proxy over the connection on 127.0.0.1, with Basic authentication and
// host and page rewriting on, as the session program runs it. Prints
// "listening 127.0.0.1:PORT" once it accepts, then serves until stdin closes
// or SIGTERM. Refused forwardings are reported on stderr, one line each.
#include <csignal>
#include <cstdio>

#include "ssh/proxy/http_proxy.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {

int command_http_proxy(const DriveOptions& options, const std::vector<std::string>& args) {
  ProxyCommandOptions proxy;
  if (!parse_proxy_options("http-proxy", args, &proxy)) return kFailureExit;
  // A browser that goes away mid-response must not end the driver.
  std::signal(SIGPIPE, SIG_IGN);
  DriveConnection connection(options);
  if (!connection.open()) return kFailureExit;
  ProxyCredentials credentials{proxy.user.data(), proxy.user.size(), proxy.password.data(), proxy.password.size()};
  HttpProxyOptions proxy_options{};
  proxy_options.credentials = &credentials;
  proxy_options.auth_mode = HTTP_PROXY_AUTH_BASIC;
  proxy_options.rewrite_hosts = 1;
  proxy_options.rewrite_html = 1;
  SshError error{};
  HttpProxy* http = http_proxy_create(connection.pool(), &proxy_options, &error);
  if (!http) {
    print_error(error);
    return kFailureExit;
  }
  http_proxy_set_denied_handler(http, print_denied, nullptr, nullptr);
  return serve_proxy([&](ProxyStartCompletion completion,
                         void* user_data) { http_proxy_start(http, proxy.listen_port, completion, user_data); },
                     [&](void (*done)(void*), void* user_data) { http_proxy_release(http, done, user_data); });
}

}  // namespace ivrel::drive
