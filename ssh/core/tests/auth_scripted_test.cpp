// User authentication against scripted paramiko servers, for what sshd does
// not produce: keyboard-interactive prompt shapes and rounds, a "none" that
// succeeds, banners, password-change requests, hostile prompt counts,
// server-sig-algs variants, and an agent that signs under another
// algorithm than the one asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "ssh/core/tests/auth_harness.h"
#include "ssh/core/tests/scripted_server.h"
#include "ssh/transport/errors.h"
#include "tests/support/key_files.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::AuthOutcome;
using ivrel::core_test::AuthRun;
using ivrel::core_test::AuthSettings;
using ivrel::core_test::describe;
using ivrel::core_test::ScriptedServer;
using ivrel::core_test::wait_for;
using namespace ivrel::test;
using namespace std::chrono_literals;

constexpr char kPassword[] = "pw-scripted";

// A password login with no key. Tests that need a refusal leave these settings alone and give the
// server another password.
AuthSettings password_settings() {
  AuthSettings s;
  s.user = "tester";
  s.mode = AUTH_MODE_PASSWORD;
  s.password = kPassword;
  return s;
}

AuthSettings rsa_key_settings() {
  AuthSettings s;
  s.user = "tester";
  s.mode = AUTH_MODE_KEY;
  // The setting takes the contents of the key file, not its path.
  s.private_key = read_file(key_file({KeyType::kRsa2048}).path);
  // Without an agent the file is the only credential, so each algorithm in the server's log was
  // chosen for this key.
  s.no_agent = true;
  return s;
}

// One scripted server and the login made against it. The expected log texts may span several
// lines, which also fixes the order of those lines and that nothing was logged between them.
struct Row {
  const char* name;
  std::vector<std::string> server;  // scripted_ssh_server.py arguments
  AuthSettings settings;
  int32_t library_code;               // 0: authenticated
  std::vector<std::string> seen;      // lines the server's log must hold
  std::vector<std::string> not_seen;  // and must not
};

// Gives each row a fresh server and connection, so no log line or authentication state carries
// over. A failed ASSERT returns from this function and skips the remaining rows, while a failed
// EXPECT lets the row and the later ones go on.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server("plain", "SSH-2.0-IvrelScripted_1.0", row.server);
    ASSERT_NE(server.port(), 0) << server.errors();
    AuthRun run(server.port());
    ASSERT_TRUE(run.ok()) << server.errors();
    auto outcome = run.run(row.settings);
    ASSERT_TRUE(outcome) << server.log() << server.errors();
    EXPECT_EQ(outcome->library_code, row.library_code) << describe(outcome) << "\n" << server.log() << server.errors();
    // A library code of 0 stands for a login, which must also have kind 0; other codes must arrive
    // as an SSH error.
    EXPECT_EQ(outcome->kind, row.library_code == 0 ? 0u : uint32_t{SSH_ERROR_SSH}) << describe(outcome);
    // The server is a separate process and may write its log after the client has finished, so
    // expected lines get up to five seconds to appear.
    for (const std::string& line : row.seen) EXPECT_TRUE(server.wait_log(line, 5s)) << line << "\n" << server.log();
    // This runs after the waits above, so the log already holds the row's expected lines when it
    // is searched for forbidden ones.
    for (const std::string& line : row.not_seen) EXPECT_EQ(server.log().find(line), std::string::npos) << line;
  }
}

