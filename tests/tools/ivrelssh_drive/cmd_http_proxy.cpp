// http-proxy --proxy-user U --proxy-password P [--listen-port N]
// [--sudo-password-env VAR]: the local HTTP proxy over the connection on
// 127.0.0.1, with Basic authentication and host and page rewriting on, as the
// session program runs it. Prints "listening 127.0.0.1:PORT" once it accepts,
// then serves until stdin closes or SIGTERM. Refused forwardings are reported
// on stderr, one line each.
//
// A socket that needs a sudo bridge is prepared with the password from VAR
// (without one the request is refused); stderr gets "socket preparation:
// PATH" and then "socket prepared: PATH" or "socket preparation failed: PATH
// kind K code C: MESSAGE". The stdin line "close-bridges" closes every idle
// bridge, as the session's idle retirement does, and prints
// "closed-bridges N" (N: the bridges listed) on stdout.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>
#include <string>

#include "ssh/bridge/bridge_session.h"
#include "ssh/proxy/http_proxy.h"
#include "tests/tools/ivrelssh_drive/drive.h"

namespace ivrel::drive {
namespace {

struct Preparing {
  std::string path;
  ForwarderResume resume;
  void* resume_argument;
};

void on_prepared(void* data, SshError error) {
  auto* preparing = static_cast<Preparing*>(data);
  if (error.kind == SSH_ERROR_NONE) {
    std::fprintf(stderr, "socket prepared: %s\n", preparing->path.c_str());
  } else {
    std::fprintf(stderr, "socket preparation failed: %s kind %u code %d: %.*s\n", preparing->path.c_str(), error.kind,
                 error.code, static_cast<int>(error.message_length), error.message ? error.message : "");
  }
  std::fflush(stderr);
  preparing->resume(preparing->resume_argument, error.kind == SSH_ERROR_NONE ? 1 : 0);
  delete preparing;
}

void on_bridge_event(void* user_data, SessionPool* pool, uint32_t, const char* path, size_t length,
                     ForwarderResume resume, void* resume_argument) {
  auto* password = static_cast<const std::optional<std::string>*>(user_data);
  std::fprintf(stderr, "socket preparation: %.*s\n", static_cast<int>(length), path);
  std::fflush(stderr);
  auto* preparing = new Preparing{std::string(path, length), resume, resume_argument};
  if (!*password) {
    SshError refused{};
    ssh_error_local(&refused, SSH_LOCAL_SUDO_PASSWORD_NEEDED, "no sudo password given", 22, 0);
    on_prepared(preparing, refused);
    return;
  }
  bridge_prepare_sudo_socket(pool, path, length, (*password)->data(), (*password)->size(), on_prepared, preparing);
}

// Lists the pool's bridges and asks to close each; returns the count once
// every close has answered.
size_t close_bridges(SessionPool* pool) {
  struct Closing {
    SessionPool* pool;
    std::promise<size_t> done;
    size_t listed = 0;
    size_t answered = 0;  // on the control queue
  } closing;
  closing.pool = pool;
  bridge_list(
      pool,
      [](void* data, const BridgeListEntry* entries, size_t count, SshError) {
        auto* c = static_cast<Closing*>(data);
        c->listed = count;
        if (count == 0) c->done.set_value(0);
        for (size_t i = 0; i < count; ++i)
          bridge_close(
              c->pool, entries[i].id,
              [](void* data, SshError) {
                auto* c = static_cast<Closing*>(data);
                if (++c->answered == c->listed) c->done.set_value(c->listed);
              },
              c);
      },
      &closing);
  return closing.done.get_future().get();
}

}  // namespace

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
  http_proxy_set_bridge_handler(http, on_bridge_event, &proxy.sudo_password, nullptr);
  return serve_proxy([&](ProxyStartCompletion completion,
                         void* user_data) { http_proxy_start(http, proxy.listen_port, completion, user_data); },
                     [&](void (*done)(void*), void* user_data) { http_proxy_release(http, done, user_data); },
                     [&](const std::string& line) {
                       if (line != "close-bridges") return;
                       std::printf("closed-bridges %zu\n", close_bridges(connection.pool()));
                       std::fflush(stdout);
                     });
}

}  // namespace ivrel::drive
