// ivrelssh-drive against sshd: every way of logging in prints the host key's
// fingerprint as ssh-keygen shows it; failures exit 255 with the message the
// owner would show; the cipher order follows the processor; the pseudo host
// commands.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/agent_fixture.h"
#include "tests/support/dropbear_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

struct DriveResult {
  int status = -1;
  std::string out;
  std::string err;
};

std::string drive_path() { return bin_dir() + "/ivrelssh-drive"; }

// Runs the driver; `input` (when given) is its standard input.
DriveResult drive(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                  const std::string* input = nullptr) {
  TempDir dir("ivrel-drive-");
  Subprocess::Options o;
  int in = -1;
  if (input) {
    write_file(dir.file("in"), *input);
    in = open(dir.file("in").c_str(), O_RDONLY | O_CLOEXEC);
    o.stdin_fd = in;
  }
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
  if (in >= 0) close(in);
  return r;
}

// Standard error without the library's own log lines (which may follow
// output that did not end its line) and the host-key line of a run without
// --trust.
std::string without_log(std::string err) {
  for (const char* prefix : {"IvrelSSH[", "host key SHA256:"})
    for (size_t at = err.find(prefix); at != std::string::npos; at = err.find(prefix, at)) {
      size_t end = err.find('\n', at);
      err.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
    }
  return err;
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
  const KeyCertificate cert = user_certificate(cert_key, {current_user_name()});
  write_file(dir.file("user_ca.pub"), cert.ca_public_line + "\n", 0644);
  SshdOptions options = ed25519_host();
  options.overrides.push_back({"TrustedUserCAKeys", dir.file("user_ca.pub")});
  SshdFixture sshd(options);
  const std::string expected = sshd.host_key(KeyType::kEd25519).fingerprint + "\n";
  const KeyFile encrypted = key_file({KeyType::kEcdsa256, KeyContainer::kOpenSsh, true});
  const KeyFile pem = key_file({KeyType::kRsa3072, KeyContainer::kPem, true});
  const KeyFile ed = key_file({KeyType::kEd25519});
  sshd.set_authorized_keys(current_user_name(),
                           encrypted.public_line + "\n" + pem.public_line + "\n" + ed.public_line + "\n");
  std::vector<std::string> base = connect_args(sshd, current_user_name());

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
  sshd.set_authorized_keys(current_user_name(), "");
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
  sshd.authorize(current_user_name(), key.public_line);
  std::vector<std::string> args = connect_args(sshd, current_user_name());
  args.insert(args.end(), {"--key", key.path, "--passphrase-env", "KEY_PASS", "--no-agent"});

  std::vector<std::string> wrong = args;
  wrong.push_back("fingerprint");
  DriveResult r = drive(wrong, {{"KEY_PASS", "not-it"}});
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Could not unlock the private key. Check its passphrase."), std::string::npos) << r.err;
  EXPECT_TRUE(sshd.wait_for_log("method none")) << sshd.log();
  EXPECT_EQ(sshd.log().find("method publickey"), std::string::npos) << sshd.log();

  SshdFixture other(ed25519_host());
  other.authorize(current_user_name(), key.public_line);
  std::vector<std::string> distrust = connect_args(other, current_user_name());
  distrust.insert(distrust.end(), {"--key", key.path, "--passphrase-env", "KEY_PASS", "--no-agent", "--trust",
                                   "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "fingerprint"});
  r = drive(distrust, {{"KEY_PASS", kKeyPassphrase}});
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(r.err, "The server's SSH host key was not trusted.\n");
  EXPECT_TRUE(other.wait_for_log("send packet: type 6")) << other.log();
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
    o.argv = {drive_path(), "--host", "127.0.0.1",      "--port", std::to_string(raw.port()),
              "--user",     "nobody", "--password-env", "PW",     "fingerprint"};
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
    // No CBC cipher is offered, in either direction.
    for (int direction : {2, 3})
      EXPECT_EQ(((*lists)[direction] + ",").find("-cbc,"), std::string::npos) << (*lists)[direction];
  }
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return hex;
}

std::string random_bytes(size_t n) {
  std::string bytes(n, '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (char& c : bytes) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x >> 24);
  }
  return bytes;
}

// exec against sshd (a key) and dropbear (a password), as the test user
// where there is one: both streams and the status, input of every size, the
// output limit, and a command killed by a signal.
TEST(Drive, ExecAgainstSshdAndDropbear) {
  SshdOptions options = ed25519_host();
  options.log_level = "INFO";  // sshd's debug lines would reach the command's standard error
  SshdFixture sshd(options);
  const KeyFile key = key_file({KeyType::kEd25519});
  auto user = test_user();
  if (!running_as_root()) user.reset();
  const std::string login = user ? user->name : current_user_name();
  sshd.authorize(login, key.public_line);
  struct Peer {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  };
  std::vector<Peer> peers;
  std::vector<std::string> args = connect_args(sshd, login);
  args.insert(args.end(),
              {"--key", key.path, "--no-agent", "--trust", sshd.host_key(KeyType::kEd25519).fingerprint, "exec"});
  peers.push_back({"sshd", args, {}});
  std::unique_ptr<DropbearFixture> dropbear;
  if (user) {
    dropbear = std::make_unique<DropbearFixture>();
    peers.push_back({"dropbear",
                     {"--host", "127.0.0.1", "--port", std::to_string(dropbear->port()), "--user", user->name,
                      "--password-env", "PW", "exec"},
                     {{"PW", user->password}}});
  }
  const std::string mib = random_bytes(1 << 20);
  const std::string ten_mb = random_bytes(10000000);
  const std::string nothing;
  struct Row {
    const char* command;
    const std::string* input;
    int status;
    std::string out;
    std::string err;
  };
  const Row rows[] = {
      {"printf out; printf err >&2; exit 3", &nothing, 3, "out", "err"},
      {"cat", &mib, 0, mib, ""},
      {"sha256sum", &ten_mb, 0, sha256_hex(ten_mb) + "  -\n", ""},
      {"head -c 16777216 /dev/zero", &nothing, 0, std::string(16777216, '\0'), ""},
      {"head -c 16777217 /dev/zero", &nothing, 255, "",
       "The SSH command produced more output than the allowed limit.\n"},
      // Only an exit-signal: no status, and no error either.
      {"kill -9 $$", &nothing, 255, "", ""},
  };
  for (const Peer& peer : peers) {
    for (const Row& row : rows) {
      SCOPED_TRACE(peer.name + ": " + row.command);
      std::vector<std::string> command = peer.args;
      command.push_back(row.command);
      DriveResult r = drive(command, peer.env, row.input);
      EXPECT_EQ(r.status, row.status) << r.err;
      EXPECT_EQ(r.out.size(), row.out.size());
      EXPECT_TRUE(r.out == row.out) << r.out.substr(0, 200);
      EXPECT_EQ(without_log(r.err), row.err);
    }
  }
}

// A server that opens no sessions refuses the channel; the command is not
// tried again on a new connection.
TEST(Drive, ExecRefusedChannel) {
  SshdOptions options = ed25519_host();
  options.overrides.push_back({"MaxSessions", "0"});
  SshdFixture sshd(options);
  const KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(current_user_name(), key.public_line);
  std::vector<std::string> args = connect_args(sshd, current_user_name());
  args.insert(args.end(), {"--key", key.path, "--no-agent", "--trust", sshd.host_key(KeyType::kEd25519).fingerprint,
                           "exec", "true"});
  DriveResult r = drive(args);
  EXPECT_EQ(r.status, 255);
  EXPECT_EQ(without_log(r.err), "The SSH server rejected the channel (reason 2).\n");
  EXPECT_EQ(count_of(sshd.log(), "Accepted publickey"), 1u) << sshd.log();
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
  // Allowlist rows are user:PATH or system:PATH; the helpers directory is
  // not empty.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--allowlist", "group:/etc/a.allow"},
           {"--allowlist", "user:"},
           {"--allowlist", "/etc/a.allow"},
           {"--helpers-dir", ""},
       }) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    args.push_back("loopback-host");
    r = drive(args);
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("usage: ivrelssh-drive"), std::string::npos) << r.err;
  }
  r = drive(
      {"--allowlist", "user:%c/a.allow", "--allowlist", "system:/etc/a.allow", "--helpers-dir", "/h", "loopback-host"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
