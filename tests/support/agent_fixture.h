// OpenSSH's ssh-agent on a private socket, for agent and forwarding tests.
//
//   #include "tests/support/agent_fixture.h"
//   using namespace ivrel::test;
//
//   AgentFixture agent;                                  // or {.user = test_user()}
//   agent.add(key_file({KeyType::kEd25519}));
//   agent.add(key_file({KeyType::kRsa3072, KeyContainer::kOpenSsh, true}), {"-c"});  // confirm
//   setenv("SSH_AUTH_SOCK", agent.socket_path().c_str(), 1);  // or env() for children
//   EXPECT_EQ(agent.list().size(), 2u);                  // `ssh-add -L` lines
//   EXPECT_TRUE(agent.stop().empty());
//
// Runs `ssh-agent -D -a <tmp>/agent.sock` (plus extra_args), as the given
// user when set (needs root; the socket directory then belongs to that
// user). ssh-agent only serves clients of its own user (and root). Keys are
// added by ssh-add as the agent's user from a private copy; encrypted keys
// get their passphrase through an SSH_ASKPASS script.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

namespace ivrel::test {

struct AgentOptions {
  std::optional<TestUser> user;         // run as this user; empty: the current user
  std::vector<std::string> extra_args;  // e.g. {"-t", "60"}
};

class AgentFixture {
 public:
  explicit AgentFixture(AgentOptions options = {});
  ~AgentFixture();
  AgentFixture(const AgentFixture&) = delete;
  AgentFixture& operator=(const AgentFixture&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  pid_t pid() const { return agent_.pid(); }
  // {"SSH_AUTH_SOCK", socket_path()} for Subprocess::Options::env_set.
  std::map<std::string, std::string> env() const;

  // ssh-add [ssh_add_args] key; throws std::runtime_error with ssh-add's output on failure.
  // With a certificate (see user_certificate) the agent holds the key and
  // the certificate.
  void add(const KeyFile& key, const std::vector<std::string>& ssh_add_args = {},
           const std::string& certificate_path = "");
  // `ssh-add -L` lines (empty when the agent holds no key).
  std::vector<std::string> list();
  void remove_all();  // ssh-add -D

  // Stops the agent by PID; returns PIDs still alive.
  std::vector<pid_t> stop();

 private:
  int ssh_add(const std::vector<std::string>& args, std::string* output);

  AgentOptions options_;
  TempDir dir_{"ivrel-agent-"};
  std::string socket_path_;
  Subprocess agent_;
  int copies_ = 0;
  bool stopped_ = false;
};

}  // namespace ivrel::test
