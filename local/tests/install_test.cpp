// Installing the companion for the test user from the release host (nginx
// with a test CA in a private view of /etc and the network), with a stub
// systemctl that starts the companion's socket the way its user unit would.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "foundation/companion_release.h"
#include "foundation/ipc.h"
#include "local/tests/local_rig.h"
#include "tests/support/private_etc.h"
#include "tests/support/release_fixture.h"

namespace ivrel::local_test {
namespace {

using namespace ivrel::test;
using namespace std::chrono_literals;

constexpr char kLatest[] = "ivrel-dazi/latest/";

// Runs the real program against a local release host. The stub systemctl fails until the install
// script has left its "installed" marker, so the companion's socket can appear only after the
// script ran. It starts the server in a session of its own with its streams detached, then sleeps
// briefly so that the socket can be there when it returns.
class LocalInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root() || !test_user()) GTEST_SKIP() << "needs root and the test user";
    std::string why;
    etc_ = PrivateEtc::enter({.network = true}, &why);  // before any thread
    if (!etc_) GTEST_SKIP() << why;
    release_.emplace(companion_release_host());
    run_.emplace();
    www_.chown_to(run_->user().uid, run_->user().gid);
    chmod(www_.path().c_str(), 0755);
    write_file(www_.file("index.html"), "companion\n", 0644);
    // What the user units would do once installed: serve the socket.
    run_->stub("systemctl", "[ -f '" + run_->home() +
                                "/installed' ] || exit 1\n"
                                "setsid /usr/bin/python3 '" +
                                source_dir() + "/local/tests/unix_http.py' \"$XDG_RUNTIME_DIR/" +
                                COMPANION_SERVICE_NAME "\" '" + www_.path() +
                                "' </dev/null >/dev/null 2>&1 &\necho $! > '" + run_->home() +
                                "/companion.pid'\n"
                                "sleep 0.5");
  }
  // A skipped set-up leaves run_ empty. The server runs in its own session, so it is stopped
  // through the pid the stub wrote; tests that never start it have nothing to stop.
  void TearDown() override {
    if (!run_) return;
    std::string pid = run_ ? read_file(run_->home() + "/companion.pid") : "";
    if (!pid.empty()) kill(std::stoi(pid), SIGTERM);
  }

  // The install script the release serves: records what it was given,
  // leaves files (a read-only folder too) and marks the install done.
  std::string script(const std::string& tail = "") const {
    // cmp compares the downloaded archive with the glibc content from serve_archives, so
    // archive-ok appears only for the right build. Entries in a mode 500 folder cannot be deleted
    // by an ordinary user until write permission is restored, which makes the leftovers checks
    // meaningful. tail runs after the marker is set.
    return "echo \"archive=$ZADUZUDER_INSTALL_ARCHIVE\" > '" + run_->home() +
           "/script.log'\n"
           "echo \"cwd=$(pwd)\" >> '" +
           run_->home() +
           "/script.log'\n"
           "cmp \"$ZADUZUDER_INSTALL_ARCHIVE\" - <<'EOF' && echo archive-ok >> '" +
           run_->home() +
           "/script.log'\n"
           "glibc build\nEOF\n"
           "mkdir -p left/deeper && echo x > left/deeper/file && chmod 500 left/deeper left\n"
           "touch '" +
           run_->home() + "/installed'\n" + tail;
  }
  // Each archive has different content, so choosing the wrong machine or C library is noticed by
  // the script's cmp.
  void serve_archives() {
    release_->write(std::string(kLatest) + "ivrel-dazi-linux-x86_64.tar.gz", "glibc build\n");
    release_->write(std::string(kLatest) + "ivrel-dazi-linux-x86_64-musl.tar.gz", "musl build\n");
    release_->write(std::string(kLatest) + "ivrel-dazi-linux-aarch64.tar.gz", "arm build\n");
  }
  // Answers the install dialog with a key: Return installs, Escape declines.
  void answer_dialog(const std::string& key) {
    // A failed ASSERT returns only from this helper; the caller goes on and then fails for want of
    // an answer.
    unsigned long window = xvfb().wait_window({"--name", "^Install Ivrel Dazi$"});
    ASSERT_NE(window, 0u) << run_->stderr_text();
    // Waits until the dialog has the focus, since a key sent earlier could miss it.
    xvfb().xdotool({"windowfocus", "--sync", std::to_string(window)});
    xvfb().xdotool({"key", "--window", std::to_string(window), key});
  }
  // Folders the installation left in the program's temporary directory.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    if (DIR* dir = opendir(run_->tmp_dir().c_str())) {
      while (struct dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.push_back(entry->d_name);
      closedir(dir);
    }
    return names;
  }
  // Installs at the browser's request; a home request with home_number
  // (when not 0) follows while the installation runs.
  std::optional<BrowserMessage> install(uint32_t number, uint32_t home_number = 0) {
    run_->start();
    if (!run_->expect_start()) return std::nullopt;
    run_->send(IPC_INSTALL_COMPANION, number);
    answer_dialog("Return");
    // An installation sends two messages: a start notice with the request's number, then the
    // result, which is returned. A missing or different notice gives nullopt, so tests print the
    // program's error output when that happens.
    std::optional<BrowserMessage> started = run_->receive();
    if (!started || started->type != IPC_INSTALL_STARTED || started->number != number ||
        started->text2 != "Downloading and installing Ivrel Dazi…")
      return std::nullopt;
    // Sent only after the start notice, so that it falls within the installation; the script's
    // extra second in the first test keeps that window open.
    if (home_number != 0) run_->send(IPC_HOME_REQUEST, home_number);
    return run_->receive(60s);
  }

  std::unique_ptr<PrivateEtc> etc_;
  std::optional<ReleaseFixture> release_;
  std::optional<LocalRun> run_;
  TempDir www_{"ivrel-local-companion-"};
};

