// ivrel-vesk-session started by hand, as the test user, with the real
// sandboxed browser under weston: the work directory it makes and removes,
// a page's cookie carried from one start to the next through the server's
// browser snapshot, and a second start of the same server handing over to
// the running one. The fake-browser tests in program_test cover the rest.
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "session/tests/peers.h"
#include "session/tests/program_rig.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/web_targets.h"
#include "tests/support/weston_fixture.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// The page sets a lasting cookie and then asks for an image, so the log
// shows when the browser holds the cookie.
constexpr char kPage[] =
    "<!doctype html><title>Cookie jar</title><body style=\"background:#b4e6c3\">"
    "<p>cookie jar</p><img src=\"/seen.png\"></body>";

class OwnBrowserReal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root()) GTEST_SKIP() << "needs root for the test user";
    user_ = test_user();
    if (!user_) GTEST_SKIP() << "no test user";
    for (const char* program : {"bwrap", "weston", "dbus-daemon"}) {
      char* found = g_find_program_in_path(program);
      g_free(found);
      if (!found) GTEST_SKIP() << "no " << program;
    }

    NginxOptions web_options;
    web_options.extra_http_config = "log_format cookies '$uri cookie=$http_cookie';";
    web_options.extra_server_config = "access_log " + web_log_.file("cookies.log") +
                                      " cookies;\n"
                                      "location = /app.html { add_header Set-Cookie "
                                      "\"visit=remembered; Max-Age=86400; Path=/\"; }";
    web_.emplace(web_options);
    web_->write("app.html", kPage);
    web_->write("seen.png", "");

    // The homepage the server's account names: the page on its loopback.
    chmod(server_config_.path().c_str(), 0755);
    mkdir(server_config_.file("ivrelssh").c_str(), 0755);
    write_file(server_config_.file("ivrelssh/homepage"),
               "http://127.0.0.1:" + std::to_string(web_->port()) + "/app.html\n", 0644);
    SshdOptions options = ed25519_server();
    options.config_lines = {"SetEnv XDG_CONFIG_HOME=" + server_config_.path()};
    sshd_.emplace(options);
    sshd_->authorize(user_->name, key_.public_line);

    for (const char* d : {"config/ivrel-vesk", "data", "cache", "tmp", "bin", "bus", "keys"})
      run_command({"mkdir", "-p", home_.file(d)});
    // bubblewrap alone on the PATH: without pacat the browser runs silent.
    symlink("/usr/bin/bwrap", home_.file("bin/bwrap").c_str());
    run_command({"cp", key_.path, home_.file("keys/id")});
    server_ = {new_id(), "Rig box", sshd_->port(), user_->name, home_.file("keys/id"), trusted_fingerprint(*sshd_)};
    write_file(home_.file("config/ivrel-vesk/servers.ini"), servers_ini_text({server_}));
    home_.chown_to(user_->uid, user_->gid);
    snapshot_ = home_.file("data/ivrel-vesk/servers/" + server_.id);

    Subprocess::Options bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + home_.file("bus/socket")};
    bus.uid = user_->uid;
    bus.gid = user_->gid;
    bus.stderr_path = "/dev/null";
    bus_ = Subprocess(bus);
    ASSERT_TRUE(wait_for_unix(home_.file("bus/socket")));

    weston_.emplace(WestonOptions{.width = 1000,
                                  .height = 740,
                                  .backend = WestonBackend::kX11,
                                  .shell = "kiosk-shell.so",
                                  .protocol_log = true,
                                  .user = user_});
  }

  void TearDown() override {
    for (Subprocess* session : {&first_, &second_})
      if (session->pid() > 0) wait_pids_gone(stop_tree(*session));
  }

  static std::string new_id() {
    char* id = g_uuid_string_random();
    std::string text = id;
    g_free(id);
    return text;
  }

  Subprocess::Options session_options(const std::string& output) const {
    Subprocess::Options o = weston_->client({bin_dir() + "/ivrel-vesk-session", server_.id});
    o.env_set["XDG_CONFIG_HOME"] = home_.file("config");
    o.env_set["XDG_DATA_HOME"] = home_.file("data");
    o.env_set["XDG_CACHE_HOME"] = home_.file("cache");
    o.env_set["TMPDIR"] = home_.file("tmp");
    o.env_set["PATH"] = home_.file("bin");
    o.env_set["LANG"] = "C.UTF-8";
    o.env_set["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + home_.file("bus/socket");
    o.env_unset.insert(o.env_unset.end(), {"PULSE_SERVER", "SSH_AUTH_SOCK"});
    o.stdout_path = home_.file(output);
    o.stderr_path = home_.file(output);
    return o;
  }

  std::vector<std::string> work_dirs() const { return glob_paths(home_.file("tmp/ivrel-vesk-session-*")); }
  std::string page_log() const { return read_file(web_log_.file("cookies.log")); }
  bool wait_log(const std::string& line) const {
    return wait_until([&] { return page_log().find(line + "\n") != std::string::npos; }, std::chrono::seconds(60));
  }
  size_t browser_windows() const {
    size_t count = 0;
    for (const WestonToplevel& t : weston_->toplevels()) count += t.parent.empty() ? 1 : 0;
    return count;
  }
  // The window's last tab closed with Ctrl+W: the browser says goodbye and
  // ends, and the session with it.
  std::optional<int> close_window(Subprocess& session) {
    weston_->click(500, 400);
    weston_->input({"key", "ctrl+w"});
    return session.wait(std::chrono::seconds(30));
  }
  std::string output(const std::string& name) const { return read_file(home_.file(name)); }

  std::optional<TestUser> user_;
  TempDir home_{"ivrel-own-browser-"};
  TempDir server_config_{"ivrel-own-browser-server-"};
  TempDir web_log_{"ivrel-own-browser-web-"};
  KeyFile key_ = key_file({KeyType::kEd25519});
  std::optional<NginxFixture> web_;
  std::optional<SshdFixture> sshd_;
  SavedServer server_;
  std::string snapshot_;
  Subprocess bus_;
  std::optional<WestonFixture> weston_;
  Subprocess first_, second_;
};

