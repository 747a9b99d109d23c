// OpenSSH's sshd as a test peer on 127.0.0.1, with its own config, host keys,
// authorized_keys files and log.
//
//   #include "tests/support/sshd_fixture.h"
//   using namespace ivrel::test;
//
//   SshdFixture sshd({.overrides = {{"Ciphers", "aes128-ctr"}, {"MACs", "hmac-sha2-256"}}});
//   KeyFile key = key_file({KeyType::kEd25519});
//   sshd.authorize("root", key.public_line);           // or a test user (needs root)
//   sshd.write_known_hosts(dir + "/known_hosts");      // "[127.0.0.1]:PORT alg blob" lines
//   ... connect to 127.0.0.1:sshd.port() ...
//   EXPECT_NE(sshd.log().find("Accepted publickey"), std::string::npos);
//   EXPECT_TRUE(sshd.stop().empty());                  // stop() returns PIDs still alive
//
// Modes:
//  - kDaemon: `sshd -D -e -f cfg -o Port=N -o ListenAddress=127.0.0.1 -o ...`.
//    pid() is the listener; each connection is a child in its own session.
//  - kAcceptor: the fixture listens itself and runs `sshd -i -e -f cfg -o ...`
//    per accepted connection, so a test can freeze or kill the server side of
//    one connection: wait_for_connections(1); signal_connection(0, SIGSTOP).
//    signal_connection() signals the whole process tree of that connection
//    (monitor, network child, session), each by PID.
//  - kRawAcceptor: no sshd at all. The fixture accepts, sends raw_greeting,
//    and records every byte the client sends: raw_received(0),
//    client_kexinit_name_lists(raw_received(0)).
//
// The config sets: HostKey (every type in host_key_types), HostCertificate
// (every type in host_certificates), PidFile none,
// StrictModes no, AuthorizedKeysFile <dir>/authorized_keys/%u, UsePAM,
// PasswordAuthentication and KbdInteractiveAuthentication from the options,
// LogLevel (DEBUG3 by default), Subsystem sftp internal-sftp, forwarding
// allowed, MaxStartups raised, SetEnv SHLVL=1 (so bash does not read the
// login user's ~/.bashrc for commands; SetEnv lines in `config_lines` before
// any Match block are joined to it, as sshd keeps only the first). `overrides` become -o options, which beat the
// config file; `config_lines` are appended at the end of the file (use them
// for Match blocks). Keyboard-interactive needs use_pam = true.
//
// Logging in as anyone but the current user needs root: tests that do so
// check running_as_root() and GTEST_SKIP otherwise. Host keys are made once
// per build tree (see key_files.h, set "host").
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

namespace ivrel::test {

struct SshdOptions {
  enum class Mode { kDaemon, kAcceptor, kRawAcceptor };
  Mode mode = Mode::kDaemon;
  std::vector<KeyType> host_key_types = {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kEcdsa384, KeyType::kEcdsa521,
                                         KeyType::kRsa3072};
  // Host keys that sshd also presents as certificates (HostCertificate,
  // see host_certificate() in key_files.h); each must be in host_key_types.
  std::vector<KeyType> host_certificates;
  // -o Key=Value options, in order, e.g. {"KexAlgorithms", "curve25519-sha256"},
  // {"RekeyLimit", "1M"}, {"PermitOpen", "127.0.0.1:8080"}, {"MaxAuthTries", "2"}.
  std::vector<std::pair<std::string, std::string>> overrides;
  std::vector<std::string> config_lines;
  bool use_pam = false;
  bool password_authentication = false;
  bool kbd_interactive_authentication = false;
  std::string log_level = "DEBUG3";
  // kAcceptor: words put before each connection's `sshd -i` command line,
  // e.g. {"nsenter", "-t", PID, "-n", "--"} to serve every connection (its
  // forwards and commands) inside a network namespace the test made, while
  // the fixture still listens on the machine's 127.0.0.1. The prefix must
  // exec sshd, so that connection_pid() stays sshd's.
  std::vector<std::string> command_prefix;
  // kRawAcceptor: what the fixture sends on accept (the client waits for a
  // server version line before it sends its KEXINIT).
  std::string raw_greeting = "SSH-2.0-IvrelRig_1.0\r\n";
};

class SshdFixture {
 public:
  // Starts the server (or the listener). Throws std::runtime_error with the
  // log when sshd does not come up.
  explicit SshdFixture(SshdOptions options = {});
  ~SshdFixture();
  SshdFixture(const SshdFixture&) = delete;
  SshdFixture& operator=(const SshdFixture&) = delete;

