// ivrelssh-drive against sshd: every way of logging in prints the host key's
// fingerprint as ssh-keygen shows it; failures exit 255 with the message the
// owner would show; the cipher order follows the processor; the pseudo host
// commands.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

std::string current_user() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

struct DriveResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drive_path() { return bin_dir() + "/ivrelssh-drive"; }

DriveResult drive(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  TempDir dir("ivrel-drive-");
  Subprocess::Options o;
  o.argv = {drive_path()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.env_set = env;
  o.env_unset = {"SSH_AUTH_SOCK"};
  if (env.count("SSH_AUTH_SOCK")) o.env_unset.clear();
  o.stdout_path = dir.file("out");
  o.stderr_path = dir.file("err");
  DriveResult r;
  Subprocess child(o);
  std::optional<int> status = child.wait(120s);
  r.status = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  r.out = read_file(dir.file("out"));
  r.err = read_file(dir.file("err"));
  return r;
}

std::vector<std::string> connect_args(const SshdFixture& sshd, const std::string& user) {
  return {"--host", "127.0.0.1", "--port", std::to_string(sshd.port()), "--user", user};
}

SshdOptions ed25519_host() {
  SshdOptions o;
  o.overrides = {{"HostKeyAlgorithms", "ssh-ed25519"}};
  return o;
}

TEST(Drive, FingerprintWithKeyFilesAgentAndCertificate) {
  TempDir dir;
  const KeyFile cert_key = key_file({KeyType::kRsa2048}, "cert");
  const KeyCertificate cert = user_certificate(cert_key, {current_user()});
  write_file(dir.file("user_ca.pub"), cert.ca_public_line + "\n", 0644);
  SshdOptions options = ed25519_host();
  options.overrides.push_back({"TrustedUserCAKeys", dir.file("user_ca.pub")});
  SshdFixture sshd(options);
  const std::string expected = sshd.host_key(KeyType::kEd25519).fingerprint + "\n";
  const KeyFile encrypted = key_file({KeyType::kEcdsa256, KeyContainer::kOpenSsh, true});
  const KeyFile pem = key_file({KeyType::kRsa3072, KeyContainer::kPem, true});
  const KeyFile ed = key_file({KeyType::kEd25519});
  sshd.set_authorized_keys(current_user(), encrypted.public_line + "\n" + pem.public_line + "\n" + ed.public_line + "\n");
  std::vector<std::string> base = connect_args(sshd, current_user());

  for (const KeyFile* key : {&encrypted, &pem}) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--key", key->path, "--passphrase-env", "KEY_PASS", "--no-agent", "fingerprint"});
    DriveResult r = drive(args, {{"KEY_PASS", kKeyPassphrase}});
    EXPECT_EQ(r.status, 0) << r.err << sshd.log();
    EXPECT_EQ(r.out, expected);
    EXPECT_NE(r.err.find("host key " + sshd.host_key(KeyType::kEd25519).fingerprint), std::string::npos) << r.err;
  }

  AgentFixture agent;
  agent.add(ed);
  agent.add(cert_key, {}, cert.path);
  std::vector<std::string> args = base;
  args.insert(args.end(), {"--agent-only", "--agent", agent.socket_path(), "fingerprint"});
  DriveResult r = drive(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, expected);

  // Only the certificate: the CA lets it in. SSH_AUTH_SOCK names the agent.
  sshd.set_authorized_keys(current_user(), "");
  AgentFixture certificate_only;
  certificate_only.add(cert_key, {}, cert.path);
  args = base;
  args.insert(args.end(), {"--agent-only", "--trust", sshd.host_key(KeyType::kEd25519).fingerprint, "fingerprint"});
  r = drive(args, certificate_only.env());
  EXPECT_EQ(r.status, 0) << r.err << sshd.log();
  EXPECT_EQ(r.out, expected);
  EXPECT_TRUE(sshd.wait_for_log("Accepted publickey")) << sshd.log();
}

