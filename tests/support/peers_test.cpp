// Dropbear and ssh-agent fixtures against OpenSSH's client tools.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <thread>

#include "tests/support/agent_fixture.h"
#include "tests/support/dropbear_fixture.h"
#include "tests/support/sshd_fixture.h"

using namespace ivrel::test;

// The keys dropbear serves are the ones the fixture reports.
TEST(DropbearFixture, ServesItsHostKeysAndStopsCleanly) {
  DropbearFixture db(
      {.host_key_types = {KeyType::kEd25519, KeyType::kEcdsa384, KeyType::kRsa2048}, .disable_password = true});
  for (const KeyFile& k : db.host_keys()) {
    SCOPED_TRACE(k.algorithm);
    // ssh-keyscan takes the short family name but prints the full algorithm: the P-384 key is
    // asked for as "ecdsa" and then looked up as "ecdsa-sha2-nistp384" with its blob.
    std::string type = k.algorithm == "ssh-rsa" ? "rsa" : k.algorithm == "ssh-ed25519" ? "ed25519" : "ecdsa";
    std::string out;
    ASSERT_EQ(run_command({"ssh-keyscan", "-p", std::to_string(db.port()), "-t", type, "127.0.0.1"}, &out), 0) << out;
    EXPECT_NE(out.find(k.algorithm + " " + k.public_blob), std::string::npos) << out;
  }
  // Taken while the server runs, so that the process can still be checked for after stop().
  pid_t pid = db.pid();
  EXPECT_TRUE(db.stop().empty());
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_FALSE(wait_for_tcp(db.port(), std::chrono::milliseconds(100)));
}

