// The grant against OpenSSH's sshd, with the questions answered by a script:
// which questions come in which order, what each answer leads to, and what
// ends up in the account's authorized_keys (a home directory of the test's
// own, named to sshd with SetEnv HOME).
#include "pairing/grant_access.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <thread>

#include "pairing/pairing_codec.h"
#include "pairing/pairing_identity.h"
#include "pairing/tests/pairing_test_util.h"
#include "tests/support/agent_fixture.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"

using namespace ivrel::test;

namespace {

// The script throws this text for a refused question and when it has no answer left. The grant
// itself reports the same text when it is stopped while connecting.
const char kCancelled[] = "Sharing cancelled.";
// Well formed but not the fingerprint of the fixture's host key, so saving it in the profile
// brings up the question about a changed key.
const char kOtherFingerprint[] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

// One scripted answer: accept (with the text to enter) or refuse.
struct Answer {
  // With these defaults an empty {} in a script means "accept, nothing entered". A script of {{},
  // {}} therefore accepts two questions.
  bool accept = true;
  std::string text;
  // Runs on the thread that asked, after the question is recorded, while the grant waits for its
  // answer. The expiry case uses it to let time pass.
  std::function<void()> before;  // runs before answering
};

// Accepts one connection and forwards it to the target only once opened:
// a connection attempt that stays in progress as long as the test wants.
class Gate {
 public:
  explicit Gate(int target_port) : target_(target_port) {
    // The listener and its port must exist before the thread starts, because run() polls the one
    // and the test puts the other into the profile.
    listener_ = listen_loopback(1, &port_);
    thread_ = std::thread([this] { run(); });
  }
  // Opening the gate ends the wait in run(), and the join comes before the close because run()
  // still uses the listener. If nobody ever connected, the join waits for the 20 second poll to
  // run out.
  ~Gate() {
    open = true;
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::atomic<bool> connected{false};
  std::atomic<bool> open{false};

 private:
  void run() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 20000) != 1) return;
    int client = accept(listener_, nullptr, nullptr);
    // The client's TCP connect has succeeded by now, but no byte from sshd reaches it until the
    // gate opens, so its SSH handshake stays pending.
    connected = true;
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int server = connect_tcp(target_);
    pollfd both[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    for (bool going = server >= 0; going;) {
      if (poll(both, 2, 20000) <= 0) break;
      for (int i = 0; i < 2 && going; i++) {
        if (both[i].revents == 0) continue;
        ssize_t n = read(both[i].fd, buffer, sizeof buffer);
        // Data goes to the other end, index 1 - i. End of file, a read error or an incomplete
        // write on either side ends the forwarding for both.
        going = n > 0 && write(both[1 - i].fd, buffer, n) == n;
      }
    }
    close(client);
    if (server >= 0) close(server);
  }
  int target_;
  int port_ = 0;
  int listener_ = -1;
  std::thread thread_;
};

class GrantAccessTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "logs in as the test user";
    user_ = test_user("ivreltest");
    if (!user_) GTEST_SKIP() << "no test user";
    home_ = std::make_unique<TempDir>("ivrel-grant-account-");
    // The remote command runs as the test user and has to create .ssh in here, which it could not
    // do in a directory owned by root.
    home_->chown_to(user_->uid, user_->gid);
    SshdOptions options;
    options.host_key_types = {KeyType::kEd25519};
    options.use_pam = true;
    options.password_authentication = true;
    options.config_lines = {"SetEnv HOME=" + home_->path()};
    // sshd accepts keys from two files. The sharer's login key is in the first, where %u becomes
    // the user name; the second is the one the grant changes. Keeping them apart lets the tests
    // compare the account's file byte for byte.
    options.overrides = {
        {"AuthorizedKeysFile", sharer_keys_.path() + "/%u " + home_->path() + "/.ssh/authorized_keys"}};
    sshd_ = std::make_unique<SshdFixture>(options);
    sharer_ = key_file({KeyType::kEd25519});
    // sshd reads the file as the user.
    chmod(sharer_keys_.path().c_str(), 0755);
    write_file(sharer_keys_.file("ivreltest"), sharer_.public_line + "\n", 0644);

    profile_ = server_profile_new();
    server_profile_set_text(&profile_->name, "Lab");
    server_profile_set_text(&profile_->host, "127.0.0.1");
    server_profile_set_text(&profile_->username, "ivreltest");
    server_profile_set_text(&profile_->key_file, sharer_.path.c_str());
    // The saved fingerprint matches by default, so a test gets a host key question only after
    // changing this field.
    server_profile_set_text(&profile_->host_key_fingerprint, host_fingerprint().c_str());
    profile_->port = sshd_->port();

    request_.device_name = "laptop";
    request_.platform = "Linux";
    // Cuts the comment off at the last space, which leaves type and key text. This works because
    // the comment given to requester_ has no space in it.
    request_.public_key = requester_.public_key_line.substr(0, requester_.public_key_line.rfind(' '));
    request_.key_fingerprint = requester_.fingerprint;

    pairing_runtime_init(runtime_);
    runtime_.ask = [this](const PairingQuestion& question) {
      std::lock_guard<std::mutex> hold(mutex_);
      asked_.push_back(question.title);
      questions_.push_back(question);
      // An unexpected question is refused instead of blocking the test. It has been recorded by
      // then, so it shows up when asked_ is compared.
      if (answers_.empty()) throw PairingError(kCancelled);
      Answer answer = answers_.front();
      answers_.pop_front();
      if (answer.before) answer.before();
      if (!answer.accept) throw PairingError(kCancelled);
      return answer.text;
    };
  }
  void TearDown() override {
    // A skipped SetUp returns before the profile is made, and TearDown still runs then.
    if (profile_ != nullptr) server_profile_free(profile_);
    pairing_runtime_release(runtime_);
  }

  std::string host_fingerprint() const {
    std::string blob = sshd_->host_key(KeyType::kEd25519).public_blob;
    // The fixture gives the key blob as padded base64 text, while the fingerprint is the hash of
    // the decoded bytes.
    PairingBytes bytes = pairing_base64_decode(blob, false);
    return pairing_sha256_fingerprint(bytes);
  }
  std::string authorized_keys() const { return read_file(home_->path() + "/.ssh/authorized_keys"); }

  // Runs the grant; the error text, or "" with the result in granted_.
  std::string grant(std::deque<Answer> answers, uint64_t expires_at_ms = 0) {
    answers_ = std::move(answers);
    asked_.clear();
    questions_.clear();
    // Zero stands for "not about expiry" and becomes ten minutes from now, 600000 ms.
    if (expires_at_ms == 0) expires_at_ms = pairing_now_ms() + 600000;
    // A throwing grant never reaches the assignment, so granted_ keeps its earlier value. Look at
    // it only after this returned "".
    return pairing_test::error_of(
        [&] { granted_ = pairing_grant_access(runtime_, *profile_, request_, expires_at_ms); });
  }

  std::optional<TestUser> user_;
  TempDir sharer_keys_{"ivrel-grant-sharer-"};
  std::unique_ptr<TempDir> home_;
  // Declared after the two directories its configuration names, so it is destroyed before they
  // are.
  std::unique_ptr<SshdFixture> sshd_;
  KeyFile sharer_;
  ServerProfile* profile_ = nullptr;
  PairingIdentity requester_ = pairing_identity_generate("ivrel-vesk-linux");
  AccessRequest request_;
  PairingRuntime runtime_;
  // Held inside the ask callback. The tests read the recorded questions without it, after the
  // grant has returned.
  std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<std::string> asked_;
  std::vector<PairingQuestion> questions_;
  SharedServerProfile granted_;
};

using Titles = std::vector<std::string>;
const char kApproval[] = "Share Server Access";

TEST_F(GrantAccessTest, ApprovedKeyProfileWithMatchingHostKey) {
  EXPECT_EQ(grant({{}}), "") << sshd_->log();
  EXPECT_EQ(asked_, Titles{kApproval}) << "no trust question for the saved host key";
  ASSERT_EQ(questions_.size(), 1u);
  EXPECT_EQ(questions_[0].message, "laptop (Linux) is requesting SSH access to ivreltest@127.0.0.1.\n\n" +
                                       requester_.fingerprint + "\n\nAllow this device to connect?");
  EXPECT_EQ(questions_[0].accept_label, "Grant Access");
  EXPECT_FALSE(questions_[0].password);
  EXPECT_EQ(granted_.name, "Lab");
  EXPECT_EQ(granted_.host, "127.0.0.1");
  EXPECT_EQ(granted_.username, "ivreltest");
  EXPECT_EQ(granted_.port, sshd_->port());
  EXPECT_EQ(granted_.host_key_fingerprint, host_fingerprint());
  // The empty first line belongs to the expected result: a line feed goes in before the key even
  // when the file is new, so the key cannot run into a last line that lacks one.
  EXPECT_EQ(authorized_keys(), "\n" + request_.public_key + "\n");
}

