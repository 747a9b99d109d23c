// User authentication against OpenSSH's sshd: passwords, keyboard-
// interactive through PAM, every key file, agent identities with a user
// certificate, the owner's host-key decision (also on a server that offers
// its host certificate) and the errors the owner sees.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "ssh/core/tests/auth_harness.h"
#include "ssh/transport/hostkey.h"
#include "ssh/transport/tests/test_util.h"
#include "ssh/transport/errors.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::AuthOutcome;
using ivrel::core_test::AuthRun;
using ivrel::core_test::AuthSettings;
using ivrel::core_test::describe;
using namespace ivrel::test;

// Turns the base64 field of a public key line into raw bytes, the form in which
// AuthRun::host_key() returns the blob.
std::string blob_text(const std::string& base64) {
  ivrel::ssh_test::Bytes bytes = ivrel::ssh_test::base64_decode(base64);
  return std::string(bytes.begin(), bytes.end());
}

// Settings for a login with this key file alone. Without the passphrase the optional stays empty,
// which reaches the config as a null pointer and not as an empty text. Tests that also want an
// agent switch no_agent back off.
AuthSettings key_settings(const KeyFile& key, bool with_passphrase = true) {
  AuthSettings s;
  s.user = current_user_name();
  s.mode = AUTH_MODE_KEY;
  s.private_key = read_file(key.path);
  if (with_passphrase) s.passphrase = key.passphrase;
  s.no_agent = true;
  return s;
}

// Requests of a method that reached sshd.
bool sshd_saw_method(const SshdFixture& sshd, const std::string& method) {
  // Searches the whole log since the server started, so a false result is only meaningful for a
  // server that has not served an earlier login using the method.
  return sshd.log().find("method " + method) != std::string::npos;
}

TEST(AuthSshd, PasswordAndKeyboardInteractiveLogIn) {
  auto user = test_user();
  if (!user || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
  struct Row {
    const char* name;
    bool password_method;
    bool kbdint_method;
    std::string password;
    int32_t code;
    int32_t library_code;
  };
  // The last row offers both methods, so a wrong password can be refused by each; the owner must
  // still get the single plain authentication error.
  const Row rows[] = {
      {"password", true, false, user->password, SSH_CODE_INTERNAL, 0},
      {"keyboard-interactive through PAM", false, true, user->password, SSH_CODE_INTERNAL, 0},
      {"wrong password", true, false, "not-the-password", SSH_CODE_AUTHENTICATION, SSH_ERROR_AUTHENTICATION_FAILED},
      {"wrong password, both methods", true, true, "not-the-password", SSH_CODE_AUTHENTICATION,
       SSH_ERROR_AUTHENTICATION_FAILED},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SshdOptions options;
    // PAM is switched on only for the keyboard-interactive rows, where it supplies the prompts;
    // the password-only rows run without it.
    options.use_pam = row.kbdint_method;
    options.password_authentication = row.password_method;
    options.kbd_interactive_authentication = row.kbdint_method;
    SshdFixture sshd(options);
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    AuthSettings s;
    s.user = user->name;
    s.password = row.password;
    auto outcome = run.run(s);
    ASSERT_TRUE(outcome) << sshd.log();
    EXPECT_EQ(outcome->code, row.code) << describe(outcome);
    EXPECT_EQ(outcome->library_code, row.library_code) << describe(outcome);
    // The completion recorded the label of the queue it ran on, which must be the reactor's own
    // queue and not the decision queue.
    EXPECT_EQ(outcome->queue, "org.ivrelssh.SSHReactor");
    if (row.code == 0) {
      EXPECT_EQ(outcome->kind, 0u);
      EXPECT_TRUE(sshd.wait_for_log("Accepted")) << sshd.log();
    } else {
      EXPECT_EQ(outcome->message, "SSH authentication failed.");
    }
  }
}

// All public lines go into one authorized_keys text before the first login, so a single server can
// accept each key in turn. Every key still gets its own connection, and a failure is traced by the
// variant's name.
TEST(AuthSshd, EveryKeyFileLogsIn) {
  SshdFixture sshd;
  std::vector<std::pair<std::string, KeyFile>> keys;
  std::string authorized;
  for (const KeyVariant& kind : all_key_variants()) {
    if (kind.cipher == "3des-cbc") continue;
    keys.emplace_back(key_variant_name(kind), key_file(kind));
    authorized += keys.back().second.public_line + "\n";
  }
  sshd.set_authorized_keys(current_user_name(), authorized);
  for (const auto& [name, key] : keys) {
    SCOPED_TRACE(name);
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    auto outcome = run.run(key_settings(key));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, 0u) << describe(outcome);
  }
}

