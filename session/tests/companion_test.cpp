// Ivrel Dazi found and installed through the session controller: sshd as
// the test user with dash as login shell and stubs of uname, launchctl, ldd
// and id on the server's PATH; the release host served by the rig's nginx
// over TLS with a test CA; a fake companion whose install script starts an
// HTTP server on the companion's Unix socket. Also the downloads against
// that host directly, and the upload script under dash.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/companion_release.h"
#include "session/companion.h"
#include "session/companion_download.h"
#include "session/companion_scripts.h"
#include "session/tests/companion_rig.h"
#include "session/tests/controller_harness.h"
#include "session/tests/peers.h"
#include "ssh/bridge/bridge_client.h"
#include "tests/support/release_fixture.h"
#include "tests/support/web_targets.h"

namespace {

using namespace ivrel::test;
using namespace ivrel::session_test;

// Runs the companion's discovery, installation and downloads end to end and compares what comes
// back with the exact text, address and request count expected. The controller tests set stub
// answers on a server, connect a ControllerRun, wait for EVENT_PROXY_READY, then send a numbered
// request and let answer() run the main loop until the event with that number arrives. Counts of
// commands and events are taken just before a request, so that the connection's own traffic stays
// out of the comparison. The last two tests skip the controller and call the download function and
// the upload script directly.
constexpr char kInvalidSocket[] = "Ivrel Dazi discovery returned an invalid socket path.";
constexpr char kLatest[] = "ivrel-dazi/latest/";

// A macro and not a function, because GTEST_SKIP returns from the test that contains it. It also
// declares why and the view in the test's own scope, so it can appear once per scope.
#define ENTER_VIEW(view)                            \
  std::string why;                                  \
  CompanionView* view = CompanionView::enter(&why); \
  if (!view) GTEST_SKIP() << why

// The answer to one homepage request (or installation) with that number.
const SeenEvent* answer(ControllerRun& run, uint32_t number, size_t from,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  // The result points into the run's event vector. A later event can make that vector grow and
  // move, so a caller that keeps pumping the main loop has to copy what it needs first.
  const SeenEvent* found = nullptr;
  ControllerRun::pump_until(
      [&] {
        for (size_t i = from; i < run.events().size(); ++i) {
          const SeenEvent& event = run.events()[i];
          // Both types count as an answer. A failure arrives as EVENT_HOMEPAGE too, with a message
          // and no address, so callers must look at the message before they take the event for a
          // success.
          if ((event.type == EVENT_HOMEPAGE || event.type == EVENT_NO_HOMEPAGE) && event.request_number == number) {
            found = &event;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

// The -A option lists dot files but leaves out . and .., so hidden leftovers count as well. The
// path is put between single quotes and must not contain one.
bool empty_dir(const std::string& path) { return run_capture("ls -A '" + path + "'").empty(); }

// ------------------------------------------------------------- discovery

TEST(CompanionDiscovery, Table) {
  ENTER_VIEW(view);
  TempDir sockets{"ivrel-runtime-"};
  // The discovery script runs as the test user, who needs search permission on this directory to
  // reach the sockets below it.
  chmod(sockets.path().c_str(), 0755);
  // XDG_RUNTIME_DIR values whose socket path is 141 and 142 bytes long.
  auto runtime_of = [&](size_t socket_length) {
    // Works back from the wanted length: the path is directory, slash, service name, and sizeof
    // counts the closing NUL, hence the inner - 1. With the 23-byte name org.zaduzuder.IvrelDazi,
    // 141 leaves 141 - 1 - 23 = 117 bytes for the directory.
    size_t dir_length = socket_length - 1 - (sizeof COMPANION_SERVICE_NAME - 1);
    // Pads with one long component of r's. For a 30-byte temporary path and a 117-byte directory
    // that is 117 - 30 - 1 = 86 of them. The arithmetic is unsigned, so a temporary path too long
    // for the target would wrap round.
    std::string dir = sockets.path() + "/" + std::string(dir_length - sockets.path().size() - 1, 'r');
    mkdir(dir.c_str(), 0755);
    return dir;
  };
  std::string dir_141 = runtime_of(141);
  std::string dir_142 = runtime_of(142);
  std::string plain = sockets.file("plain");
  // The byte 0xff occurs in no valid UTF-8 text, so this directory name makes the whole socket
  // path invalid.
  std::string not_utf8 = sockets.file("r\xff");
  for (const std::string& dir : {plain, not_utf8}) mkdir(dir.c_str(), 0755);
  // Each directory gets a real socket, also the ones whose path must be refused. Their error
  // therefore comes from the check of the path and not from a socket that is missing.
  for (const std::string& dir : {dir_141, dir_142, plain, not_utf8}) make_socket_file(dir, COMPANION_SERVICE_NAME);
  const std::string uid = std::to_string(view->user().uid);
  // The stub key for the job in the user's launchd domain, for example launchctl-gui_1000_ and the
  // service name for uid 1000. The value "0" makes the job count as loaded; "1" is used further
  // down for one that is not.
  const std::string launchd_job = "launchctl-gui_" + uid + "_" COMPANION_SERVICE_NAME;

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stubs;
    std::string runtime_env;  // XDG_RUNTIME_DIR, or unset
    bool default_socket;      // a socket in /run/user/<uid>
    bool default_file;        // a regular file there instead
    int type;
    std::string socket_path;  // of the answer's address
    std::string message;      // of an error
  };
  // Several rows place a socket where it must not be found. Root ignores both XDG_RUNTIME_DIR and
  // /run/user/<uid>, and macOS ignores /run/user/<uid> and asks launchd alone. The two length rows
  // fix the limit: 141 bytes pass, 142 do not.
  const Case cases[] = {
      {"no socket", {}, "", false, false, EVENT_NO_HOMEPAGE, "", ""},
      {"socket in /run/user", {}, "", true, false, EVENT_HOMEPAGE, view->default_socket(), ""},
      {"a file, not a socket", {}, "", false, true, EVENT_NO_HOMEPAGE, "", ""},
      {"XDG_RUNTIME_DIR with a slash",
       {},
       plain + "/",
       false,
       false,
       EVENT_HOMEPAGE,
       plain + "/" COMPANION_SERVICE_NAME,
       ""},
      {"root uses /run", {{"id-u", "0"}}, plain, true, false, EVENT_NO_HOMEPAGE, "", ""},
      {"a 141-byte path", {}, dir_141, false, false, EVENT_HOMEPAGE, dir_141 + "/" COMPANION_SERVICE_NAME, ""},
      {"a 142-byte path", {}, dir_142, false, false, EVENT_HOMEPAGE, "", kInvalidSocket},
      {"a path that is not UTF-8", {}, not_utf8, false, false, EVENT_HOMEPAGE, "", kInvalidSocket},
      {"macOS with the launchd job",
       {{"uname-s", "Darwin"}, {launchd_job, "0"}},
       "",
       false,
       false,
       EVENT_HOMEPAGE,
       "/launchd/user/" COMPANION_SERVICE_NAME,
       ""},
      {"macOS without it", {{"uname-s", "Darwin"}}, "", true, false, EVENT_NO_HOMEPAGE, "", ""},
  };
  uint32_t number = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::remove(view->default_socket().c_str());
    // The default socket path lies outside the temporary directories and is shared by all rows, so
    // it is cleared before each row and again after the loop.
    if (c.default_socket) make_socket_file(view->runtime_dir(), COMPANION_SERVICE_NAME);
    if (c.default_file) write_file(view->default_socket(), "", 0644);
    std::vector<std::string> env;
    if (!c.runtime_env.empty()) env.push_back("XDG_RUNTIME_DIR=" + c.runtime_env);
    // The environment is fixed when the server is built, which is why each row gets a server and a
    // connection of its own.
    CompanionServer server(*view, env);
    for (const auto& [name, value] : c.stubs) server.stubs().set(name, value);
    ControllerRun run(server.profile(), "");
    ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
    // Counted only after the proxy is ready, so commands run while connecting do not enter the
    // difference checked below.
    size_t commands = server.commands();
    server.stubs().clear_log();
    size_t from = run.events().size();
    session_ctl_request_homepage(run.controller(), ++number);
    const SeenEvent* event = answer(run, number, from);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, c.type) << event->message;
    EXPECT_EQ(event->socket_path, c.socket_path);
    EXPECT_EQ(event->message, c.message);
    if (!c.socket_path.empty()) {
      char* escaped = g_uri_escape_string(c.socket_path.c_str(), nullptr, FALSE);
      EXPECT_EQ(event->user_url, std::string("http+unix://") + escaped + "/");
      g_free(escaped);
    }
    // The two homepage files, then one discovery: never a second form.
    // (An address also starts watching its socket, which may run more.)
    if (c.socket_path.empty()) EXPECT_EQ(server.commands() - commands, 3u) << server.sshd().log();
    EXPECT_EQ(count_of(server.stubs().log(), "id -u"), 1u) << server.stubs().log();
  }
  ::remove(view->default_socket().c_str());
}

TEST(CompanionDiscovery, AnotherSystemTriesTheWindowsFormOnce) {
  ENTER_VIEW(view);
  CompanionServer server(*view);
  server.stubs().set("uname-s", "FreeBSD");
  ControllerRun run(server.profile(), "");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  server.stubs().clear_log();
  session_ctl_request_homepage(run.controller(), 7);
  const SeenEvent* event = answer(run, 7, 0);
  ASSERT_NE(event, nullptr);
  // The POSIX script said "not mine" (status 1); what the Windows form
  // answers on this Linux server is its own failure, never that status.
  EXPECT_EQ(event->type, EVENT_HOMEPAGE);
  // A message marks this EVENT_HOMEPAGE as an error. Its wording is left open, since it depends on
  // how the server's shell fails on the Windows form.
  EXPECT_FALSE(event->message.empty());
  EXPECT_NE(event->message, "Ivrel Dazi discovery exited with status 1.");
  // The POSIX script is the one that calls id -u, so a single call shows that it was not run again
  // after the Windows form failed.
  EXPECT_EQ(count_of(server.stubs().log(), "id -u"), 1u) << server.stubs().log();
}

// ---------------------------------------------------------- installation

class CompanionInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    view_ = CompanionView::enter(&why_);
    // Skipping here also keeps the test body from running, so the tests may use view_ and the
    // optionals below without checking them.
    if (!view_) GTEST_SKIP() << why_;
    server_.emplace(*view_);
    release_.emplace(companion_release_host());
    companion_.emplace(*view_);
  }
  // Installs with the controller and returns the answer.
  const SeenEvent* install(ControllerRun& run, uint32_t number) {
    size_t from = run.events().size();
    companion_setup_install(run.controller(), number);
    return answer(run, number, from);
  }
  // Call this again after replacing server_ or release_. It writes to the release host of the
  // moment and hands the script the stubs of the server of the moment.
  void serve_install_script(FakeCompanion::Install mode) {
    release_->write(std::string(kLatest) + "install.sh", companion_->install_script(mode, &server_->stubs()));
  }

  std::string why_;
  CompanionView* view_ = nullptr;
  // Optional because they can only be built once the view has been entered, and because a test may
  // rebuild one with other settings through emplace.
  std::optional<CompanionServer> server_;
  std::optional<ReleaseFixture> release_;
  std::optional<FakeCompanion> companion_;
};

TEST_F(CompanionInstall, PlatformsPickTheirArchive) {
  // Only install.sh is served: the archive's name shows in the failure, and
  // nothing reaches the server after the probe.
  serve_install_script(FakeCompanion::Install::kStartServer);
  struct stat st;
  // The x86_64 row has no ldd stub and the probe looks at this machine's real files. The expected
  // name therefore follows the local loader: with it the archive ends in -x86_64-musl.tar.gz,
  // without it in -x86_64.tar.gz.
  bool musl_here = stat("/lib/ld-musl-x86_64.so.1", &st) == 0;
  // On Linux arm64 is renamed to aarch64 in the archive's name, while macOS keeps arm64 and knows
  // no aarch64 package. The capitals in the ldd row show that the search for musl ignores case.
  const struct {
    std::string name;
    std::vector<std::pair<std::string, std::string>> stubs;
    std::string message;
  } cases[] = {
      {"x86_64, musl loader present or not",
       {{"uname-m", "x86_64"}},
       std::string("Could not securely download ivrel-dazi-linux-x86_64") + (musl_here ? "-musl" : "") + ".tar.gz."},
      {"arm64 with glibc's ldd",
       {{"uname-m", "arm64"}},
       "Could not securely download ivrel-dazi-linux-aarch64.tar.gz."},
      {"arm64 with musl's ldd",
       {{"uname-m", "arm64"}, {"ldd-version", "MUSL libc (aarch64)\nVersion 1.2.3"}},
       "Could not securely download ivrel-dazi-linux-aarch64-musl.tar.gz."},
      {"arm64 macOS",
       {{"uname-s", "Darwin"}, {"uname-m", "arm64"}},
       "Could not securely download ivrel-dazi-macos-arm64.zip."},
      {"x86_64 macOS",
       {{"uname-s", "Darwin"}, {"uname-m", "x86_64"}},
       "Could not securely download ivrel-dazi-macos-x86_64.zip."},
      {"aarch64 macOS",
       {{"uname-s", "Darwin"}, {"uname-m", "aarch64"}},
       "Ivrel Dazi is not packaged for aarch64 darwin."},
      {"riscv64", {{"uname-m", "riscv64"}}, "Ivrel Dazi is not packaged for riscv64 glibc."},
      {"FreeBSD", {{"uname-s", "FreeBSD"}}, "Ivrel Dazi installation failed: Unsupported remote operating system"},
  };
  ControllerRun run(server_->profile(), "");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  uint32_t number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One controller serves all rows. Answers left from the row before, such as Darwin for uname
    // -s, would otherwise decide the next platform.
    server_->stubs().clear_all();
    for (const auto& [name, value] : c.stubs) server_->stubs().set(name, value);
    size_t commands = server_->commands();
    const SeenEvent* event = install(run, ++number);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, EVENT_HOMEPAGE);
    EXPECT_EQ(event->message, c.message);
    EXPECT_EQ(event->error_code, SSH_CODE_BAD_INPUT);
    EXPECT_EQ(server_->commands() - commands, 1u) << "only the probe";
  }
  EXPECT_TRUE(empty_dir(server_->tmp_dir()));
  EXPECT_FALSE(companion_->unpacked());
}