// OpenSSH's client logs in to dropbear as the test user with each host key
// type; an open session is ended by stop().
TEST(DropbearFixture, OpenSshClientLogsInAndStopEndsSessions) {
  if (!running_as_root()) GTEST_SKIP() << "dropbear logs the test user in only when root";
  auto user = test_user();
  if (!user) GTEST_SKIP() << "test user missing";
  KeyFile key = key_file({KeyType::kEcdsa256});
  HomeAuthorizedKeys home(*user, key.public_line + "\n");
  DropbearFixture db(
      {.host_key_types = {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kRsa3072}, .disable_password = true});
  TempDir d;
  db.write_known_hosts(d.file("known_hosts"));
  // ssh_argv of an sshd fixture is reused with dropbear's port.
  auto argv = [&](const std::string& alg, std::vector<std::string> command) {
    // The empty configuration file and IdentitiesOnly keep the machine's own settings and agent
    // keys out of the login. Strict checking against the fixture's known_hosts, with one host key
    // algorithm allowed, makes the login fail unless dropbear proves that very key. BatchMode
    // turns any prompt into a failure instead of a hang.
    return std::vector<std::string>{"ssh",
                                    "-F",
                                    "/dev/null",
                                    "-o",
                                    "BatchMode=yes",
                                    "-o",
                                    "IdentitiesOnly=yes",
                                    "-o",
                                    "UserKnownHostsFile=" + d.file("known_hosts"),
                                    "-o",
                                    "StrictHostKeyChecking=yes",
                                    "-o",
                                    "HostKeyAlgorithms=" + alg,
                                    "-i",
                                    key.path,
                                    "-p",
                                    std::to_string(db.port()),
                                    user->name + "@127.0.0.1"};
  };
  for (const char* alg : {"ssh-ed25519", "ecdsa-sha2-nistp256", "rsa-sha2-256"}) {
    SCOPED_TRACE(alg);
    std::vector<std::string> a = argv(alg, {});
    // The remote account's name in the output shows whom dropbear logged in, which the exit status
    // alone would not.
    a.insert(a.end(), {"id", "-un"});
    std::string out;
    EXPECT_EQ(run_command(a, &out), 0) << out << db.log();
    EXPECT_NE(out.find(user->name), std::string::npos) << out;
  }

  std::vector<std::string> a = argv("ssh-ed25519", {});
  // "up" tells the test that the remote command is running. The exec then replaces the shell, so
  // the session stays open in the sleep itself.
  a.insert(a.end(), {"echo up; exec sleep 60"});
  Subprocess::Options o;
  o.argv = a;
  o.stdout_path = d.file("out");
  Subprocess client(o);
  // Waits up to 500 * 20 ms = 10 seconds for the session to be up.
  for (int i = 0; i < 500 && read_file(d.file("out")).find("up") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(read_file(d.file("out")).find("up"), std::string::npos) << db.log();
  // Collected while the session is open: once stop() has ended the listener, its descendants can
  // no longer be found from its pid.
  std::vector<pid_t> tree = process_tree(db.pid());
  EXPECT_GE(tree.size(), 3u);  // listener, connection, session
  EXPECT_TRUE(db.stop().empty());
  EXPECT_TRUE(wait_pids_gone(tree).empty());
  // The client has to end because its session was cut: 20 seconds is well short of the 60 that the
  // remote sleep would take.
  EXPECT_TRUE(client.wait(std::chrono::seconds(20)).has_value());
}

// Keys go in plain and encrypted (passphrase through askpass), come out of
// `ssh-add -L`, and an sshd login works through the agent alone.
TEST(AgentFixture, HoldsKeysAndServesLogins) {
  // Switching to another account needs root. Otherwise user stays empty, and the agent and the
  // login both run as the current user.
  std::optional<TestUser> user = running_as_root() ? test_user() : std::nullopt;
  AgentFixture agent({.user = user});
  KeyFile plain = key_file({KeyType::kEd25519});
  KeyFile enc = key_file({KeyType::kRsa3072, KeyContainer::kOpenSsh, true, "chacha20-poly1305@openssh.com"});
  EXPECT_TRUE(agent.list().empty());
  agent.add(plain);
  // A lifetime of 600 seconds, far longer than the test needs, checks that extra ssh-add options
  // pass through.
  agent.add(enc, {"-t", "600"});
  std::vector<std::string> lines = agent.list();
  ASSERT_EQ(lines.size(), 2u);
  // rfind(..., 0) matches at the start of the line only, so the key comment that follows does not
  // matter. The keys are expected in the order they were added.
  EXPECT_EQ(lines[0].rfind(plain.algorithm + " " + plain.public_blob, 0), 0u);
  EXPECT_EQ(lines[1].rfind(enc.algorithm + " " + enc.public_blob, 0), 0u);
  struct stat st;
  ASSERT_EQ(stat(agent.socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  if (user) {
    // An ssh client running as this user could not use a socket that belongs to root.
    EXPECT_EQ(st.st_uid, user->uid);
  }

  // The agent's user logs in with the agent's key only.
  SshdFixture sshd;
  std::string login = user ? user->name : current_user_name();
  // Only the encrypted key is authorized, so the login also proves that the agent holds it
  // decrypted.
  sshd.authorize(login, enc.public_line);
  TempDir d;
  // The client runs as this user and has to reach known_hosts inside the directory.
  if (user) d.chown_to(user->uid, user->gid);
  sshd.write_known_hosts(d.file("known_hosts"));
  Subprocess::Options o;
  o.argv = sshd.ssh_argv(login, "", d.file("known_hosts"), {}, {"true"});
  // Carries the agent's address to ssh; without it the client would have no agent to ask.
  o.env_set = agent.env();
  if (user) {
    o.uid = user->uid;
    o.gid = user->gid;
    // A change of uid leaves the environment alone, so HOME has to be set to match.
    o.env_set["HOME"] = user->home;
  }
  std::string out;
  EXPECT_EQ(run_command(o, &out), 0) << out << sshd.log();
  EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for " + login));

  agent.remove_all();
  EXPECT_TRUE(agent.list().empty());
  pid_t pid = agent.pid();
  EXPECT_TRUE(agent.stop().empty());
  EXPECT_TRUE(pid_gone(pid));
  EXPECT_TRUE(sshd.stop().empty());
}

TEST(AgentFixture, RefusesAWrongPassphraseLoudly) {
  AgentFixture agent;
  TempDir d;
  KeyFile enc = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true, "aes128-ctr"});
  // Re-encrypt a copy under another passphrase: the askpass answer no longer fits.
  KeyFile other = copy_key_file(enc, d.path(), "other");
  std::string out;
  // ssh-keygen -p rewrites the file in place, -P being the old passphrase and -N the new one.
  // Working on the copy leaves the first key file as it was.
  ASSERT_EQ(run_command({"ssh-keygen", "-p", "-P", kKeyPassphrase, "-N", "something-else", "-f", other.path}, &out), 0)
      << out;
  // A key that cannot be decrypted has to surface as an exception, and nothing of it may remain in
  // the agent.
  EXPECT_THROW(agent.add(other), std::runtime_error);
  EXPECT_TRUE(agent.list().empty());
}

// A user certificate from the rig's CA: the agent holds key and certificate,
// and sshd trusting the CA lets OpenSSH's client in with the certificate.
TEST(AgentFixture, HoldsAUserCertificateThatSshdAccepts) {
  KeyFile key = key_file({KeyType::kRsa2048});
  std::string login = current_user_name();
  // The login name is the certificate's principal; sshd turns down a certificate that does not
  // list the account being logged in to.
  KeyCertificate cert = user_certificate(key, {login});
  EXPECT_EQ(cert.algorithm, "ssh-rsa-cert-v01@openssh.com");
  // Each signing puts a fresh random nonce into a certificate, so equal blobs mean that it was not
  // signed again.
  EXPECT_EQ(user_certificate(key, {login}).blob, cert.blob);  // cached

  AgentFixture agent;
  agent.add(key, {}, cert.path);
  std::vector<std::string> lines = agent.list();
  // One add() gives two entries, the bare key and then its certificate.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(key.algorithm + " " + key.public_blob, 0), 0u);
  EXPECT_EQ(lines[1].rfind(cert.algorithm + " " + cert.blob, 0), 0u);

  TempDir d;
  write_file(d.file("user_ca.pub"), cert.ca_public_line + "\n", 0644);
  // No key is authorized here, so the login depends on the CA file. The accepted algorithms are
  // RSA certificate types only, which rules out the bare key that the agent offers as well.
  SshdFixture sshd(
      {.overrides = {
           {"TrustedUserCAKeys", d.file("user_ca.pub")},
           {"PubkeyAcceptedAlgorithms",
            "ssh-rsa-cert-v01@openssh.com,rsa-sha2-512-cert-v01@openssh.com,rsa-sha2-256-cert-v01@openssh.com"}}});
  sshd.write_known_hosts(d.file("known_hosts"));
  Subprocess::Options o;
  o.argv = sshd.ssh_argv(login, "", d.file("known_hosts"), {}, {"true"});
  o.env_set = agent.env();
  std::string out;
  EXPECT_EQ(run_command(o, &out), 0) << out << sshd.log();
  EXPECT_TRUE(sshd.wait_for_log("Accepted publickey for " + login)) << sshd.log();
  // sshd names the signing CA in its log for a certificate login; a bare key would leave no such
  // text.
  EXPECT_NE(sshd.log().find("CA ED25519"), std::string::npos);
  EXPECT_TRUE(agent.stop().empty());
  EXPECT_TRUE(sshd.stop().empty());
}
