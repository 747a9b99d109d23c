// http-proxy --proxy-user U --proxy-password P [--listen-port N]: the local
// HTTP proxy over the connection on 127.0.0.1, with Basic authentication and
// host and page rewriting on, as the session program runs it. Prints
// "listening 127.0.0.1:PORT" once it accepts, then serves until stdin closes
// or SIGTERM. Refused forwardings are reported on stderr, one line each.
#include <csignal>
#include <cstdio>
#include <future>

#include "ssh/bridge/bridge_client.h"
#include "ssh/proxy/http_proxy.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

struct StartResult {
  std::promise<void> done;
  int32_t port = 0;
};

void on_started(void* user_data, const HttpProxyStarted* started, SshError error) {
  auto* result = static_cast<StartResult*>(user_data);
  if (started)
    result->port = started->port;
  else
    print_error(error);
  result->done.set_value();
}

}  // namespace

int command_http_proxy(const DriveOptions& options, const std::vector<std::string>& args) {
  ProxyCommandOptions proxy;
  if (!parse_proxy_options("http-proxy", args, &proxy)) return kFailureExit;
  // A browser that goes away mid-response must not end the driver.
  std::signal(SIGPIPE, SIG_IGN);
  // Without the socket-bridge helper in this build, every socket the SSH
  // user names is tried over direct-streamlocal.
  socket_service_set_fixed_answer(SOCKET_AUTHORIZATION_DIRECT);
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
  StartResult started;
  http_proxy_start(http, proxy.listen_port, on_started, &started);
  started.done.get_future().wait();
  int status = kFailureExit;
  if (started.port > 0) {
    std::printf("listening 127.0.0.1:%d\n", started.port);
    std::fflush(stdout);
    wait_until_stopped();
    status = 0;
  }
  std::promise<void> released;
  http_proxy_release(
      http, [](void* user_data) { static_cast<std::promise<void>*>(user_data)->set_value(); }, &released);
  released.get_future().wait();
  return status;
}

}  // namespace ivrel::drive