TEST(AuthSshd, PublicKeyLineOffersItsBlobAndSignsWithTheFile) {
  SshdFixture sshd;
  // The key file is encrypted, so the login also has to unlock it for signing after the given
  // public line has been offered.
  const KeyFile key = key_file({KeyType::kEcdsa256, KeyContainer::kOpenSsh, true});
  sshd.authorize(current_user_name(), key.public_line);
  struct Row {
    const char* name;
    std::string line;
    int32_t code;
    int32_t library_code;
  };
  // Trailing blanks and the line ending must not spoil the blob. The second line calls an ECDSA
  // blob "ssh-ed25519" and still logs in, so the leading word does not decide the key's type. A
  // line of white space counts as a bad file, not as an absent public key that could be derived
  // from the private one.
  const Row rows[] = {
      {"line with trailing white space", key.algorithm + " " + key.public_blob + "  \r\n", 0, 0},
      {"line naming another type", "ssh-ed25519 " + key.public_blob + " comment", 0, 0},
      {"only white space", "   \n", SSH_CODE_AUTHENTICATION, SSH_ERROR_FILE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    AuthSettings s = key_settings(key);
    s.public_key = row.line;
    auto outcome = run.run(s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, row.code) << describe(outcome);
    EXPECT_EQ(outcome->library_code, row.library_code) << describe(outcome);
  }
}

// The passphrase decides before the server hears of the key; only a
// decryption failure asks for another passphrase.
TEST(AuthSshd, KeyFileFailuresTellPassphraseFromOtherFaults) {
  SshdFixture sshd;
  const KeyFile key = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true});
  const KeyFile pem = key_file({KeyType::kRsa2048, KeyContainer::kPem, true});
  sshd.set_authorized_keys(current_user_name(), key.public_line + "\n" + pem.public_line + "\n");
  // A wrong passphrase can surface as more than one library code, depending on where decryption
  // fails, so a row lists the acceptable ones. The code the owner sees is a single value.
  struct Row {
    const char* name;
    AuthSettings settings;
    int32_t code;
    std::vector<int32_t> library_codes;
    bool publickey_reached_server;
  };
  // Each variant changes a valid login in the one respect its row names; the last also supplies
  // the public line, which moves the failure to after the offer.
  AuthSettings wrong = key_settings(key);
  wrong.passphrase = "wrong";
  AuthSettings missing = key_settings(key, false);
  AuthSettings wrong_pem = key_settings(pem);
  wrong_pem.passphrase = "wrong";
  AuthSettings garbage = key_settings(key);
  garbage.private_key = "-----BEGIN NONSENSE-----\nAAAA\n-----END NONSENSE-----\n";
  AuthSettings wrong_with_line = key_settings(key);
  wrong_with_line.passphrase = "wrong";
  wrong_with_line.public_key = key.public_line;
  const Row rows[] = {
      {"wrong passphrase", wrong, SSH_CODE_KEY_LOCKED, {SSH_ERROR_KEYFILE_AUTH_FAILED, SSH_ERROR_DECRYPT}, false},
      {"no passphrase", missing, SSH_CODE_KEY_LOCKED, {SSH_ERROR_KEYFILE_AUTH_FAILED}, false},
      {"wrong PEM passphrase",
       wrong_pem,
       SSH_CODE_KEY_LOCKED,
       {SSH_ERROR_KEYFILE_AUTH_FAILED, SSH_ERROR_DECRYPT},
       false},
      {"not a key file", garbage, SSH_CODE_AUTHENTICATION, {SSH_ERROR_FILE}, false},
      // With the public key given, the key is only decrypted to sign, after PK_OK.
      {"wrong passphrase with public line",
       wrong_with_line,
       SSH_CODE_KEY_LOCKED,
       {SSH_ERROR_KEYFILE_AUTH_FAILED, SSH_ERROR_DECRYPT},
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh server per row keeps its log free of earlier logins, since the check below looks for
    // the absence of a public-key request.
    SshdFixture server;
    server.set_authorized_keys(current_user_name(), key.public_line + "\n" + pem.public_line + "\n");
    AuthRun run(server.port());
    ASSERT_TRUE(run.ok());
    auto outcome = run.run(row.settings);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->code, row.code) << describe(outcome);
    // Passes when the reported code is any of those listed for the row.
    EXPECT_NE(std::find(row.library_codes.begin(), row.library_codes.end(), outcome->library_code),
              row.library_codes.end())
        << describe(outcome);
    // A locked key has a fixed message that asks for the passphrase. For other faults the detail
    // must say something, as the general message does not name the cause.
    if (row.code == SSH_CODE_KEY_LOCKED)
      EXPECT_EQ(outcome->message, "Could not unlock the private key. Check its passphrase.");
    else
      EXPECT_FALSE(outcome->detail.empty()) << describe(outcome);
    // The "none" request goes out even when the key turns out to be unusable; waiting for it also
    // ensures that sshd has logged this login before the search that follows.
    EXPECT_TRUE(server.wait_for_log("method none")) << server.log();
    EXPECT_EQ(sshd_saw_method(server, "publickey"), row.publickey_reached_server) << server.log();
  }
}