TEST(Drive, FingerprintWithPasswordAndKeyboardInteractive) {
  auto user = test_user();
  if (!user || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
  for (bool pam : {false, true}) {
    SCOPED_TRACE(pam ? "keyboard-interactive only" : "password");
    SshdOptions options = ed25519_host();
    options.use_pam = pam;
    options.password_authentication = !pam;
    options.kbd_interactive_authentication = pam;
    SshdFixture sshd(options);
    std::vector<std::string> args = connect_args(sshd, user->name);
    args.insert(args.end(), {"--password-env", "PW", "fingerprint"});
    DriveResult r = drive(args, {{"PW", user->password}});
    EXPECT_EQ(r.status, 0) << r.err << sshd.log();
    EXPECT_EQ(r.out, sshd.host_key(KeyType::kEd25519).fingerprint + "\n");
    if (!pam) {
      r = drive(args, {{"PW", "wrong"}});
      EXPECT_EQ(r.status, 255);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "host key " + sshd.host_key(KeyType::kEd25519).fingerprint + "\nSSH authentication failed.\n");
    }
  }
}

TEST(Drive, RefusalsStopBeforeTheServerSeesTheSecretOrTheKey) {
  SshdFixture sshd(ed25519_host());
  const KeyFile key = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true});
  sshd.authorize(current_user(), key.public_line);
  std::vector<std::string> args = connect_args(sshd, current_user());
  args.insert(args.end(), {"--key", key.path, "--passphrase-env", "KEY_PASS", "--no-agent"});

  std::vector<std::string> wrong = args;
  wrong.push_back("fingerprint");
  DriveResult r = drive(wrong, {{"KEY_PASS", "not-it"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Could not unlock the private key. Check its passphrase."), std::string::npos) << r.err;
  EXPECT_TRUE(sshd.wait_for_log("method none")) << sshd.log();
  EXPECT_EQ(sshd.log().find("method publickey"), std::string::npos) << sshd.log();

  SshdFixture other(ed25519_host());
  other.authorize(current_user(), key.public_line);
  std::vector<std::string> distrust = connect_args(other, current_user());
  distrust.insert(distrust.end(), {"--key", key.path, "--passphrase-env", "KEY_PASS", "--no-agent", "--trust",
                                   "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "fingerprint"});
  r = drive(distrust, {{"KEY_PASS", kKeyPassphrase}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "The server's SSH host key was not trusted.\n");
  EXPECT_TRUE(other.wait_for_log("send packet: type 6"))
      << other.log();
  EXPECT_EQ(other.log().find("userauth-request"), std::string::npos) << other.log();
}

// The client's KEXINIT at a raw acceptor shows the cipher order.
TEST(Drive, CipherOrderFollowsTheProcessorSettings) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string first;
  };
  const Row rows[] = {
      {{{"OPENSSL_ia32cap", "~0x200000200000000"}}, "chacha20-poly1305@openssh.com"},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  std::string cpu = run_capture("grep -m1 -o -w -e aes -e pclmulqdq /proc/cpuinfo | sort -u | wc -l");
  if (std::stoi(cpu) == 2) all.push_back({{}, "aes128-gcm@openssh.com"});
  for (const Row& row : all) {
    SCOPED_TRACE(row.first);
    SshdOptions options;
    options.mode = SshdOptions::Mode::kRawAcceptor;
    SshdFixture raw(options);
    Subprocess::Options o;
    o.argv = {drive_path(), "--host", "127.0.0.1", "--port", std::to_string(raw.port()), "--user", "nobody",
              "--password-env", "PW", "fingerprint"};
    o.env_set = row.env;
    o.env_set["PW"] = "x";
    o.stdout_path = o.stderr_path = "/dev/null";
    Subprocess client(o);
    ASSERT_TRUE(raw.wait_for_connections(1));
    std::optional<std::vector<std::string>> lists;
    for (int i = 0; i < 200 && !lists; ++i) {
      raw.wait_raw_bytes(0, 100, 100ms);
      lists = client_kexinit_name_lists(raw.raw_received(0));
    }
    client.stop();
    ASSERT_TRUE(lists);
    EXPECT_EQ((*lists)[2].substr(0, row.first.size()), row.first) << (*lists)[2];
    EXPECT_EQ((*lists)[2], (*lists)[3]);
  }
}

TEST(Drive, PseudoHostsWithoutAConnection) {
  DriveResult r = drive({"loopback-host"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "localhost.ivrel-vk.invalid\n");
  r = drive({"encode-host", "/run/a.sock"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(".unix.ivrel-vk.invalid\n"), std::string::npos) << r.out;
  r = drive({"encode-host", "\\\\.\\pipe\\app"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(".pipe.ivrel-vk.invalid\n"), std::string::npos) << r.out;
  r = drive({"encode-host", "relative/path"});
  EXPECT_EQ(r.status, 255);
  r = drive({"--host", "h", "frobnicate"});
  EXPECT_EQ(r.status, 255);
}

}  // namespace
