// ivrel-vesk-session reaching root-only socket web apps for its browser
// (the test, on fd 3): sshd with the rig's sudo users, nginx's root-owned
// socket listed in a private /etc/vaduruzor/http-unix.allow, and the
// packaged helpers. The "Administrator Access" prompt is typed into with
// xdotool; sudo's own log counts the wrong passwords. After the window
// closes the program ends within its bound and leaves no helper copy on
// the server.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "foundation/address.h"
#include "foundation/ipc.h"
#include "session/tests/peers.h"
#include "session/tests/program_rig.h"
#include "tests/support/key_files.h"
#include "tests/support/private_etc.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

constexpr char kRootCopies[] = "/var/tmp/vaduruzor-socket-bridge";
constexpr char kBody[] = "root web app";

// "http+unix://" and the path with every "/" escaped, as message 6 names it.
std::string user_url(const std::string& path) {
  std::string url = "http+unix://";
  for (char c : path) url += c == '/' ? std::string("%2F") : std::string(1, c);
  return url + "/";
}

// The proxy's address of the socket's root page.
std::string socket_url(const std::string& path) {
  WebAddress* address = address_parse_url(user_url(path).c_str());
  std::string url = address ? address->url : "";
  address_free(address);
  return url;
}

// Everything under the root-owned copies' directory (to see that a run
// leaves nothing of its own there).
std::vector<std::string> root_copies() { return glob_paths(std::string(kRootCopies) + "/*/*"); }

// A request the browser makes through the proxy while the test answers the
// prompt: curl in the background, its status and body in files.
class PendingFetch {
 public:
  PendingFetch(const std::string& proxy_url, const std::string& url) {
    Subprocess::Options o;
    o.argv = {"curl", "-s", "-o", dir_.file("body"), "-w", "%{http_code}", "--max-time", "90", "-x", proxy_url, url};
    o.stdout_path = dir_.file("status");
    curl_ = Subprocess(o);
  }
  // The HTTP status ("000" when the transfer failed), or "" at the time-out.
  std::string status(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!curl_.wait(timeout)) return "";
    return read_file(dir_.file("status"));
  }
  std::string body() const { return read_file(dir_.file("body")); }

 private:
  TempDir dir_{"ivrel-fetch-"};
  Subprocess curl_;
};

class SudoSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root for the test users";
    if (access((bin_dir() + "/helpers/ivrel-socket-bridge-linux-x86_64-glibc").c_str(), R_OK) != 0)
      GTEST_SKIP() << "no packaged helper";
    if (access(kTestSudoLog, R_OK) != 0)
      GTEST_SKIP() << "sudo's log is not enabled (run tests/support/setup-test-host)";
    std::string why;
    etc_ = PrivateEtc::enter({}, &why);  // before the desktop starts any thread
    if (!etc_) GTEST_SKIP() << why;
    web_.emplace(NginxOptions{.root_only_socket = true});
    web_->write("index.html", kBody);
    path_ = web_->root_socket_path();
    mkdir("/etc/vaduruzor", 0755);
    write_file("/etc/vaduruzor/http-unix.allow", path_ + "\n", 0644);
  }

  // Logs in as the user, whose runtime directory is a private one.
  bool login(const std::string& name) {
    user_ = test_user(name);
    if (!user_) return false;
    home_lock_.emplace(user_->name);
    chmod(runtime_.path().c_str(), 0700);
    runtime_.chown_to(user_->uid, user_->gid);
    SshdOptions options = ed25519_server();
    options.config_lines = {"SetEnv XDG_RUNTIME_DIR=" + runtime_.path()};
    sshd_.emplace(options);
    sshd_->authorize(user_->name, key_.public_line);
    char* id = g_uuid_string_random();
    saved_ = {id, "Rig box", sshd_->port(), user_->name, key_.path, trusted_fingerprint(*sshd_)};
    g_free(id);
    before_ = root_copies();
    run_.emplace(std::vector<SavedServer>{saved_});
    run_->start(saved_.id);
    proxy_ = run_->expect_session("Rig box", user_->name);
    return !proxy_.empty();
  }

  std::string prompt_text() const {
    return "Enter the sudo password for " + user_->name + " on Rig box to open " + path_ + ".";
  }
  // Wrong passwords of the user in sudo's log since the test began.
  size_t wrong_attempts() const {
    std::string all = read_file(kTestSudoLog);
    return count_of(all.substr(std::min(log_start_, all.size())),
                    " : " + user_->name + " : 1 incorrect password attempt");
  }
  bool wait_wrong_attempts(size_t count) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (wrong_attempts() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }
  bool prompt_open() const { return run_->ui_dump().find("Administrator Access") != std::string::npos; }

  // The browser closes (message 2, then hang-up; or only hangs up): the
  // program ends within its bound, its helper copies are gone from the
  // server.
  void expect_clean_end(bool goodbye = true) {
    if (goodbye) ASSERT_TRUE(run_->send(IPC_BROWSER_CLOSING));
    run_->close_socket();
    std::optional<int> status = run_->wait_exit(std::chrono::seconds(20));
    ASSERT_TRUE(status) << run_->stderr_text();
    EXPECT_EQ(*status, 0) << run_->stderr_text();
    EXPECT_EQ(glob_paths(runtime_.file("vaduruzor-socket-bridge/*")), std::vector<std::string>{});
    EXPECT_EQ(root_copies(), before_);
  }

  std::unique_ptr<PrivateEtc> etc_;
  MachineLock root_lock_{kSudoBridgeRootLock};
  MachineLock log_lock_{kSudoLogLock};
  size_t log_start_ = read_file(kTestSudoLog).size();
  std::optional<HomeLock> home_lock_;
  std::optional<NginxFixture> web_;
  std::string path_;
  std::optional<TestUser> user_;
  TempDir runtime_{"ivrel-sudo-runtime-"};
  KeyFile key_ = key_file({KeyType::kEd25519});
  std::optional<SshdFixture> sshd_;
  SavedServer saved_;
  std::vector<std::string> before_;
  std::optional<SessionRun> run_;
  std::string proxy_;
};