// The rounds argument is a JSON list of rounds, each a list of prompt and echo pairs. A single
// prompt gets the password even when echoed, but with two prompts the echoed "User: " gets an
// empty answer and the hidden "Password: " gets the password. A round without prompts is still
// answered, with an empty list, before the next one comes.
TEST(AuthScripted, PasswordAndKeyboardInteractiveShapes) {
  // The log shows responses as quoted strings, so the password is quoted here before it is put
  // into the expected lines.
  const std::string pw = std::string("\"") + kPassword + "\"";
  run_rows({
      {"one echoed prompt gets the password",
       {"--auth", "keyboard-interactive", "--rounds", R"([[["Code: ", true]]])"},
       password_settings(),
       0,
       {"responses [" + pw + "]"},
       {"request password"}},
      {"two prompts: the echoed one gets nothing",
       {"--auth", "keyboard-interactive", "--rounds", R"([[["User: ", true], ["Password: ", false]]])"},
       password_settings(),
       0,
       {"responses [\"\", " + pw + "]"},
       {}},
      {"zero prompts, then several rounds",
       {"--auth", "keyboard-interactive", "--rounds", R"([[], [["Password: ", false]], [["Again: ", false]]])"},
       password_settings(),
       0,
       {"responses []\nresponses [" + pw + "]\nresponses [" + pw + "]"},
       {}},
      {"refused password, then keyboard-interactive with the same password",
       {"--auth", "password,keyboard-interactive", "--password", "other", "--rounds", R"([[["Password: ", false]]])"},
       password_settings(),
       0,
       {"password pw-scripted\nrequest keyboard-interactive", "responses [" + pw + "]"},
       {}},
      {"an empty method list: password first",
       {"--auth", "", "--password", kPassword},
       password_settings(),
       0,
       {"request none\nrequest password"},
       {}},
      {"publickey alone in password mode",
       {"--auth", "publickey", "--password", kPassword},
       password_settings(),
       SSH_ERROR_AUTHENTICATION_FAILED,
       {"request none"},
       {"request password", "request keyboard-interactive"}},
      {"\"none\" succeeds without a credential",
       {"--auth", "password", "--none-ok"},
       password_settings(),
       0,
       {"request none"},
       {"request password"}},
      {"a banner is read and dropped",
       {"--auth", "password", "--password", kPassword, "--banner", "Welcome to the scripted server\n"},
       password_settings(),
       0,
       {"password pw-scripted"},
       {}},
      {"password change request",
       {"--auth", "password", "--password-change"},
       password_settings(),
       SSH_ERROR_PASSWORD_EXPIRED,
       {"request password"},
       {}},
      // 5 + 4 * 8685 bytes cannot be answered in one packet, whatever the
      // message holds; the size check comes first.
      {"8685 prompts",
       {"--auth", "keyboard-interactive", "--info-count", "8685"},
       password_settings(),
       SSH_ERROR_OUT_OF_BOUNDARY,
       {"request keyboard-interactive"},
       {}},
      {"more prompts than the message holds",
       {"--auth", "keyboard-interactive", "--info-count", "3"},
       password_settings(),
       SSH_ERROR_PROTO,
       {"request keyboard-interactive"},
       {}},
  });
}

// The number after the algorithm in the log tells the two steps of a public-key login apart: 0 is
// the offer of the key and 1 the signed request. With only rsa-sha2-256 listed, both steps must
// use it and rsa-sha2-512 must not show up. A list without any RSA algorithm ends the login after
// "none", before a key is offered.
TEST(AuthScripted, SignatureAlgorithmFollowsServerSigAlgs) {
  const KeyFile rsa = key_file({KeyType::kRsa2048});
  run_rows({
      {"only rsa-sha2-256 listed",
       {"--auth", "publickey", "--pubkey", rsa.public_blob, "--sig-algs", "rsa-sha2-256"},
       rsa_key_settings(),
       0,
       {"publickey rsa-sha2-256 0", "publickey rsa-sha2-256 1"},
       {"rsa-sha2-512"}},
      {"no server-sig-algs: the key's own type",
       {"--auth", "publickey", "--pubkey", rsa.public_blob, "--sig-algs", "absent"},
       rsa_key_settings(),
       0,
       {"publickey ssh-rsa 0", "publickey ssh-rsa 1"},
       {}},
      {"no RSA algorithm listed: the key file cannot be offered",
       {"--auth", "publickey", "--pubkey", rsa.public_blob, "--sig-algs", "ssh-ed25519"},
       rsa_key_settings(),
       SSH_ERROR_AUTHENTICATION_FAILED,
       {"request none"},
       {"request publickey"}},
  });
}

