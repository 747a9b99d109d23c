// Runs the sandbox probe through the real sandbox launch, from a separate
// launcher process (the test binary re-executed), as root or as a test user.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <functional>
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
    std::optional<TestUser> user;            // run the launcher as this user
    std::map<std::string, std::string> env;  // extra launcher environment
    bool proxy_is_directory = true;          // bind a transport directory, else a socket
    bool without_pacat = false;              // PATH holds only bwrap
    // Runs before the launch with the host path of the proxy socket, which
    // bubblewrap binds at once when it is not in a directory.
    std::function<void(const std::string& proxy_socket)> before_launch;
  };
  explicit SandboxRun(const Options& options);
  ~SandboxRun();

  ProbeReply request(unsigned type, const std::string& text1 = "", int timeout_ms = 20000);
  // The path on the host of the proxy socket the sandbox sees.
  const std::string& proxy_socket() const { return proxy_socket_; }
  const std::string& dir() const { return dir_.path(); }
  std::string launcher_output();  // what the launcher printed
  Subprocess& launcher() { return launcher_; }
  int socket() const { return fd_; }
  // Closes the test's end: the probe reads end of stream and exits.
  void close_socket();

 private:
  TempDir dir_;
  std::string proxy_socket_;
  int fd_ = -1;
  Subprocess launcher_;
};

// Where a test user's sandbox runs cannot start (no user namespaces etc.).
bool sandbox_usable_as(const std::optional<TestUser>& user, std::string* why);

// Tests that run once as the caller (parameter "") and once as a test user;
// skipped where that user's sandbox cannot run.
class SandboxUserTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override;
  uid_t uid() const { return user_ ? user_->uid : getuid(); }
  gid_t gid() const { return user_ ? user_->gid : getgid(); }
  std::optional<TestUser> user_;
};

}  // namespace ivrel::test

// Instantiates a SandboxUserTest suite for the caller and the test user.
#define IVREL_SANDBOX_USERS(suite)                                           \
  INSTANTIATE_TEST_SUITE_P(Users, suite, ::testing::Values("", "ivreltest"), \
                           [](const auto& info) { return std::string(info.param[0] ? info.param : "caller"); })
