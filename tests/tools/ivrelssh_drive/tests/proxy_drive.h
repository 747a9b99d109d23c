// `ivrelssh-drive http-proxy` as a test peer: started against an sshd fixture
// with a key the fixture authorizes, serving until the test closes its stdin.
#pragma once

#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace ivrel::test {

// The output line of a driver command that needs no server (loopback-host,
// encode-host PATH), without its newline.
std::string drive_line(const std::vector<std::string>& args);

class ProxyDrive {
 public:
  // Authorizes an ed25519 key for the current user at sshd and waits for
  // "listening 127.0.0.1:PORT" (the test fails when it does not come).
  explicit ProxyDrive(SshdFixture& sshd);
  ~ProxyDrive();  // stop() unless done
  ProxyDrive(const ProxyDrive&) = delete;
  ProxyDrive& operator=(const ProxyDrive&) = delete;

  int port() const { return port_; }
  // "http://u:p@127.0.0.1:PORT", for curl -x.
  std::string url() const;
  // "Proxy-Authorization: Basic dTpw\r\n".
  static std::string auth_header();
  std::string err() const;
  // Closes stdin and waits for the exit; the wait status, or -1 when the
  // driver had to be killed.
  int stop();

 private:
  TempDir dir_{"ivrel-proxy-drive-"};
  Subprocess child_;
  int stdin_ = -1;
  int port_ = 0;
  bool stopped_ = false;
};

}  // namespace ivrel::test