// Each row fills a new agent and logs in through it alone, against one server that trusts a user
// CA. The certificate names the current user as its principal, which sshd requires for a login
// under that name.
TEST(AuthSshd, AgentIdentitiesAndUserCertificate) {
  TempDir dir;
  const KeyFile cert_key = key_file({KeyType::kRsa2048}, "cert");
  const KeyCertificate cert = user_certificate(cert_key, {current_user_name()});
  write_file(dir.file("user_ca.pub"), cert.ca_public_line + "\n", 0644);
  SshdOptions options;
  options.overrides = {{"TrustedUserCAKeys", dir.file("user_ca.pub")}};
  SshdFixture sshd(options);
  const KeyFile ed = key_file({KeyType::kEd25519});
  const KeyFile ecdsa = key_file({KeyType::kEcdsa384});
  const KeyFile rsa = key_file({KeyType::kRsa3072});

  struct Row {
    const char* name;
    std::vector<const KeyFile*> keys;
    bool with_certificate;
    std::string authorized;
    int32_t library_code;
    const char* accepted;  // what sshd logs for the accepted key
  };
  // In the first row the agent holds an ECDSA key the server does not know and then the authorized
  // Ed25519 key, so one refusal must not end the login. The certificate row authorizes no key at
  // all, which leaves the trusted CA as the only way in. A null last field marks a row that must
  // fail.
  const Row rows[] = {
      {"ed25519 after an unknown ecdsa key", {&ecdsa, &ed}, false, ed.public_line, 0, "ED25519"},
      {"rsa", {&rsa}, false, rsa.public_line, 0, "RSA"},
      {"rsa user certificate", {}, true, "", 0, "RSA-CERT"},
      {"no accepted identity", {&ecdsa}, false, ed.public_line, SSH_ERROR_AUTHENTICATION_FAILED, nullptr},
      {"empty agent", {}, false, ed.public_line, SSH_ERROR_AUTHENTICATION_FAILED, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new agent per row, so identities added for an earlier row are not offered again.
    AgentFixture agent;
    for (const KeyFile* key : row.keys) agent.add(*key);
    // The key is added together with its certificate, so the agent can offer the certified
    // identity.
    if (row.with_certificate) agent.add(cert_key, {}, cert.path);
    sshd.set_authorized_keys(current_user_name(), row.authorized + "\n");
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    AuthSettings s;
    s.user = current_user_name();
    s.mode = AUTH_MODE_AGENT_ONLY;
    s.agent_socket = agent.socket_path();
    auto outcome = run.run(s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->library_code, row.library_code) << describe(outcome);
    if (row.accepted) {
      EXPECT_EQ(outcome->kind, 0u) << describe(outcome);
      EXPECT_TRUE(sshd.wait_for_log(std::string("Accepted publickey for ") + current_user_name())) << sshd.log();
      EXPECT_NE(sshd.log().find(row.accepted), std::string::npos);
    }
  }
}

// OpenSSH disconnects after MaxAuthTries refused keys: the profile's key
// file goes first, so an agent full of other keys does not lock it out.
TEST(AuthSshd, KeyFileBeforeSixUnacceptedAgentKeys) {
  SshdOptions options;
  options.overrides = {{"MaxAuthTries", "6"}};
  SshdFixture sshd(options);
  AgentFixture agent;
  int added = 0;
  // Two sets of three key types give six different keys, as many as MaxAuthTries allows to fail.
  // Had they been offered first, the limit would be reached before the file's key got its turn.
  for (const char* set : {"other-1", "other-2"})
    for (KeyType type : {KeyType::kEd25519, KeyType::kEcdsa256, KeyType::kEcdsa384}) {
      agent.add(key_file({type}, set));
      ++added;
    }
  // Guards the premise of the test: with fewer keys the limit would not be reached, and the login
  // could succeed in either order.
  ASSERT_EQ(added, 6);
  const KeyFile key = key_file({KeyType::kEcdsa521});
  agent.add(key);  // the agent's copy of the file's key is not offered twice
  sshd.authorize(current_user_name(), key.public_line);
  AuthRun run(sshd.port());
  ASSERT_TRUE(run.ok());
  AuthSettings s = key_settings(key);
  // key_settings() switches the agent off; here both sources are needed, since their order is what
  // is being tested.
  s.no_agent = false;
  s.agent_socket = agent.socket_path();
  auto outcome = run.run(s);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, 0u) << describe(outcome) << sshd.log();

  // A refused key file goes on to the agent, which holds the right key.
  const KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  // Now the roles are swapped: the file holds a key that is not authorized, and the only agent
  // identity is the one that is. One refusal stays well below the limit of six.
  AgentFixture right;
  right.add(key);
  AuthRun second(sshd.port());
  ASSERT_TRUE(second.ok());
  AuthSettings t = key_settings(stranger);
  t.no_agent = false;
  t.agent_socket = right.socket_path();
  outcome = second.run(t);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->kind, 0u) << describe(outcome);
}