TEST_F(OwnBrowserReal, StartedByHandTheSessionRunsItsOwnBrowser) {
  first_ = Subprocess(session_options("first.log"));
  ASSERT_TRUE(wait_log("/app.html cookie=-")) << page_log() << output("first.log");
  ASSERT_TRUE(wait_log("/seen.png cookie=visit=remembered")) << page_log() << output("first.log");
  std::vector<std::string> dirs = work_dirs();
  ASSERT_EQ(dirs.size(), 1u);
  EXPECT_TRUE(exists(dirs[0] + "/proxy"));

  // A second start of the same server brings the running window forward
  // and ends; no second window opens.
  second_ = Subprocess(session_options("second.log"));
  std::optional<int> second = second_.wait(std::chrono::seconds(20));
  ASSERT_TRUE(second) << output("second.log");
  EXPECT_EQ(*second, 0) << output("second.log");
  EXPECT_TRUE(first_.running());
  EXPECT_EQ(work_dirs().size(), 1u);
  EXPECT_EQ(browser_windows(), 1u);

  std::optional<int> status = close_window(first_);
  ASSERT_TRUE(status) << output("first.log");
  EXPECT_EQ(*status, 0) << output("first.log");
  EXPECT_FALSE(exists(dirs[0])) << output("first.log");
  EXPECT_TRUE(work_dirs().empty());
  EXPECT_TRUE(exists(snapshot_));

  // The next start restores the snapshot: the page comes back with its
  // cookie.
  first_ = Subprocess(session_options("third.log"));
  EXPECT_TRUE(wait_log("/app.html cookie=visit=remembered")) << page_log() << output("third.log");
  status = close_window(first_);
  ASSERT_TRUE(status) << output("third.log");
  EXPECT_EQ(*status, 0) << output("third.log");
  EXPECT_TRUE(work_dirs().empty());
}

}  // namespace