// The server starts a key re-exchange right behind the answer to "none": the
// next request waits for the new keys, then the login goes on.
TEST(AuthScripted, KeyExchangeBetweenRequests) {
  // The expected texts run from "rekeyed" straight into the next request, so a request sent while
  // the exchange was still under way would break the match. The last row shows that a refusal
  // after the exchange is still reported as an ordinary authentication failure.
  const KeyFile rsa = key_file({KeyType::kRsa2048});
  run_rows({
      {"password",
       {"--auth", "password", "--password", kPassword, "--rekey-after-failure"},
       password_settings(),
       0,
       {"request none\nrekey-started\nrekeyed\nrequest password\npassword pw-scripted"},
       {}},
      {"key file",
       {"--auth", "publickey", "--pubkey", rsa.public_blob, "--sig-algs", "rsa-sha2-256", "--rekey-after-failure"},
       rsa_key_settings(),
       0,
       {"request none\nrekey-started\nrekeyed\nrequest publickey\npublickey rsa-sha2-256 0",
        "publickey rsa-sha2-256 1"},
       {}},
      {"refused password after the re-exchange",
       {"--auth", "password", "--password", "other", "--rekey-after-failure"},
       password_settings(),
       SSH_ERROR_AUTHENTICATION_FAILED,
       {"rekeyed\nrequest password\npassword pw-scripted"},
       {}},
  });
}

// The agent answers an rsa-sha2-256 request with an ssh-rsa signature: the
// identity is offered again under ssh-rsa and signed again.
TEST(AuthScripted, AgentSigningUnderAnotherAlgorithmFallsBackToTheKeyType) {
  const KeyFile rsa = key_file({KeyType::kRsa2048});
  // Declared before the agent process, so the directory with its socket and logs is destroyed
  // after the process object.
  TempDir dir("ivrel-fake-agent-");
  Subprocess::Options o;
  o.argv = {"/usr/bin/python3",
            source_dir() + "/ssh/core/tests/fake_agent.py",
            "--socket",
            dir.file("agent.sock"),
            "--key",
            rsa.path,
            "--log",
            dir.file("agent.log")};
  o.stderr_path = dir.file("agent.err");
  Subprocess agent(o);
  // The login connects to this socket, so the test must not go on until the agent is listening.
  ASSERT_TRUE(wait_for_unix(dir.file("agent.sock"))) << read_file(dir.file("agent.err"));

  AuthSettings s;
  s.user = "tester";
  // In this mode no key file is set, so the public-key requests in the server's log come from the
  // agent's identity.
  s.mode = AUTH_MODE_AGENT_ONLY;
  s.agent_socket = dir.file("agent.sock");
  // Both algorithms are listed, so the first offer uses rsa-sha2-256. Its signature comes back as
  // ssh-rsa and is not sent: the expected log goes from "rsa-sha2-256 0" directly to a new offer,
  // "ssh-rsa 0", and only then to the signed "ssh-rsa 1".
  run_rows(
      {{"fake agent",
        {"--auth", "publickey", "--pubkey", rsa.public_blob, "--sig-algs", "rsa-sha2-256,ssh-rsa"},
        s,
        0,
        {"publickey rsa-sha2-256 0\nrequest publickey\npublickey ssh-rsa 0\nrequest publickey\npublickey ssh-rsa 1"},
        {}}});
  // The agent was asked to sign exactly twice. The logged values fit the agent protocol's flags: 2
  // asks for rsa-sha2-256, and 0 asks for the key's own type.
  EXPECT_EQ(read_file(dir.file("agent.log")), "sign 2\nsign 0\n");
  agent.stop();
}

}  // namespace