// sshd hangs up at its MaxAuthTries with a DISCONNECT: its description is
// the error's detail, whichever method was refused.
TEST(AuthSshd, ServerHangingUpTellsTheOwnerWhy) {
  auto user = test_user();
  if (!user || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
  const KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  AuthSettings password;
  password.user = user->name;
  password.password = "not-the-password";
  // The key belongs to no authorized_keys file set up here, and the login uses the same test user
  // as the password row.
  AuthSettings key = key_settings(stranger);
  key.user = user->name;
  struct Row {
    const char* name;
    AuthSettings settings;
  };
  const Row rows[] = {{"wrong password", password}, {"refused key file", key}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SshdOptions options;
    // Password logins must be on, so that the first row is refused for its password and not for
    // lack of the method.
    options.password_authentication = true;
    // With a limit of one, the first refused credential already makes sshd close the connection.
    options.overrides = {{"MaxAuthTries", "1"}};
    SshdFixture sshd(options);
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    auto outcome = run.run(row.settings);
    ASSERT_TRUE(outcome) << sshd.log();
    EXPECT_EQ(outcome->kind, uint32_t{SSH_ERROR_SSH}) << describe(outcome);
    EXPECT_EQ(outcome->code, SSH_CODE_AUTHENTICATION) << describe(outcome);
    // The library code tells a hang-up apart from an ordinary refusal, which would be
    // SSH_ERROR_AUTHENTICATION_FAILED, while code and message stay those of a failed login.
    EXPECT_EQ(outcome->library_code, SSH_ERROR_SOCKET_DISCONNECT) << describe(outcome) << sshd.log();
    EXPECT_EQ(outcome->message, "SSH authentication failed.");
    EXPECT_NE(outcome->detail.find("Too many authentication failures"), std::string::npos)
        << describe(outcome) << sshd.log();
  }
}

TEST(AuthSshd, OwnerSeesTheHostKeyBeforeAnyRequest) {
  SshdOptions options;
  // Limits the server to one host key algorithm, so the type and blob shown to the owner are known
  // beforehand.
  options.overrides = {{"HostKeyAlgorithms", "ssh-ed25519"}};
  SshdFixture sshd(options);
  const KeyFile key = key_file({KeyType::kEd25519});
  sshd.authorize(current_user_name(), key.public_line);

  // Refused: the owner's error comes back unchanged and nothing was asked.
  {
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    // The SshError only points at this text, and the harness keeps a copy of the struct until the
    // decision is made. Static storage keeps the pointer valid; the length leaves out the
    // terminating NUL.
    static const char kText[] = "The host key is not trusted.";
    SshError refusal{SSH_ERROR_HOST_KEY, SSH_HOST_KEY_NOT_TRUSTED, 0, 0, 0, kText, sizeof kText - 1, nullptr, 0};
    run.refuse_host_key(refusal);
    auto outcome = run.run(key_settings(key));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, SSH_ERROR_HOST_KEY);
    EXPECT_EQ(outcome->code, SSH_HOST_KEY_NOT_TRUSTED);
    EXPECT_EQ(outcome->message, kText);
    EXPECT_EQ(run.host_key_calls(), 1);
    EXPECT_EQ(run.host_key_type(), SSH_HOSTKEY_TYPE_ED25519);
    EXPECT_EQ(run.host_key(), blob_text(sshd.host_key(KeyType::kEd25519).public_blob));
    // Even the "none" request must be missing: the refusal ends the login before anything about
    // the user is sent.
    EXPECT_FALSE(sshd_saw_method(sshd, "none")) << sshd.log();
  }

  // A decision that takes longer than the time limit: the limit only runs
  // once the key is accepted. The limit itself is ample for the login that
  // follows, however loaded the machine; the hold outlasts it.
  {
    constexpr uint64_t kLimitMs = 3000;
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    run.hold_decision();
    AuthSettings s = key_settings(key);
    s.timeout_ms = kLimitMs;
    run.start(s);
    // The hold lasts 3000 + 1500 = 4500 ms, so a limit counted from start() would have expired
    // 1500 ms before the decision.
    std::this_thread::sleep_for(std::chrono::milliseconds(kLimitMs + 1500));
    // While the decision is pending, no authentication request may have gone out.
    EXPECT_FALSE(sshd_saw_method(sshd, "none")) << sshd.log();
    // Accepts the key, since no refusal was set on this run; the remaining login then has the full
    // 3000 ms.
    run.decide_now();
    auto outcome = run.wait();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, 0u) << describe(outcome);
  }
}

