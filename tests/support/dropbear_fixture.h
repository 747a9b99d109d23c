// Dropbear as a second SSH server peer on 127.0.0.1.
//
//   #include "tests/support/dropbear_fixture.h"
//   using namespace ivrel::test;
//
//   DropbearFixture db({.disable_password = true});   // -s
//   db.write_known_hosts(dir + "/known_hosts");
//   ... connect to 127.0.0.1:db.port() ...
//   EXPECT_TRUE(db.stop().empty());                   // PIDs still alive
//
// Runs `dropbear -F -E -p 127.0.0.1:PORT -P <tmp>/pid -r <key>... [-s] [-g]
// [extra_args]`, logging to log_path(). Host keys are made with dropbearkey
// once per build tree. Dropbear has no AuthorizedKeysFile setting: it reads
// the user's real ~/.ssh/authorized_keys, so public-key logins need root,
// a test user and HomeAuthorizedKeys (test_env.h) with the ctest resource
// lock "home-<user>". Password logins use the test user's password.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

namespace ivrel::test {

struct DropbearOptions {
  // Dropbear knows ed25519, ecdsa 256/384/521 and rsa.
  std::vector<KeyType> host_key_types = {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kRsa3072};
  bool disable_password = false;        // -s
  bool disable_root_password = false;   // -g
  std::vector<std::string> extra_args;  // e.g. {"-j", "-k"}, {"-W", "1048576"}, {"-K", "1"}
};

class DropbearFixture {
 public:
  explicit DropbearFixture(DropbearOptions options = {});
  ~DropbearFixture();
  DropbearFixture(const DropbearFixture&) = delete;
  DropbearFixture& operator=(const DropbearFixture&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return server_.pid(); }
  const std::string& log_path() const { return log_path_; }
  std::string log() const;

  // path is the dropbear-format private key; public_line, fingerprints as
  // OpenSSH shows them.
  const std::vector<KeyFile>& host_keys() const { return host_keys_; }
  std::string known_hosts_line(KeyType type) const;
  void write_known_hosts(const std::string& path) const;

  // Stops the server and its connections by PID; returns PIDs still alive.
  std::vector<pid_t> stop();

 private:
  DropbearOptions options_;
  TempDir dir_{"ivrel-dropbear-"};
  std::string log_path_;
  int port_ = 0;
  std::vector<KeyFile> host_keys_;
  Subprocess server_;
  bool stopped_ = false;
};

// The dropbear host key of a type, made once per build tree.
KeyFile dropbear_host_key(KeyType type);

}  // namespace ivrel::test