TEST_F(GrantAccessTest, QuestionsConnectionsAndResults) {
  const std::string expired = "The sharing link expired before authorization.";
  const struct {
    const char* name;
    std::function<void(ServerProfile*)> change;
    std::deque<Answer> answers;
    uint64_t expires_in_ms;
    std::string error;  // "" for success; a leading "~" means "contains"
    Titles asked;
  } cases[] = {
      {"managed gateway, upper case and trailing dots",
       [](ServerProfile* p) { server_profile_set_text(&p->host, "SSH.Vaduruzor-Apps.Cloud.."); },
       {{}},
       0,
       "This service manages SSH access outside the server. Add the device through the service's SSH settings.",
       {}},
      {"approval refused", nullptr, {{false}}, 0, kCancelled, {kApproval}},
      {"missing key file",
       [](ServerProfile* p) { server_profile_set_text(&p->key_file, "/nonexistent/ivrel/key"); },
       {{}},
       0,
       "~No such file or directory",
       {kApproval}},
      {"no saved host key: verified",
       [](ServerProfile* p) { server_profile_set_text(&p->host_key_fingerprint, ""); },
       {{}, {}},
       0,
       "",
       {kApproval, "Verify Server"}},
      {"changed host key: refused",
       [](ServerProfile* p) { server_profile_set_text(&p->host_key_fingerprint, kOtherFingerprint); },
       {{}, {false}},
       0,
       "Server trust was cancelled.",
       {kApproval, "Server Host Key Changed"}},
      {"password profile, right password",
       [this](ServerProfile* p) { p->authentication = SERVER_AUTH_PASSWORD; },
       {{}, {true, user_->password}},
       0,
       "",
       {kApproval, "SSH Password"}},
      {"password profile, wrong password: asked once",
       [](ServerProfile* p) { p->authentication = SERVER_AUTH_PASSWORD; },
       {{}, {true, "not-the-password"}, {true, "again"}},
       0,
       "~",
       {kApproval, "SSH Password"}},
      {"expiry passes during the approval",
       nullptr,
       {{true, "", [] { std::this_thread::sleep_for(std::chrono::milliseconds(600)); }}},
       300,
       expired,
       {kApproval}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case changes profile_ in place. This copy takes its place at the end of the round, so no
    // change leaks into the next case.
    ServerProfile* saved = server_profile_copy(profile_);
    if (c.change) c.change(profile_);
    // An earlier successful case leaves the key installed. Without this removal, a later case
    // would find an identical line and prove nothing.
    remove_tree(home_->path() + "/.ssh");
    // Computed right before the grant, as the deadline is a point in time: with 300 ms to go, the
    // 600 ms pause in the approval is certain to pass it.
    uint64_t expires = c.expires_in_ms != 0 ? pairing_now_ms() + c.expires_in_ms : 0;
    // The log keeps growing over the cases, so a refusal is judged by the count staying the same,
    // not by its being zero.
    size_t connections = count_of(sshd_->log(), "Connection from");
    std::string error = grant(c.answers, expires);
    // Refusals before the connection step open none.
    if (c.asked.size() < 2 && c.expires_in_ms == 0) {
      EXPECT_EQ(count_of(sshd_->log(), "Connection from"), connections);
    }
    if (c.error.rfind("~", 0) == 0) {
      EXPECT_NE(error, "");
      // For a bare "~" the rest is empty and is found in any text, so the wrong password case asks
      // for no more than some error.
      EXPECT_NE(error.find(c.error.substr(1)), std::string::npos) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    // The wrong password case has a third answer ready. The list of two titles shows that it was
    // not used, so the password was asked once.
    EXPECT_EQ(asked_, c.asked);
    EXPECT_EQ(authorized_keys(), c.error.empty() ? "\n" + request_.public_key + "\n" : "");
    if (c.error.empty()) {
      EXPECT_EQ(granted_.host_key_fingerprint, host_fingerprint());
    }
    server_profile_free(profile_);
    profile_ = saved;
  }
  // Keeps the comparison of counts above meaningful: if sshd logged its connections in other
  // words, both counts would be zero and always equal.
  EXPECT_GT(count_of(sshd_->log(), "Connection from"), 0u);
}

// A line identical to the key is already there: the file stays byte for
// byte; a line with the same key and a comment is not identical.
TEST_F(GrantAccessTest, IdenticalKeyLineLeavesAuthorizedKeysAsItWas) {
  mkdir((home_->path() + "/.ssh").c_str(), 0700);
  // The key stands in the middle and the last line has no line feed, so an appended key or a
  // tidied file end would both show up as a difference.
  const std::string content = "ssh-ed25519 AAAAother first\n" + request_.public_key + "\n# last line, no newline";
  write_file(home_->path() + "/.ssh/authorized_keys", content, 0600);
  home_->chown_to(user_->uid, user_->gid);
  EXPECT_EQ(grant({{}}), "");
  EXPECT_EQ(authorized_keys(), content);
}

// With an encrypted key and a changed host key, every attempt asks about
// the host key again before the passphrase; the passphrase is asked until
// it is right.
TEST_F(GrantAccessTest, PassphraseLoopsAndAChangedHostKeyIsAskedEveryAttempt) {
  KeyFile locked = key_file({KeyType::kEd25519, KeyContainer::kOpenSsh, true});
  server_profile_set_text(&profile_->key_file, locked.path.c_str());
  server_profile_set_text(&profile_->host_key_fingerprint, kOtherFingerprint);
  // After the approval come three attempts: without a passphrase, with "wrong", and with the right
  // one. Each starts with the host key question, and the first two end in a passphrase question,
  // which makes six answers.
  EXPECT_EQ(grant({{}, {}, {true, "wrong"}, {}, {true, kKeyPassphrase}, {}}), "");
  EXPECT_EQ(asked_, (Titles{kApproval, "Server Host Key Changed", "SSH Key Passphrase", "Server Host Key Changed",
                            "SSH Key Passphrase", "Server Host Key Changed"}));
  EXPECT_EQ(questions_[2].message, "Lab\nEnter the private-key passphrase.");
  EXPECT_TRUE(questions_[2].password);
  EXPECT_EQ(questions_[1].message,
            "127.0.0.1\n\nVerify this SSH host key before sharing access.\n\n" + host_fingerprint());
  // The result carries the fingerprint the server showed and the user accepted, not the outdated
  // one in the profile.
  EXPECT_EQ(granted_.host_key_fingerprint, host_fingerprint());
  EXPECT_EQ(authorized_keys(), "\n" + request_.public_key + "\n");
}

// The agent holds a key the server accepts, the saved key is another one:
// the grant must fail rather than log in with the agent's key.
TEST_F(GrantAccessTest, GrantNeverUsesAnAgent) {
  AgentFixture agent;
  agent.add(sharer_);
  KeyFile stranger = key_file({KeyType::kEd25519}, "stranger");
  server_profile_set_text(&profile_->key_file, stranger.path.c_str());
  // The variable belongs to the whole process, so it is set for this one grant and removed before
  // the checks; otherwise later tests would see the agent too.
  g_setenv("SSH_AUTH_SOCK", agent.socket_path().c_str(), TRUE);
  std::string error = grant({{}});
  g_unsetenv("SSH_AUTH_SOCK");
  EXPECT_NE(error, "");
  EXPECT_EQ(authorized_keys(), "");
}

// A stop that arrives while the connection is being made prevents the key
// installation, although no question is open then.
TEST_F(GrantAccessTest, StopWhileConnectingPreventsTheKeyInstallation) {
  Gate gate(sshd_->port());
  profile_->port = gate.port();
  std::thread stopper([&] {
    // Waits at most 2000 times 10 ms, 20 seconds. If no connection comes, the steps below still
    // run, so the grant is not left hanging.
    for (int i = 0; i < 2000 && !gate.connected; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The cancel has to come before the gate opens. In the other order the login could finish and
    // the key be installed before the stop arrives.
    pairing_runtime_cancel(runtime_);
    gate.open = true;
  });
  // The text cannot come from the script here, because the approval was accepted and, as checked
  // below, no second question was asked.
  EXPECT_EQ(grant({{}}), kCancelled);
  // The thread refers to gate and must have ended before gate is destroyed; destroying a thread
  // that is still joinable would end the program.
  stopper.join();
  EXPECT_EQ(asked_, Titles{kApproval});
  EXPECT_EQ(authorized_keys(), "");
}

}  // namespace
