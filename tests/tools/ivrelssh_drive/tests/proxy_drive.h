// `ivrelssh-drive http-proxy` (or socks-proxy) as a test peer: started
// against an sshd fixture with a key the fixture authorizes, with the
// packaged socket-bridge helpers and an allowlist of the test's sockets,
// serving until the test closes its stdin.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace ivrel::test {

// The output line of a driver command that needs no server (loopback-host,
// encode-host PATH), without its newline.
std::string drive_line(const std::vector<std::string>& args);

// The helpers running on this machine in bridge mode for a socket: PID and
// command line (its arguments NUL-separated).
struct BridgeHelper {
  pid_t pid;
  std::string cmdline;
};
std::vector<BridgeHelper> bridge_helpers(const std::string& socket);

// The driver command and the proxy credentials it is started with.
struct ProxyDriveOptions {
  std::string command = "http-proxy";  // or "socks-proxy"
  std::string user = "u";
  std::string password = "p";
  // Server sockets the helper's allowlist names (user and system rows both
  // read one list, root's own).
  std::vector<std::string> allowed_sockets;
  // The SSH user; empty: the current user.
  std::string login_user;
  // Given with --sudo-password-env: the answer to socket-preparation events.
  std::optional<std::string> sudo_password;
};

class ProxyDrive {
 public:
  // Authorizes an ed25519 key for the SSH user at sshd and waits for
  // "listening 127.0.0.1:PORT" (the test fails when it does not come).
  explicit ProxyDrive(SshdFixture& sshd, const ProxyDriveOptions& options = {});
  ~ProxyDrive();  // stop()
  ProxyDrive(const ProxyDrive&) = delete;
  ProxyDrive& operator=(const ProxyDrive&) = delete;

  int port() const { return port_; }
  // "http://USER:PASSWORD@127.0.0.1:PORT", for curl -x.
  std::string url() const;
  // "Proxy-Authorization: Basic dTpw\r\n", for the default credentials.
  static std::string auth_header();
  std::string err() const;
  std::string out() const;
  pid_t pid() const { return child_.pid(); }
  // Writes a line (without its newline) to the driver's stdin.
  void send_line(const std::string& line);
  // Closes stdin and waits for the exit; the wait status, or -1 when the
  // driver had to be killed. Later calls return the same.
  int stop();

 private:
  TempDir dir_{"ivrel-proxy-drive-"};
  ProxyDriveOptions options_;
  Subprocess child_;
  int stdin_ = -1;
  int port_ = 0;
  std::optional<int> status_;  // once stopped
};

// A CONNECT tunnel through the proxy to `target` (host:port); -1, and a
// test failure, when it does not open.
int open_tunnel(const ProxyDrive& proxy, const std::string& target);

// CONNECT tunnels carrying 24 MiB each, sent in pieces of random sizes: to
// an echo server while its echo is read back (both directions held back by
// their limits on the way), and to a sink that only takes (the way to the
// server alone, with nothing coming back to move it on). Every byte arrives
// in order, and the browser's end of stream reaches the target after its
// last byte: the echo ends the tunnel then.
void expect_tunnels_carry_every_byte(const ProxyDrive& proxy, const std::string& echo_target,
                                     const std::string& sink_target, const ByteServer& sink);

}  // namespace ivrel::test