TEST_F(SudoSockets, PasswordTypedIntoTheAdministratorPrompt) {
  if (!login("ivreltest")) GTEST_SKIP() << "needs the rig's test user";

  // Cancel fails the page and tells the browser nothing.
  {
    PendingFetch page(proxy_, socket_url(path_));
    ASSERT_TRUE(run_->wait_ui(prompt_text(), std::chrono::seconds(40))) << run_->ui_dump() << run_->stderr_text();
    ASSERT_TRUE(run_->press("Cancel"));
    EXPECT_NE(page.status(), "200");
    EXPECT_FALSE(run_->receive(std::chrono::milliseconds(500))) << "nothing is sent for a cancelled prompt";
  }

  // A wrong password asks again after one failed attempt; the right one,
  // typed a while after the prompt appeared, loads the page.
  PendingFetch page(proxy_, socket_url(path_));
  ASSERT_TRUE(run_->wait_ui(prompt_text(), std::chrono::seconds(40))) << run_->ui_dump();
  ASSERT_TRUE(run_->type_into("Administrator Access", "not the password"));
  ASSERT_TRUE(wait_wrong_attempts(1)) << read_file(kTestSudoLog);
  ASSERT_TRUE(run_->wait_ui(prompt_text())) << run_->ui_dump();
  EXPECT_FALSE(run_->receive(std::chrono::milliseconds(100))) << "a refused password is no finished preparation";
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(run_->type_into("Administrator Access", user_->password));
  EXPECT_EQ(page.status(), "200") << run_->stderr_text();
  EXPECT_EQ(page.body(), kBody);
  std::optional<BrowserMessage> prepared = run_->receive();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->type, IPC_BRIDGE_EVENT);
  EXPECT_EQ(prepared->number, 0u);
  EXPECT_EQ(prepared->text1, user_url(path_));
  EXPECT_EQ(prepared->text2, "");
  EXPECT_EQ(wrong_attempts(), 1u);
  EXPECT_FALSE(prompt_open());
  // The bridges run from copies of the helper on the server.
  EXPECT_NE(root_copies(), before_);
  EXPECT_NE(glob_paths(runtime_.file("vaduruzor-socket-bridge/*")), std::vector<std::string>{});

  // The running sudo bridge carries the next request without a prompt.
  std::string body;
  EXPECT_EQ(fetch(proxy_, socket_url(path_), &body), "200");
  EXPECT_EQ(body, kBody);
  EXPECT_FALSE(prompt_open());
  EXPECT_FALSE(run_->receive(std::chrono::milliseconds(300)));

  expect_clean_end();
}

TEST_F(SudoSockets, TheNopasswdUserNeedsNoPrompt) {
  if (!login("ivreltest-nopw")) GTEST_SKIP() << "needs the rig's NOPASSWD user";
  std::string body;
  EXPECT_EQ(fetch(proxy_, socket_url(path_), &body), "200") << run_->stderr_text();
  EXPECT_EQ(body, kBody);
  EXPECT_FALSE(prompt_open());
  // sudo started the bridge without asking: no preparation was told.
  EXPECT_FALSE(run_->receive(std::chrono::milliseconds(300)));
  EXPECT_NE(root_copies(), before_);
  expect_clean_end(false);
}

TEST_F(SudoSockets, TheUserWithoutSudoGetsTheRefusal) {
  if (!login("ivreltest-nosudo")) GTEST_SKIP() << "needs the rig's user without sudo";
  // sudo checks the account's password before its rules.
  PendingFetch page(proxy_, socket_url(path_));
  ASSERT_TRUE(run_->wait_ui(prompt_text(), std::chrono::seconds(40))) << run_->ui_dump() << run_->stderr_text();
  ASSERT_TRUE(run_->type_into("Administrator Access", user_->password));
  EXPECT_EQ(page.status(), "502");
  std::optional<BrowserMessage> refused = run_->receive();
  ASSERT_TRUE(refused) << run_->stderr_text();
  EXPECT_EQ(refused->type, IPC_BRIDGE_EVENT);
  EXPECT_EQ(refused->text1, user_url(path_));
  EXPECT_EQ(refused->text2, "ivreltest-nosudo is not in the sudoers file.");
  EXPECT_FALSE(prompt_open());
  expect_clean_end();
}

}  // namespace
