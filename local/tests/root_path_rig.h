// Root-owned sockets through pkexec for real: the program as the test user,
// a private system bus with polkitd answering YES, NO or "authenticate"
// (held open by a text agent), the rig's nginx on a root-owned 0600 socket
// that the system allowlist names. Processes are found through /proc.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "local/tests/local_rig.h"
#include "tests/support/polkit_fixture.h"
#include "tests/support/private_etc.h"
#include "tests/support/web_targets.h"

namespace ivrel::local_test {

extern const char kDeclined[];

// Processes running the helper in fd-bridge mode for a socket.
std::vector<pid_t> helper_processes(const std::string& socket_path);
bool wait_no_helpers(const std::string& socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(10));
// One SOCKS CONNECT to a name and port; the reply code, or -1 when the
// connection closed without one. *kept keeps a successful connection.
int socks_connect(const std::string& proxy, const std::string& host, int port, std::chrono::seconds timeout,
                  int* kept = nullptr);

class LocalRootPath : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::string root_url() const;
  int root_connect(std::chrono::seconds timeout = std::chrono::seconds(20), int* kept = nullptr) const;

  std::unique_ptr<ivrel::test::PrivateEtc> etc_;
  std::optional<ivrel::test::NginxFixture> web_;
  std::optional<ivrel::test::PolkitFixture> polkit_;
  std::optional<LocalRun> run_;
  std::string root_socket_;
};

}  // namespace ivrel::local_test