TEST_F(LocalInstall, InstallsAndAnswersWithTheCompanionsSocket) {
  serve_archives();
  release_->write(std::string(kLatest) + "install.sh", script("sleep 1\n"));
  // The home request during the installation only renumbers its answer.
  std::optional<BrowserMessage> home = install(21, 22);
  ASSERT_TRUE(home) << run_->stderr_text();
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_EQ(home->number, 22u);
  // With no characters exempted, slashes are escaped too: /run/x becomes %2Frun%2Fx, which lets
  // the whole path stand as the URL's host.
  char* escaped = g_uri_escape_string((run_->runtime_dir() + "/" COMPANION_SERVICE_NAME).c_str(), nullptr, FALSE);
  EXPECT_EQ(home->text1, std::string("http+unix://") + escaped + "/");
  g_free(escaped);
  EXPECT_EQ(home->text2, "");
  std::string log = read_file(run_->home() + "/script.log");
  EXPECT_NE(log.find("archive-ok"), std::string::npos) << log;
  EXPECT_NE(log.find("cwd=" + run_->tmp_dir() + "/ivrel-vesk-install-"), std::string::npos) << log;
  EXPECT_NE(release_->access_log().find("GET /ivrel-dazi/latest/ivrel-dazi-linux-x86_64.tar.gz"), std::string::npos);
  EXPECT_EQ(release_->access_log().find("musl"), std::string::npos);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // Compared as a whole, so a repeated systemctl call or a different order of units fails as well.
  EXPECT_EQ(read_file(run_->stub_dir() + "/systemctl.log"),
            "--user start ivrelkeftd.socket org.zaduzuder.IvrelDazi.socket\n");
  EXPECT_FALSE(run_->receive(500ms)) << "one answer for both requests";
}

