/*
 * Runs real clients, OpenSSH's ssh and paramiko, against the fixture in its three modes and checks
 * their exit status or output along with the server's log or recorded bytes. The fixture has to be
 * built first, since its port goes into both known_hosts and the client's command line. Public key
 * tests then authorize a key for login_user() and write known_hosts before they start ssh. Each
 * test also expects stop() to return an empty list, so a process left running is a failure.
 */
#include "tests/support/sshd_fixture.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

// Root logs in as the unprivileged test user; anyone else can only log in as
// themselves.
std::string login_user() {
  // The tests that call this skip first when they run as root without a test user, so they do not
  // get as far as the "root" fallback.
  if (running_as_root()) {
    auto u = test_user();
    return u ? u->name : "root";
  }
  return current_user_name();
}

// The algorithm is the name used in HostKeyAlgorithms, which for RSA is the signature scheme
// rsa-sha2-512 and not the key type ssh-rsa.
struct HostKeyCase {
  KeyType type;
  const char* algorithm;
};

// GoogleTest finds this through the argument's namespace; without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const HostKeyCase& c, std::ostream* os) { *os << c.algorithm; }

class SshdHostKeys : public ::testing::TestWithParam<HostKeyCase> {};

}  // namespace

// OpenSSH's own client logs in with each host key type, checking the key
// strictly against the fixture's known_hosts line.
TEST_P(SshdHostKeys, OpenSshClientLogsIn) {
  if (running_as_root() && !test_user()) GTEST_SKIP() << "test user missing; run tests/support/setup-test-host";
  SshdFixture sshd;
  TempDir d;
  KeyFile key = key_file({KeyType::kEd25519});
  std::string user = login_user();
  sshd.authorize(user, key.public_line);
  // Only the type under test is written, so the login cannot succeed through another of the
  // server's host keys.
  sshd.write_known_hosts(d.file("known_hosts"), {GetParam().type});
  std::string out;
  // ssh passes the command as text to the login shell on the server, which expands $(id -un). The
  // output therefore shows which user the session really ran as.
  int rc = run_command(
      sshd.ssh_argv(user, key.path, d.file("known_hosts"),
                    {"-o", std::string("HostKeyAlgorithms=") + GetParam().algorithm}, {"echo", "ran-as-$(id -un)"}),
      &out);
  EXPECT_EQ(rc, 0) << out << "\n--- sshd log ---\n" << sshd.log();
  EXPECT_NE(out.find("ran-as-" + user), std::string::npos) << out;
  EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for " + user));
  EXPECT_NE(sshd.log().find("debug3:"), std::string::npos);  // DEBUG3 by default
  EXPECT_TRUE(sshd.stop().empty());
  EXPECT_TRUE(pid_gone(sshd.pid()));
}

// The last argument names each case after its key type, so a single type can be picked with a test
// filter.
INSTANTIATE_TEST_SUITE_P(AllTypes, SshdHostKeys,
                         ::testing::Values(HostKeyCase{KeyType::kEd25519, "ssh-ed25519"},
                                           HostKeyCase{KeyType::kEcdsa256, "ecdsa-sha2-nistp256"},
                                           HostKeyCase{KeyType::kEcdsa384, "ecdsa-sha2-nistp384"},
                                           HostKeyCase{KeyType::kEcdsa521, "ecdsa-sha2-nistp521"},
                                           HostKeyCase{KeyType::kRsa3072, "rsa-sha2-512"}),
                         [](const auto& info) { return key_type_name(info.param.type); });

