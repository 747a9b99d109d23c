// socks-proxy --proxy-user U --proxy-password P [--listen-port N]: serve a
// SOCKS5 proxy over the connection on 127.0.0.1, print "listening
// 127.0.0.1:PORT", and run until stdin closes or SIGTERM. Refused forwardings
// are reported on stderr, one line each.
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_proxy_types.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {

int command_socks_proxy(const DriveOptions& options, const std::vector<std::string>& args) {
  ProxyCommandOptions proxy;
  if (!parse_proxy_options("socks-proxy", args, &proxy)) return kFailureExit;
  DriveConnection connection(options);
  if (!connection.open()) return kFailureExit;
  ProxyCredentials credentials{proxy.user.data(), proxy.user.size(), proxy.password.data(), proxy.password.size()};
  SshError error{};
  Forwarder* forwarder = forwarder_create(connection.pool(), true, &credentials, &error);
  if (!forwarder) {
    print_error(error);
    return kFailureExit;
  }
  forwarder_set_denied_handler(forwarder, print_denied, nullptr, nullptr);
  return serve_proxy([&](ProxyStartCompletion completion,
                         void* user_data) { forwarder_start(forwarder, proxy.listen_port, completion, user_data); },
                     [&](void (*done)(void*), void* user_data) {
                       dispatch_async(connection.queue(), [=] { forwarder_release(forwarder, done, user_data); });
                     });
}

}  // namespace ivrel::drive