TEST_F(LocalInstall, AFailingInstallReportsTheEndOfItsOutput) {
  serve_archives();
  // 100 KiB of two-byte characters, then the line that says what failed.
  release_->write(std::string(kLatest) + "install.sh",
                  script("/usr/bin/python3 -c \"print(('é' * 100 + '\\\\n') * 1000, end='')\"\n"
                         "echo 'install: disk full' >&2\nexit 3\n"));
  std::optional<BrowserMessage> home = install(5);
  ASSERT_TRUE(home) << run_->stderr_text();
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_EQ(home->text1, "");
  // The script prints 1000 lines of 201 bytes in UTF-8, far more than fits, so only the end can be
  // reported. A cut at a fixed byte count may split a two-byte character, hence a range for the
  // size and the separate UTF-8 check.
  EXPECT_LE(home->text2.size(), 4096u);
  EXPECT_GT(home->text2.size(), 4000u);
  EXPECT_TRUE(g_utf8_validate(home->text2.data(), (gssize)home->text2.size(), nullptr));
  // The message is 18 bytes long and must come last: the newline that echo adds is gone, and the
  // error output follows the ordinary output.
  EXPECT_EQ(home->text2.substr(home->text2.size() - 18), "install: disk full");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(run_->receive(200ms));
}

TEST_F(LocalInstall, ADownloadFailureAndAMissingSocketAreReported) {
  release_->write(std::string(kLatest) + "install.sh", script());
  std::optional<BrowserMessage> home = install(6);  // no archive on the host
  ASSERT_TRUE(home) << run_->stderr_text();
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_NE(home->text2.find("404"), std::string::npos) << home->text2;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  // install() starts the program again, so the first run has to be over before the second half.
  run_->close_socket();
  run_->wait_exit();

  serve_archives();
  run_->stub("systemctl");  // the units start nothing
  home = install(7);
  ASSERT_TRUE(home) << run_->stderr_text();
  EXPECT_EQ(home->text2,
            "Ivrel Dazi was installed, but its local socket did not start. Check the user service "
            "org.zaduzuder.IvrelDazi.socket, then press Home to try again.");
}

TEST_F(LocalInstall, NotPackagedForThisMachine) {
  serve_archives();
  release_->write(std::string(kLatest) + "install.sh", script());
  // setarch makes the system report i686 as its machine name. Archives for other machines are on
  // the host, so only that name can cause the refusal.
  run_->set_wrapper({"setarch", "i686"});
  std::optional<BrowserMessage> home = install(8);
  ASSERT_TRUE(home) << run_->stderr_text();
  EXPECT_EQ(home->type, IPC_HOMEPAGE);
  EXPECT_EQ(home->text2, "Ivrel Dazi is not packaged for i686 glibc.");
  // No request at all reached the host: the machine is checked before anything is downloaded.
  EXPECT_EQ(release_->access_log().find("GET"), std::string::npos);
}

TEST_F(LocalInstall, DecliningAnswersNoHomepage) {
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  ASSERT_TRUE(run_->send(IPC_INSTALL_COMPANION, 9));
  answer_dialog("Escape");
  std::optional<BrowserMessage> answer = run_->receive();
  ASSERT_TRUE(answer);
  // Declining is not reported as a failure: the answer is a message type of its own, still with
  // the number of the request.
  EXPECT_EQ(answer->type, IPC_NO_HOMEPAGE);
  EXPECT_EQ(answer->number, 9u);
  EXPECT_EQ(release_->access_log().find("GET"), std::string::npos);
}

TEST_F(LocalInstall, TheSessionEndsWithTheDialogOpen) {
  run_->start();
  ASSERT_TRUE(run_->expect_start()) << run_->stderr_text();
  ASSERT_TRUE(run_->send(IPC_INSTALL_COMPANION, 10));
  // Waits for the dialog first, so that the closing message finds it open rather than still on its
  // way.
  ASSERT_NE(xvfb().wait_window({"--name", "^Install Ivrel Dazi$"}), 0u);
  ASSERT_TRUE(run_->send(IPC_BROWSER_CLOSING));
  std::optional<int> status = run_->wait_exit();
  ASSERT_TRUE(status) << "the program kept running";
  // A normal exit with status 0 is required; being ended by a signal would not count.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_FALSE(xvfb().window_visible({"--name", "^Install Ivrel Dazi$"}));
}

}  // namespace
}  // namespace ivrel::local_test