TEST_F(CompanionInstall, InstallsAndServesThroughTheProxy) {
  // The socket-bridge helper goes into the runtime directory, not the home.
  server_.emplace(*view_, std::vector<std::string>{"XDG_RUNTIME_DIR=" + view_->runtime_dir()});
  serve_install_script(FakeCompanion::Install::kStartServer);
  // Which of the two archives the probe picks depends on the C library of the machine running the
  // test, so both are served.
  for (const char* archive : {"ivrel-dazi-linux-x86_64.tar.gz", "ivrel-dazi-linux-x86_64-musl.tar.gz"})
    release_->write(std::string(kLatest) + archive, companion_->archive());
  ::remove(view_->default_socket().c_str());
  ControllerRun run(server_->profile(), "", {}, bin_dir() + "/helpers");
  const SeenEvent* ready = run.wait_event(EVENT_PROXY_READY);
  ASSERT_NE(ready, nullptr);
  std::string proxy = ready->proxy_url;

  const SeenEvent* installed = install(run, 31);
  ASSERT_NE(installed, nullptr);
  // A copy, because the events of the later requests can move the vector that installed points
  // into.
  const SeenEvent event = *installed;
  ASSERT_EQ(event.type, EVENT_HOMEPAGE) << event.message;
  EXPECT_EQ(event.message, "");
  EXPECT_EQ(event.socket_path, view_->default_socket());
  std::string user_url = event.user_url;
  EXPECT_EQ(user_url,
            "http+unix://%2Frun%2Fuser%2F" + std::to_string(view_->user().uid) + "%2Forg.zaduzuder.IvrelDazi/");
  EXPECT_TRUE(companion_->unpacked());
  EXPECT_TRUE(empty_dir(server_->tmp_dir())) << "the upload's temporary directory stays behind";
  std::string log = release_->access_log();
  EXPECT_NE(log.find("GET /ivrel-dazi/latest/install.sh"), std::string::npos) << log;

  // The page loads through the proxy, on a direct-streamlocal channel, once
  // the socket is on the user's list (the session's own list row).
  const std::string list_dir = server_->config_dir() + "/vaduruzor";
  mkdir(list_dir.c_str(), 0755);
  write_file(list_dir + "/http-unix.allow", view_->default_socket() + "\n", 0644);
  ASSERT_EQ(chown((list_dir + "/http-unix.allow").c_str(), view_->user().uid, view_->user().gid), 0);
  // The http+unix form is meant for the user. The proxy is asked for the URL that parsing puts
  // into the address.
  WebAddress* address = address_parse_url(user_url.c_str());
  ASSERT_NE(address, nullptr);
  std::string body;
  EXPECT_EQ(fetch(proxy, address->url, &body), "200");
  EXPECT_EQ(body, FakeCompanion::kHomeBody);
  address_free(address);

  // Discovery now finds what was installed.
  session_ctl_request_homepage(run.controller(), 32);
  // Searching from the start is fine here, as no earlier request used the number 32.
  const SeenEvent* found = answer(run, 32, 0);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->user_url, user_url);
  // The install script started this HTTP server on the companion's socket, so the test stops it
  // itself and then removes the socket file.
  EXPECT_TRUE(companion_->stop_server());
  ::remove(view_->default_socket().c_str());
}

