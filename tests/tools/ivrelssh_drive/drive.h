// ivrelssh-drive: what the commands share. main.cpp reads the options and
// runs one command; a command that needs the server opens a DriveConnection
// (a session pool authenticated the way the options say).
#pragma once

#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ssh/core/session_pool.h"

struct HttpProxyStarted;

namespace ivrel::drive {

// Exit status of every failure.
constexpr int kFailureExit = 255;

struct DriveOptions {
  std::string host;
  int port = 22;
  std::string user;
  int mode = -1;  // AuthMode; -1 when no authentication option was given
  std::string key_path;
  std::optional<std::string> passphrase;  // from --passphrase-env
  std::optional<std::string> password;    // from --password-env
  std::optional<std::string> agent;       // --agent SOCK
  bool no_agent = false;
  std::string trust;  // --trust SHA256:...
  // --helpers-dir: where the packaged socket-bridge helpers are read from
  // (none: the pool has no loader).
  std::string helpers_dir;
  // --allowlist user:PATH or system:PATH, in order.
  struct AllowlistRow {
    std::string path;
    uint8_t scope;  // 0 user, 1 system
  };
  std::vector<AllowlistRow> allowlist;
};

// An --allowlist value; false when it is not "user:PATH" or "system:PATH"
// with a non-empty path.
bool parse_allowlist_row(const std::string& value, DriveOptions::AllowlistRow* out);

// One SSH server through a session pool on a control queue of its own.
class DriveConnection {
 public:
  explicit DriveConnection(const DriveOptions& options);
  ~DriveConnection();  // shuts the pool down and waits for it
  DriveConnection(const DriveConnection&) = delete;
  DriveConnection& operator=(const DriveConnection&) = delete;

  // Creates the pool and waits for an authenticated connection. On failure
  // prints the error's message (and detail) on stderr and returns false.
  bool open();
  SessionPool* pool() { return pool_; }
  dispatch_queue_t queue();
  // "SHA256:" and the unpadded base64 of the host key's digest, once seen.
  std::string fingerprint();

 private:
  static void on_host_key(void* user_data, const unsigned char* blob, size_t length, int type, SshHostKeyDecide decide,
                          void* decide_context);

  const DriveOptions& options_;
  std::string private_key_;
  std::string agent_socket_;
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
  std::string fingerprint_;
  std::vector<RemoteAllowlistEntry> allowlist_;
};

// Prints "message" or "message: detail" on stderr.
void print_error(const SshError& error);

// The options of the proxy commands.
struct ProxyCommandOptions {
  std::string user;
  std::string password;
  int listen_port = 0;
  std::optional<std::string> sudo_password;  // from --sudo-password-env
};
// --proxy-user U --proxy-password P [--listen-port N] [--sudo-password-env
// VAR]; false (with the problem on stderr) when they are incomplete.
bool parse_proxy_options(const char* command, const std::vector<std::string>& args, ProxyCommandOptions* out);
// A forwarding-denied handler that prints one line per refusal on stderr.
void print_denied(void* user_data, SessionPool* pool, int32_t proxy_port, const char* host, size_t host_length,
                  uint16_t port, const char* socket_path, size_t socket_path_length, SshError error);
// A proxy's start completion, alike for both kinds of proxy.
using ProxyStartCompletion = void (*)(void* user_data, const HttpProxyStarted* started, SshError error);
// Starts a proxy with start(completion, user_data); once it listens prints
// "listening 127.0.0.1:PORT" and serves until stdin closes or SIGTERM arrives
// (a failed start prints its error instead), handing each line read from
// stdin to on_line when given. Then frees it with release(done, user_data)
// and waits for done. The exit status: 0, or kFailureExit when the proxy did
// not start.
int serve_proxy(const std::function<void(ProxyStartCompletion completion, void* user_data)>& start,
                const std::function<void(void (*done)(void*), void* user_data)>& release,
                const std::function<void(const std::string& line)>& on_line = {});

// Runs release(done, user_data) and returns once done(user_data) has run.
template <typename Release>
void release_and_wait(Release release) {
  std::promise<void> released;
  release([](void* user_data) { static_cast<std::promise<void>*>(user_data)->set_value(); }, &released);
  released.get_future().wait();
}

// Commands: arguments after the command name; the exit status.
int command_fingerprint(const DriveOptions& options, const std::vector<std::string>& args);
int command_encode_host(const DriveOptions& options, const std::vector<std::string>& args);
int command_loopback_host(const DriveOptions& options, const std::vector<std::string>& args);
int command_exec(const DriveOptions& options, const std::vector<std::string>& args);
int command_homepage(const DriveOptions& options, const std::vector<std::string>& args);
int command_http_proxy(const DriveOptions& options, const std::vector<std::string>& args);
int command_socks_proxy(const DriveOptions& options, const std::vector<std::string>& args);

}  // namespace ivrel::drive