// A server that offers its host certificate, alone or beside its plain
// key: the owner decides on the certified key itself, the one a saved
// fingerprint of the plain key names, and the login goes on.
TEST(AuthSshd, OwnerSeesTheKeyAHostCertificateCertifies) {
  const KeyFile key = key_file({KeyType::kEd25519});
  // The first list leaves the client only the certificate algorithm, the second also allows the
  // plain key; the owner must see the same key in both cases.
  for (const char* algorithms : {"ssh-ed25519-cert-v01@openssh.com", "ssh-ed25519-cert-v01@openssh.com,ssh-ed25519"}) {
    SCOPED_TRACE(algorithms);
    SshdOptions options;
    options.overrides = {{"HostKeyAlgorithms", algorithms}};
    // Gives the fixture's Ed25519 host key a certificate, without which sshd could not offer the
    // certificate algorithm.
    options.host_certificates = {KeyType::kEd25519};
    SshdFixture sshd(options);
    sshd.authorize(current_user_name(), key.public_line);
    AuthRun run(sshd.port());
    ASSERT_TRUE(run.ok());
    auto outcome = run.run(key_settings(key));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, 0u) << describe(outcome) << sshd.log();
    // The owner is asked once, even though a certificate and the key inside it are both involved.
    EXPECT_EQ(run.host_key_calls(), 1);
    EXPECT_EQ(run.host_key_type(), SSH_HOSTKEY_TYPE_ED25519);
    // The comparison is with the plain key's blob. A certificate's own blob also holds its other
    // fields and signature, so passing that on would fail here and would not match a saved
    // fingerprint.
    EXPECT_EQ(run.host_key(), blob_text(sshd.host_key(KeyType::kEd25519).public_blob));
  }
}

}  // namespace