TEST_F(CompanionInstall, FailuresOfTheInstallation) {
  const std::string uid = std::to_string(view_->user().uid);
  for (const char* archive :
       {"ivrel-dazi-linux-x86_64.tar.gz", "ivrel-dazi-linux-x86_64-musl.tar.gz", "ivrel-dazi-macos-arm64.zip"})
    release_->write(std::string(kLatest) + archive, companion_->archive());
  // The macOS rows go through the launchd states in turn. No answer for launchctl-gui_<uid> means
  // nobody is signed in; "0" there without a job answer means signed in but not loaded; in the
  // last row install.sh turns the job's "1" into loaded. Only that last row succeeds, with an
  // empty message and a socket path.
  const struct {
    std::string name;
    FakeCompanion::Install mode;
    std::vector<std::pair<std::string, std::string>> stubs;
    int type;
    std::string message;
    std::string socket_path;
  } cases[] = {
      {"silent failure",
       FakeCompanion::Install::kFailSilently,
       {},
       EVENT_HOMEPAGE,
       "Ivrel Dazi installation failed: No valid response from the server.",
       ""},
      {"no socket appears",
       FakeCompanion::Install::kNoServer,
       {},
       EVENT_HOMEPAGE,
       "Ivrel Dazi installation failed: Ivrel Dazi installed, but " + view_->default_socket() + " did not appear.",
       ""},
      {"macOS, nobody signed in",
       FakeCompanion::Install::kLoadLaunchdJob,
       {{"uname-s", "Darwin"}, {"uname-m", "arm64"}},
       EVENT_HOMEPAGE,
       "Ivrel Dazi installation failed: Ivrel Dazi requires this user to be logged in to the Mac desktop before "
       "installation.",
       ""},
      {"macOS, job not loaded",
       FakeCompanion::Install::kNoServer,
       {{"uname-s", "Darwin"}, {"uname-m", "arm64"}, {"launchctl-gui_" + uid, "0"}},
       EVENT_HOMEPAGE,
       "Ivrel Dazi installation failed: Ivrel Dazi installed, but its launchd service is not loaded.",
       ""},
      // The job's stub answer exists (not loaded) for install.sh to change.
      {"macOS, job loaded",
       FakeCompanion::Install::kLoadLaunchdJob,
       {{"uname-s", "Darwin"},
        {"uname-m", "arm64"},
        {"launchctl-gui_" + uid, "0"},
        {"launchctl-gui_" + uid + "_" COMPANION_SERVICE_NAME, "1"}},
       EVENT_HOMEPAGE,
       "",
       "/launchd/user/" COMPANION_SERVICE_NAME},
  };
  ControllerRun run(server_->profile(), "");
  ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
  uint32_t number = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::remove(view_->default_socket().c_str());
    // Needed even between rows with the same platform, because an install script can itself change
    // a stub answer.
    server_->stubs().clear_all();
    for (const auto& [name, value] : c.stubs) server_->stubs().set(name, value);
    serve_install_script(c.mode);
    const SeenEvent* event = install(run, ++number);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->type, c.type);
    EXPECT_EQ(event->message, c.message);
    EXPECT_EQ(event->socket_path, c.socket_path);
    // The upload's temporary directory has to be gone after a failed installation as well as after
    // a good one.
    EXPECT_TRUE(empty_dir(server_->tmp_dir()));
  }
}