// The client must fail when the fixture's host key is not the one it knows,
// when its key is not authorized, and when an -o override leaves no common
// algorithm; the override must also hold against the config file.
TEST(SshdFixture, RefusesWhatItShould) {
  if (running_as_root() && !test_user()) GTEST_SKIP() << "test user missing";
  SshdFixture sshd({.overrides = {{"Ciphers", "aes128-ctr"}, {"MaxAuthTries", "3"}}});
  TempDir d;
  KeyFile key = key_file({KeyType::kEd25519});
  // Serves twice: as the wrong host key in wrong_hosts and as an identity that was never
  // authorized.
  KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  std::string user = login_user();
  sshd.authorize(user, key.public_line);
  sshd.write_known_hosts(d.file("known_hosts"));
  // A known_hosts that holds some other key for this host.
  write_file(d.file("wrong_hosts"), "[127.0.0.1]:" + std::to_string(sshd.port()) + " " + stranger.algorithm + " " +
                                        stranger.public_blob + "\n");

  // The first case shows that the setup works, so each later failure comes from the one thing that
  // case changes. ssh exits with 255 for its own errors and otherwise with the status of the
  // remote command, here 0 from true. The wrong host key case pins ssh-ed25519 so that the server
  // presents the same type as the false entry.
  struct Case {
    const char* name;
    std::string identity;
    std::string known_hosts;
    std::vector<std::string> options;
    int want_rc;
    const char* want_text;
  } cases[] = {
      {"works", key.path, d.file("known_hosts"), {"-o", "Ciphers=aes128-ctr"}, 0, ""},
      {"wrong host key",
       key.path,
       d.file("wrong_hosts"),
       {"-o", "HostKeyAlgorithms=ssh-ed25519"},
       255,
       "Host key verification failed"},
      {"unauthorized key", stranger.path, d.file("known_hosts"), {}, 255, "Permission denied"},
      {"cipher override", key.path, d.file("known_hosts"), {"-o", "Ciphers=aes256-ctr"}, 255, "no matching cipher"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    int rc = run_command(sshd.ssh_argv(user, c.identity, c.known_hosts, c.options, {"true"}), &out);
    EXPECT_EQ(rc, c.want_rc) << out;
    EXPECT_NE(out.find(c.want_text), std::string::npos) << out;
  }
  EXPECT_TRUE(sshd.stop().empty());
}

// Password and keyboard-interactive logins (the latter through PAM), driven
// by paramiko since OpenSSH's client cannot type a password in batch mode.
TEST(SshdFixture, PasswordAndKeyboardInteractive) {
  if (!running_as_root()) GTEST_SKIP() << "password logins of the test user need root";
  auto u = test_user();
  if (!u) GTEST_SKIP() << "test user missing";
  // With -c, sys.argv[0] is "-c" itself, so the port is argv[1]. fallback=False keeps paramiko
  // from trying keyboard-interactive when password is not offered. A refused login raises an
  // exception, so python exits with a non-zero status.
  const char* script = R"PY(
import sys, paramiko
port, user, password, method = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
t = paramiko.Transport(("127.0.0.1", port))
t.start_client(timeout=20)
if method == "password":
    t.auth_password(user, password, fallback=False)
else:
    t.auth_interactive(user, lambda title, instr, prompts: [password for _ in prompts])
print("authenticated" if t.is_authenticated() else "refused")
t.close()
)PY";
  struct Case {
    bool pam;
    const char* method;
    const char* log_text;
  } cases[] = {{false, "password", "Accepted password for "},
               {true, "keyboard-interactive", "Accepted keyboard-interactive/pam for "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Exactly one of the two methods is on in each case, so a login cannot succeed through the
    // other.
    SshdFixture sshd({.use_pam = c.pam, .password_authentication = !c.pam, .kbd_interactive_authentication = c.pam});
    std::string out;
    int rc = run_command(
        {"/usr/bin/python3", "-c", script, std::to_string(sshd.port()), u->name, u->password, c.method}, &out);
    EXPECT_EQ(rc, 0) << out << sshd.log();
    EXPECT_NE(out.find("authenticated"), std::string::npos) << out;
    EXPECT_TRUE(sshd.wait_for_log(c.log_text + u->name)) << sshd.log();
    EXPECT_TRUE(sshd.stop().empty());
  }
}

// Acceptor mode: each connection is its own `sshd -i`; killing the tree of
// one drops that connection only, and stop() leaves nothing behind.
TEST(SshdFixture, AcceptorKillsOneConnectionOnly) {
  if (running_as_root() && !test_user()) GTEST_SKIP() << "test user missing";
  SshdFixture sshd({.mode = SshdOptions::Mode::kAcceptor});
  TempDir d;
  KeyFile key = key_file({KeyType::kEd25519});
  std::string user = login_user();
  sshd.authorize(user, key.public_line);
  sshd.write_known_hosts(d.file("known_hosts"));

  // The remote shell gets "echo up; exec sleep 60": the word shows that the session runs, and the
  // sleep then keeps the connection open while the test works on it.
  auto start_client = [&](const std::string& name) {
    Subprocess::Options o;
    o.argv = sshd.ssh_argv(user, key.path, d.file("known_hosts"), {}, {"echo", "up;", "exec", "sleep", "60"});
    o.stdout_path = d.file(name + ".out");
    o.stderr_path = d.file(name + ".err");
    return Subprocess(o);
  };
  auto wait_up = [&](const std::string& name) {
    // 1000 rounds of 20 ms, so about 20 seconds at most.
    for (int i = 0; i < 1000; ++i) {
      if (read_file(d.file(name + ".out")).find("up") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  // The second client starts only after the first has logged in, which makes connection 0 belong
  // to a and connection 1 to b.
  Subprocess a = start_client("a");
  ASSERT_TRUE(wait_up("a")) << read_file(d.file("a.err")) << sshd.log();
  Subprocess b = start_client("b");
  ASSERT_TRUE(wait_up("b")) << read_file(d.file("b.err")) << sshd.log();
  ASSERT_EQ(sshd.connection_count(), 2u);
  pid_t pa = sshd.connection_pid(0);
  pid_t pb = sshd.connection_pid(1);
  EXPECT_GT(pa, 0);
  EXPECT_NE(pa, pb);
  EXPECT_GE(process_tree(pa).size(), 2u);  // monitor, its network child and the session

  // A stopped server side stalls the connection but does not drop it.
  sshd.signal_connection(1, SIGSTOP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(b.running());
  // Resumed before the kill, so that b has a working server again when the checks below look at
  // it.
  sshd.signal_connection(1, SIGCONT);

  std::vector<pid_t> killed = sshd.signal_connection(0, SIGKILL);
  // The top of the tree comes first in the returned list.
  EXPECT_EQ(killed.front(), pa);
  // With every server process of the connection killed, the socket closes and ssh gives up with
  // its own error status, 255.
  auto st = a.wait(std::chrono::seconds(20));
  ASSERT_TRUE(st.has_value()) << "client of the killed connection is still running";
  EXPECT_EQ(WEXITSTATUS(*st), 255);
  EXPECT_TRUE(wait_pids_gone(killed).empty());
  EXPECT_TRUE(sshd.connection_exited(0));
  EXPECT_FALSE(sshd.connection_exited(1));
  EXPECT_TRUE(b.running());

  // Taken before stop(), because the tree can no longer be walked from pb once that process is
  // gone.
  std::vector<pid_t> b_tree = process_tree(pb);
  EXPECT_TRUE(sshd.stop().empty());
  EXPECT_TRUE(wait_pids_gone(b_tree).empty());
  // The client of b is not signalled; it ends because its server side went away.
  EXPECT_TRUE(b.wait(std::chrono::seconds(20)).has_value());
}

// Raw acceptor: the client's first bytes are recorded and its KEXINIT parsed.
TEST(SshdFixture, RawAcceptorRecordsClientKexinit) {
  SshdFixture raw({.mode = SshdOptions::Mode::kRawAcceptor});
  TempDir d;
  // May be empty, and the user name does not matter: the fixture never answers the KEXINIT, so ssh
  // gets neither to the host key check nor to a login.
  write_file(d.file("known_hosts"), "");
  KeyFile key = key_file({KeyType::kEd25519});
  Subprocess::Options o;
  o.argv = raw.ssh_argv("nobody", key.path, d.file("known_hosts"),
                        {"-o", "KexAlgorithms=diffie-hellman-group14-sha256", "-o", "Ciphers=aes192-ctr"}, {"true"});
  o.stderr_path = d.file("err");
  Subprocess client(o);
  std::optional<std::vector<std::string>> lists;
  // wait_raw_bytes() returns at the first byte, which may be only part of the version line, so the
  // parse is repeated every 20 ms until the whole packet is there.
  for (int i = 0; i < 500 && !lists; ++i) {
    raw.wait_raw_bytes(0, 1, std::chrono::seconds(10));
    lists = client_kexinit_name_lists(raw.raw_received(0));
    if (!lists) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(lists.has_value()) << raw.raw_received(0);
  EXPECT_EQ(raw.raw_received(0).rfind("SSH-2.0-OpenSSH", 0), 0u);
  ASSERT_EQ(lists->size(), 10u);
  // Only the start is compared, because OpenSSH adds extension markers of its own after the
  // requested key exchange method. The cipher lists are sent exactly as given.
  EXPECT_EQ((*lists)[0].rfind("diffie-hellman-group14-sha256", 0), 0u) << (*lists)[0];
  EXPECT_EQ((*lists)[2], "aes192-ctr");
  EXPECT_EQ((*lists)[3], "aes192-ctr");
  EXPECT_FALSE(client_kexinit_name_lists("SSH-2.0-x\r\n\0\0").has_value());
  // The client would still be waiting for the server's KEXINIT, so it has to be stopped here.
  client.stop();
  EXPECT_TRUE(raw.stop().empty());
}
