// Runs the sandbox probe through the real sandbox launch, from a separate
// launcher process (the test binary re-executed), as root or as a test user.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/test_env.h"

namespace ivrel::test {

struct ProbeReply {
  bool ok = false;  // false: no reply (socket closed or time-out)
  std::string text1, text2;
};

class SandboxRun {
 public:
  struct Options {
    std::optional<TestUser> user;                 // run the launcher as this user
    std::map<std::string, std::string> env;       // extra launcher environment
    bool proxy_is_directory = true;               // bind a transport directory, else a socket
    bool without_pacat = false;                   // PATH holds only bwrap
  };
  explicit SandboxRun(const Options &options);
  ~SandboxRun();

  ProbeReply request(unsigned type, const std::string &text1 = "", int timeout_ms = 20000);
  // The path on the host of the proxy socket the sandbox sees.
  const std::string &proxy_socket() const { return proxy_socket_; }
  const std::string &dir() const { return dir_.path(); }
  std::string launcher_output();  // what the launcher printed
  Subprocess &launcher() { return launcher_; }
  int socket() const { return fd_; }
  // Hands a file made by the test (a socket) to the sandbox user.
  void give_to_user(const std::string &path) const;

 private:
  TempDir dir_;
  Options options_;
  std::string proxy_socket_;
  int fd_ = -1;
  Subprocess launcher_;
};

// Where a test user's sandbox runs cannot start (no user namespaces etc.).
bool sandbox_usable_as(const std::optional<TestUser> &user, std::string *why);

}  // namespace ivrel::test