TEST_F(CompanionInstall, ClosingDuringTheDownloadDropsTheAnswer) {
  // The archive never comes: the window goes away while it is awaited.
  ByteServer silent({.mode = ByteServer::Mode::kSink});
  std::string stall;
  // Both possible archive names lead to the silent peer. The long proxy_read_timeout keeps nginx
  // from giving up first (its default is 60 s) and answering with an error, which would end the
  // download before the window closes.
  for (const char* archive : {"ivrel-dazi-linux-x86_64.tar.gz", "ivrel-dazi-linux-x86_64-musl.tar.gz"})
    stall += std::string("location = /") + kLatest + archive +
             " { proxy_pass http://127.0.0.1:" + std::to_string(silent.port()) + "; proxy_read_timeout 600s; }\n";
  release_.reset();
  release_.emplace(companion_release_host(), stall);
  serve_install_script(FakeCompanion::Install::kStartServer);
  // Declared outside the block because it is compared once more after the run has been destroyed.
  size_t commands = 0;
  {
    ControllerRun run(server_->profile(), "");
    ASSERT_NE(run.wait_event(EVENT_PROXY_READY), nullptr);
    companion_setup_install(run.controller(), 5);
    // A connection at the silent peer proves that the archive request is under way, so the
    // disconnect below falls in the middle of the download.
    ASSERT_TRUE(silent.wait_connections(1, std::chrono::seconds(20)));
    commands = server_->commands();
    size_t events = run.events().size();
    // Waits 15 s at most, well below the download's own 120 s time-out, so success means that the
    // disconnect ended the download.
    EXPECT_TRUE(run.disconnect_and_wait()) << "the download kept the controller alive";
    EXPECT_EQ(run.events().size(), events);
  }
  EXPECT_EQ(server_->commands(), commands) << "nothing was uploaded";
  EXPECT_FALSE(companion_->unpacked());
}