  int port() const { return port_; }
  const std::string& host() const;  // "127.0.0.1"
  const std::string& dir() const { return dir_.path(); }
  const std::string& config_path() const { return config_path_; }
  const std::string& log_path() const { return log_path_; }
  std::string log() const;
  // Waits until the log contains text (sshd logs some events after the
  // client has already seen their effect). Returns false on time-out.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  const SshdOptions& options() const { return options_; }

  // The daemon's PID (kDaemon), else -1.
  pid_t pid() const;

  // Host keys the server offers, in host_key_types order.
  const std::vector<KeyFile>& host_keys() const { return host_keys_; }
  const KeyFile& host_key(KeyType type) const;
  // The certificate presented for a host key of host_certificates.
  KeyCertificate host_certificate(KeyType type) const;
  // "[127.0.0.1]:PORT alg blob" for one host key.
  std::string known_hosts_line(KeyType type) const;
  // Writes known_hosts lines for the given types (all when empty).
  void write_known_hosts(const std::string& path, const std::vector<KeyType>& types = {}) const;

  // authorized_keys of a user (the file sshd reads; not the user's home).
  std::string authorized_keys_path(const std::string& user) const;
  void authorize(const std::string& user, const std::string& public_line, const std::string& key_options = "");
  void set_authorized_keys(const std::string& user, const std::string& content);

  // argv for OpenSSH's ssh to this server: -F /dev/null, BatchMode, only this
  // identity and no agent (with an empty identity_path: no -i, and the agent
  // of SSH_AUTH_SOCK or -o IdentityAgent=... is used),
  // StrictHostKeyChecking=yes against known_hosts, -p port,
  // -l user, then options (e.g. {"-o", "HostKeyAlgorithms=ssh-ed25519"}),
  // 127.0.0.1, then the remote command.
  std::vector<std::string> ssh_argv(const std::string& user, const std::string& identity_path,
                                    const std::string& known_hosts_path, const std::vector<std::string>& options = {},
                                    const std::vector<std::string>& command = {}) const;

  // kAcceptor and kRawAcceptor: connections accepted so far.
  size_t connection_count() const;
  bool wait_for_connections(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // kAcceptor: the `sshd -i` PID of connection index (the top of its tree).
  pid_t connection_pid(size_t index) const;
  // Signals every process of that connection's tree by PID (see top).
  std::vector<pid_t> signal_connection(size_t index, int sig);
  // True once the `sshd -i` process of that connection has exited.
  bool connection_exited(size_t index) const;

  // kRawAcceptor: bytes received on connection index so far, and a wait for
  // at least min_bytes of them (or the client closing).
  std::string raw_received(size_t index) const;
  bool wait_raw_bytes(size_t index, size_t min_bytes,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool raw_closed(size_t index) const;  // the client closed its side

  // Stops everything this fixture started, by PID, and returns the PIDs that
  // are still alive afterwards (empty when clean). Idempotent.
  std::vector<pid_t> stop();

 private:
  struct Acceptor;
  void write_config();
  void start_daemon();
  std::vector<std::string> sshd_argv(bool inetd) const;

  SshdOptions options_;
  TempDir dir_{"ivrel-sshd-"};
  std::string config_path_;
  std::string log_path_;
  int port_ = 0;
  std::vector<KeyFile> host_keys_;
  Subprocess daemon_;
  std::unique_ptr<Acceptor> acceptor_;
  bool stopped_ = false;
};

// Parses the first binary packet after the version line(s) of a raw client
// stream: an SSH_MSG_KEXINIT. Returns its ten name-lists (kex, host key,
// ciphers c2s/s2c, MACs c2s/s2c, compression c2s/s2c, languages c2s/s2c),
// or nullopt when the bytes are not (yet) a whole KEXINIT.
std::optional<std::vector<std::string>> client_kexinit_name_lists(const std::string& raw);

}  // namespace ivrel::test