// -------------------------------------------------------------- downloads

TEST(CompanionDownload, RedirectsLimitsAndTrust) {
  ENTER_VIEW(view);
  NginxFixture untrusted;  // HTTPS with a certificate from no trusted CA
  const std::string host = companion_release_host();
  // Makes nginx send the Location header as written. Otherwise it would turn the paths into
  // absolute URLs and the relative cases would test nothing of their own.
  std::string locations = "absolute_redirect off;\n";
  // Builds a chain in which each name leads to the one below: r1 goes to ok, r2 to r1, up to r6.
  // Fetching r5 follows five redirects and must work; r6 needs a sixth and must fail.
  for (int i = 1; i <= 6; ++i)
    locations += "location = /ivrel-dazi/latest/r" + std::to_string(i) + " { return 302 /ivrel-dazi/latest/" +
                 (i == 1 ? std::string("ok") : "r" + std::to_string(i - 1)) + "; }\n";
  // Resolved against /ivrel-dazi/latest/relative, this gives /ivrel-dazi/latest/ok.
  locations += "location = /ivrel-dazi/latest/relative { return 301 ../latest/ok; }\n";
  locations += "location = /ivrel-dazi/latest/absolute { return 307 https://" + host + "/ivrel-dazi/latest/ok; }\n";
  locations += "location = /ivrel-dazi/latest/plain { return 302 http://" + host + "/ivrel-dazi/latest/ok; }\n";
  // Without a URL nginx sends the status but no Location header, so there is nothing to follow.
  locations += "location = /ivrel-dazi/latest/nowhere { return 302; }\n";
  locations += "location = /ivrel-dazi/latest/broken { return 500; }\n";
  locations +=
      "location = /ivrel-dazi/latest/stranger { return 302 https://127.0.0.1:" + std::to_string(untrusted.tls_port()) +
      "/ok; }\n";
  ReleaseFixture release(host, locations);
  release.write(std::string(kLatest) + "ok", "fine");
  release.write(std::string(kLatest) + "empty", "");
  // The files come in pairs, one exactly at the limit and one a byte over, to show that the limit
  // itself is still allowed.
  release.write(std::string(kLatest) + "script", std::string(COMPANION_SCRIPT_LIMIT, 's'));
  release.write(std::string(kLatest) + "script+1", std::string(COMPANION_SCRIPT_LIMIT + 1, 's'));
  release.write(std::string(kLatest) + "archive", std::string(COMPANION_ARCHIVE_LIMIT, 'a'));
  release.write(std::string(kLatest) + "archive+1", std::string(COMPANION_ARCHIVE_LIMIT + 1, 'a'));
  untrusted.write("ok", "not this one");

  constexpr char kTooLarge[] = "Ivrel Dazi download exceeds the size limit.";
  const struct {
    std::string file;
    gsize limit;
    gsize size;           // on success
    std::string message;  // empty: success; "tls": a TLS error of its own
  } cases[] = {
      {"ok", COMPANION_SCRIPT_LIMIT, 4, ""},
      {"r5", COMPANION_SCRIPT_LIMIT, 4, ""},
      {"r6", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download r6."},
      {"relative", COMPANION_SCRIPT_LIMIT, 4, ""},
      {"absolute", COMPANION_SCRIPT_LIMIT, 4, ""},
      {"plain", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download plain."},
      {"nowhere", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download nowhere."},
      {"broken", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download broken."},
      {"missing", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download missing."},
      {"empty", COMPANION_SCRIPT_LIMIT, 0, "Could not securely download empty."},
      {"stranger", COMPANION_SCRIPT_LIMIT, 0, "tls"},
      {"script", COMPANION_SCRIPT_LIMIT, COMPANION_SCRIPT_LIMIT, ""},
      {"script+1", COMPANION_SCRIPT_LIMIT, 0, kTooLarge},
      {"archive", COMPANION_ARCHIVE_LIMIT, COMPANION_ARCHIVE_LIMIT, ""},
      {"archive+1", COMPANION_ARCHIVE_LIMIT, 0, kTooLarge},
  };
  SoupSession* session = companion_download_session();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    GByteArray* into = g_byte_array_new();
    GError* error = nullptr;
    bool ok = companion_download(session, c.file.c_str(), c.limit, into, nullptr, &error);
    if (c.message.empty()) {
      EXPECT_TRUE(ok) << (error ? error->message : "");
      EXPECT_EQ(into->len, c.size);
    } else if (c.message == "tls") {
      ASSERT_FALSE(ok);
      // An untrusted certificate keeps the TLS library's own error domain and is not folded into
      // the general "Could not securely download" text.
      EXPECT_EQ(error->domain, G_TLS_ERROR) << error->message;
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(error->message, c.message);
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
    }
    g_clear_error(&error);
    g_byte_array_unref(into);
  }
  g_object_unref(session);
  // The handshake has to fail before any HTTP is sent, so the untrusted server's log must not show
  // the request.
  EXPECT_EQ(untrusted.access_log().find("GET /ok"), std::string::npos) << "a peer it did not trust got the request";
}

// ---------------------------------------------------------- upload script

TEST(CompanionUploadScript, CountsTheBytesUnderDash) {
  // The upload arrives whole, or the install script never runs.
  TempDir tmp;
  // Kept apart from tmp, which must be empty at the end of each case; a mark or an input file in
  // there would spoil that check.
  TempDir marks;
  const std::string script = "touch '" + marks.file("ran") + "'\n";
  const std::string archive = "archive bytes";
  // The script expects its own text and then the archive on standard input. The announced archive
  // size stays 13 bytes while 12 or 14 are sent, so both directions of a mismatch are covered.
  const struct {
    std::string name;
    std::string input;
  } cases[] = {
      {"one byte short", script + archive.substr(1)},
      {"one byte more", script + archive + "x"},
  };
  TempDir inputs;
  char* command = companion_upload_script(script.size(), archive.size());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(inputs.file("input"), c.input);
    Subprocess::Options options;
    options.argv = {"/usr/bin/dash", "-c", command};
    // Points the script's temporary files at tmp, where the check below can see whether it cleaned
    // up.
    options.env_set = {{"TMPDIR", tmp.path()}};
    int input = open(inputs.file("input").c_str(), O_RDONLY | O_CLOEXEC);
    options.stdin_fd = input;
    std::string output;
    EXPECT_EQ(run_command(options, &output), 1);
    close(input);
    EXPECT_EQ(output, "Ivrel Dazi upload was truncated or had unexpected trailing data\n");
    EXPECT_FALSE(g_file_test(marks.file("ran").c_str(), G_FILE_TEST_EXISTS));
    EXPECT_TRUE(empty_dir(tmp.path()));
  }
  g_free(command);
}

}  // namespace
