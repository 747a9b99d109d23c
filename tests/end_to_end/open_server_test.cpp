// A user opens a web app on a server with the programs as they are installed:
// the launcher ivrel-vesk, the sandboxed browser and the session program,
// copied side by side with the other programs and the server helpers, run as
// the test user on weston (on Xvfb) with real bubblewrap, against OpenSSH's
// sshd on 127.0.0.1. Every SSH connection is served inside a network
// namespace the test makes, where the web app owns port 8000 without
// touching the machine's loopback.
//
// The test is a child subreaper: whatever the programs start stays below it,
// so "nothing is left running" is checked on the whole tree, by PID.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "browser/tests/browser_fixture.h"
#include "foundation/server_store.h"
#include "launcher/tests/launcher_rig.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"
#include "tests/support/weston_fixture.h"

namespace fs = std::filesystem;
using namespace ivrel::test;
using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kServerId[] = "6c1e0f52-8a3d-4b7e-9f10-2d4c6b8a0e31";
constexpr char kServerName[] = "Workshop";
constexpr char kTrustTitle[] = "Trust This SSH Server?";
constexpr int kAppPort = 8000;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::vector<std::string> directory_entries(const std::string& path) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(path, ec)) out.push_back(entry.path().filename().string());
  return out;
}

// One line of the web app's request log.
struct AppRequest {
  double time = 0;
  std::string listener, path, host, cookie;
};

// The app writes flat JSON objects of strings and one number; this reads
// exactly that.
std::string json_text(const std::string& line, const std::string& key) {
  std::string marker = "\"" + key + "\": \"";
  size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  std::string out;
  for (size_t i = at + marker.size(); i < line.size() && line[i] != '"'; i++) {
    if (line[i] == '\\' && i + 1 < line.size()) i++;
    out += line[i];
  }
  return out;
}

std::vector<AppRequest> app_requests(const std::string& log_path) {
  std::vector<AppRequest> out;
  std::istringstream in(read_file(log_path));
  for (std::string line; std::getline(in, line);) {
    size_t at = line.find("\"time\": ");
    if (at == std::string::npos) continue;
    AppRequest r;
    r.time = std::strtod(line.c_str() + at + 8, nullptr);
    r.listener = json_text(line, "listener");
    r.path = json_text(line, "path");
    r.host = json_text(line, "host");
    r.cookie = json_text(line, "cookie");
    out.push_back(r);
  }
  return out;
}

// A process below the test, read from /proc.
struct Descendant {
  pid_t pid;
  std::string comm;
};

// Every live (not zombie) process below the test whose name starts with one
// of the prefixes. The kernel keeps 15 characters of a name.
std::vector<Descendant> live_descendants(const std::vector<std::string>& prefixes) {
  std::vector<Descendant> out;
  for (pid_t pid : process_tree(getpid())) {
    if (pid == getpid()) continue;
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat.size() || stat[close_paren + 2] == 'Z') continue;
    std::string comm = read_file("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    for (const std::string& prefix : prefixes)
      if (comm.rfind(prefix, 0) == 0) {
        out.push_back({pid, comm});
        break;
      }
  }
  return out;
}

// What the programs under test run: the launcher, the browser, the session
// program, the sandbox, WebKit's processes, the helper and every sshd
// connection (the fixture's own listener is a thread of the test).
const std::vector<std::string> kProgramNames = {"ivrel-vesk", "bwrap", "WebKit", "ivrel-socket-br", "sshd"};

std::string describe(const std::vector<Descendant>& processes) {
  std::string out;
  for (const Descendant& d : processes) out += std::to_string(d.pid) + " " + d.comm + "\n";
  return out;
}

class EndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!running_as_root())
      GTEST_SKIP() << "runs the programs as the test user and makes a network namespace: needs root";
    user_ = test_user();
    if (!user_) GTEST_SKIP() << "test user missing (tests/support/setup-test-host)";
    if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bwrap is not installed";
    for (const char* program : {"ivrel-vesk", "ivrel-vesk-browser", "ivrel-vesk-session"})
      if (access((bin_dir() + "/" + program).c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

    chmod(dir_.path().c_str(), 0755);
    install_programs();
    for (const char* d : {"home", "home/config", "home/data", "home/cache", "home/tmp", "remote", "remote/config",
                          "remote/run", "app", "bus"})
      mkdir(dir_.file(d).c_str(), 0700);
    std::string owner = std::to_string(user_->uid) + ":" + std::to_string(user_->gid);
    for (const char* d : {"home", "remote", "app", "bus"})
      ASSERT_EQ(run_command({"chown", "-R", owner, dir_.file(d)}), 0);

    start_namespace();
    start_web_app();
    start_sshd();
    make_user_key();
    weston_ = std::make_unique<WestonFixture>(WestonOptions{.width = 1100,
                                                            .height = 820,
                                                            .backend = WestonBackend::kX11,
                                                            .shell = "desktop-shell.so",
                                                            .protocol_log = true,
                                                            .user = user_});
    start_session_bus();
  }

  void TearDown() override {
    if (launcher_.pid() > 0) launcher_.stop();
    // Whatever the programs left is stopped here, by PID, so that one failure
    // does not leave processes behind for the next test.
    for (const Descendant& d : live_descendants(kProgramNames)) kill(d.pid, SIGKILL);
    bus_.stop();
    if (weston_) weston_->stop();
    if (sshd_) sshd_->stop();
    web_app_.stop();
    namespace_.stop();
    // Services the session bus started (the accessibility bus) were handed
    // to this subreaper when the bus ended.
    for (pid_t pid : process_tree(getpid()))
      if (pid != getpid()) kill(pid, SIGKILL);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }

  // The programs side by side as a package installs them, with the packaged
  // server helpers in helpers/ beside them.
  void install_programs() {
    std::string bin = dir_.file("bin");
    fs::create_directories(bin + "/helpers");
    for (const char* program :
         {"ivrel-vesk", "ivrel-vesk-browser", "ivrel-vesk-session", "ivrel-vesk-local", "ivrel-vesk-pairing"})
      if (access((bin_dir() + "/" + program).c_str(), X_OK) == 0)
        fs::copy_file(bin_dir() + "/" + program, bin + "/" + program);
    for (const std::string& helper : directory_entries(bin_dir() + "/helpers"))
      fs::copy_file(bin_dir() + "/helpers/" + helper, bin + "/helpers/" + helper);
    run_command({"chmod", "-R", "a+rX", bin});
  }

  // A network namespace with its loopback up, held by a process of its own.
  void start_namespace() {
    std::string ready = dir_.file("namespace-ready");
    namespace_ = Subprocess({.argv = {"unshare", "--net", "--", "/bin/sh", "-c",
                                      "ip link set lo up && : >\"$0\" && exec sleep 900", ready}});
    for (auto end = Clock::now() + 10s; access(ready.c_str(), F_OK) != 0 && Clock::now() < end;)
      std::this_thread::sleep_for(20ms);
    ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the network namespace did not come up";
  }

  std::vector<std::string> in_namespace() const {
    return {"nsenter", "-t", std::to_string(namespace_.pid()), "-n", "--"};
  }

  void start_web_app() {
    app_log_ = dir_.file("app/requests.log");
    app_socket_ = dir_.file("app/app.sock");
    std::vector<std::string> argv = {"nsenter",
                                     "-t",
                                     std::to_string(namespace_.pid()),
                                     "-n",
                                     "-S",
                                     std::to_string(user_->uid),
                                     "-G",
                                     std::to_string(user_->gid),
                                     "--",
                                     "/usr/bin/python3",
                                     source_dir() + "/tests/end_to_end/web_app.py",
                                     "--port",
                                     std::to_string(kAppPort),
                                     "--unix",
                                     app_socket_,
                                     "--log",
                                     app_log_,
                                     "--lifetime",
                                     "600"};
    web_app_ = Subprocess({.argv = argv,
                           .env_set = {{"HOME", user_->home}},
                           .stdout_path = dir_.file("app/out"),
                           .stderr_path = dir_.file("app/err")});
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(50ms))
      if (read_file(app_log_).find("\"ready\"") != std::string::npos) return;
    FAIL() << "the web app did not start: " << read_file(dir_.file("app/err"));
  }

  // sshd serves each connection inside the namespace. The server account's
  // configuration and runtime directories (homepage file, socket allowlist,
  // helper installations) are the test's own.
  void start_sshd() {
    SshdOptions options;
    options.mode = SshdOptions::Mode::kAcceptor;
    options.host_key_types = {KeyType::kEd25519};
    options.command_prefix = in_namespace();
    options.log_level = "VERBOSE";
    options.config_lines = {"SetEnv XDG_CONFIG_HOME=" + remote_config() + " XDG_RUNTIME_DIR=" + remote_run()};
    sshd_ = std::make_unique<SshdFixture>(options);
    host_key_public_ = sshd_->host_key(KeyType::kEd25519).public_path;
  }

  void make_user_key() {
    KeyFile key = key_file({KeyType::kEd25519}, "end-to-end");
    sshd_->authorize(user_->name, key.public_line);
    user_key_ = dir_.file("home/config/id_ed25519");
    write_file(user_key_, read_file(key.path), 0600);
    ASSERT_EQ(chown(user_key_.c_str(), user_->uid, user_->gid), 0);
  }

  // The desktop session's bus, with the accessibility bus it starts.
  void start_session_bus() {
    std::string socket = dir_.file("bus/socket");
    bus_address_ = "unix:path=" + socket;
    bus_ = Subprocess({.argv = {"dbus-daemon", "--session", "--nofork", "--address=" + bus_address_},
                       .env_set = {{"XDG_RUNTIME_DIR", dir_.file("bus")}, {"HOME", dir_.file("home")}},
                       .env_unset = {"DISPLAY", "WAYLAND_DISPLAY"},
                       .uid = user_->uid,
                       .gid = user_->gid,
                       .stdout_path = dir_.file("bus.out"),
                       .stderr_path = dir_.file("bus.err")});
    ASSERT_TRUE(wait_for_unix(socket)) << read_file(dir_.file("bus.err"));
  }

  std::string remote_config() const { return dir_.file("remote/config"); }
  std::string remote_run() const { return dir_.file("remote/run"); }
  std::string home(const std::string& path) const { return dir_.file("home/" + path); }
  std::string servers_ini() const { return home("config/ivrel-vesk/servers.ini"); }
  std::string snapshot() const { return home("data/ivrel-vesk/servers/") + kServerId; }

  std::string expected_fingerprint() const {
    std::string out;
    EXPECT_EQ(run_command({"ssh-keygen", "-lf", host_key_public_}, &out), 0) << out;
    std::istringstream in(out);
    std::string bits, fingerprint;
    in >> bits >> fingerprint;
    return fingerprint;
  }

  void save_server(const std::string& fingerprint = "") {
    SavedServer server;
    server.id = kServerId;
    server.name = kServerName;
    server.host = "127.0.0.1";
    server.username = user_->name;
    server.port = sshd_->port();
    server.key_file = user_key_;
    server.fingerprint = fingerprint;
    GPtrArray* profiles = server_profile_array_new();
    g_ptr_array_add(profiles, new_profile(server));
    fs::create_directories(fs::path(servers_ini()).parent_path());
    GError* error = nullptr;
    bool ok = server_store_write(servers_ini().c_str(), profiles, &error);
    g_ptr_array_unref(profiles);
    ASSERT_TRUE(ok) << error->message;
    give(home("config"));
  }

  // A file on the server, owned by the server account.
  void put_remote_file(const std::string& path, const std::string& contents) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, contents, 0644);
    give(dir_.file("remote"));
  }

  void give(const std::string& path) const {
    run_command({"chown", "-R", std::to_string(user_->uid) + ":" + std::to_string(user_->gid), path});
  }

  // Starts ivrel-vesk as the user does from a desktop session.
  void start_launcher(const std::string& run_name) {
    run_name_ = run_name;
    Subprocess::Options o;
    o.argv = {dir_.file("bin/ivrel-vesk")};
    o.env_set = weston_->env();
    o.env_set.erase("GTK_A11Y");
    o.env_set.erase("NO_AT_BRIDGE");
    o.env_set["HOME"] = home("");
    o.env_set["XDG_CONFIG_HOME"] = home("config");
    o.env_set["XDG_DATA_HOME"] = home("data");
    o.env_set["XDG_CACHE_HOME"] = home("cache");
    o.env_set["TMPDIR"] = home("tmp");
    o.env_set["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
    o.env_set["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    o.env_set["LANG"] = "C.UTF-8";
    o.env_set["GSETTINGS_BACKEND"] = "memory";
    o.env_unset = {"DISPLAY", "SSH_AUTH_SOCK", "GTK_A11Y", "NO_AT_BRIDGE", "PULSE_SERVER", "IVREL_VESK_SESSION_PROXY"};
    o.uid = user_->uid;
    o.gid = user_->gid;
    o.cwd = home("");
    o.stdout_path = dir_.file(run_name + ".out");
    o.stderr_path = dir_.file(run_name + ".err");
    launcher_ = Subprocess(o);
  }

  std::string launcher_errors() const { return read_file(dir_.file(run_name_ + ".err")); }

  // What a failed wait shows: the screen, the programs' errors and the end
  // of the server's log.
  std::string diagnostics() {
    std::string log = sshd_ ? sshd_->log() : "";
    if (log.size() > 6000) log = log.substr(log.size() - 6000);
    return "screen: " + weston_->screen_text() + "\nprograms:\n" + launcher_errors() + "\nsshd:\n" + log;
  }

  std::optional<int> wait_launcher_exit(std::chrono::milliseconds timeout = 30s) {
    std::optional<int> status = launcher_.wait(timeout);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  std::vector<std::string> titles() const {
    std::vector<std::string> out;
    for (const WestonToplevel& t : weston_->toplevels()) out.push_back(t.title);
    return out;
  }

  bool has_title(const std::string& title) const {
    std::vector<std::string> all = titles();
    return std::find(all.begin(), all.end(), title) != all.end();
  }

  bool wait_title(const std::string& title, std::chrono::milliseconds timeout = 30s) const {
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(100ms))
      if (has_title(title)) return true;
    return false;
  }

  bool wait_screen_text(const std::string& text, std::string* seen, std::chrono::milliseconds timeout = 30s) {
    for (auto end = Clock::now() + timeout;; std::this_thread::sleep_for(200ms)) {
      *seen = weston_->screen_text();
      if (ocr_folded(*seen).find(ocr_folded(text)) != std::string::npos) return true;
      if (Clock::now() >= end) return false;
    }
  }

  // Clicks the middle of the word on screen that reads text; returns the
  // wall-clock time of the click, none when tesseract does not find it. The pointer comes to rest on the word
  // before the button goes down: weston on X has been seen to take a click
  // sent together with the motion at a stale pointer position (the desktop
  // shell's panel then started a terminal).
  std::optional<double> click_word(const std::string& text) {
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
      for (const ScreenWord& w : weston_->screen_words()) {
        if (ocr_folded(w.text) != ocr_folded(text)) continue;
        std::string x = std::to_string(w.center_x()), y = std::to_string(w.center_y());
        if (!weston_->input({"mousemove", std::to_string(w.center_x() + 1), std::to_string(w.center_y() + 1)}))
          return std::nullopt;
        std::this_thread::sleep_for(100ms);
        if (!weston_->input({"mousemove", x, y})) return std::nullopt;
        std::this_thread::sleep_for(100ms);
        double now = wall_seconds();
        if (!weston_->input({"click", "1"})) return std::nullopt;
        return now;
      }
    }
    return std::nullopt;
  }

  PngImage screenshot(const std::string& name) {
    std::string path = dir_.file(name + ".png");
    std::string error;
    PngImage png;
    if (!weston_->screenshot(path, &error)) {
      png.error = error;
      return png;
    }
    if (const char* keep = getenv("IVREL_END_TO_END_SHOTS"); keep && *keep)
      write_file(std::string(keep) + "/" + name + ".png", read_file(path), 0644);
    return read_png(path);
  }

  // The session program's widgets, read over the accessibility bus as the
  // desktop user's assistive tools read them.
  int probe(pid_t pid, const std::vector<std::string>& args, std::string* out) const {
    Subprocess::Options o;
    o.argv = {"/usr/bin/python3", source_dir() + "/session/tests/ui_probe.py", std::to_string(pid)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"DBUS_SESSION_BUS_ADDRESS", bus_address_}, {"HOME", home("")}};
    o.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
    o.uid = user_->uid;
    o.gid = user_->gid;
    return run_command(o, out);
  }

  pid_t wait_session_program(std::chrono::milliseconds timeout = 30s) const {
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(50ms))
      for (const Descendant& d : live_descendants({"ivrel-vesk-sess"})) return d.pid;
    return 0;
  }

  std::optional<AppRequest> wait_request(const std::function<bool(const AppRequest&)>& match,
                                         std::chrono::milliseconds timeout = 40s) const {
    for (auto end = Clock::now() + timeout; Clock::now() < end; std::this_thread::sleep_for(20ms))
      for (const AppRequest& r : app_requests(app_log_))
        if (match(r)) return r;
    return std::nullopt;
  }

  // How much of the screen shows the page's background colour.
  static double share_of(const PngImage& png, uint32_t colour) {
    size_t hits = 0, all = 0;
    for (int y = 0; y < png.height; y += 2)
      for (int x = 0; x < png.width; x += 2, all++)
        if (png.pixel(x, y) == colour) hits++;
    return all ? static_cast<double>(hits) / static_cast<double>(all) : 0;
  }

  // The page is painted a moment after WebKit reports its title.
  void expect_page_on_screen(const std::string& name, uint32_t colour, const std::string& text) {
    std::string seen;
    EXPECT_TRUE(wait_screen_text(text, &seen, 15s)) << seen;
    PngImage png = screenshot(name);
    ASSERT_TRUE(png.valid) << png.error;
    EXPECT_GT(colour_count(png), 10u) << "a blank screen";
    EXPECT_GE(share_of(png, colour), 0.25) << "the page's colour covers too little of the screen";
    EXPECT_NE(ocr_folded(read_png_text(dir_.file(name + ".png"))).find(ocr_folded(text)), std::string::npos);
  }

  // After the last window closed: the launcher has ended, and so has every
  // program it started; the window directory and the helper installations
  // on the server are gone.
  void expect_nothing_left() {
    std::optional<int> status = wait_launcher_exit();
    ASSERT_TRUE(status) << "the launcher did not end after its window closed:\n" << launcher_errors();
    EXPECT_EQ(*status, 0) << launcher_errors();
    std::vector<Descendant> left;
    for (auto end = Clock::now() + 15s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      left = live_descendants(kProgramNames);
      if (left.empty()) break;
    }
    EXPECT_TRUE(left.empty()) << "still running:\n" << describe(left);
    EXPECT_TRUE(glob_paths(home("tmp/ivrel-vesk-window-*")).empty());
    EXPECT_TRUE(directory_entries(remote_run() + "/vaduruzor-socket-bridge").empty())
        << "a helper installation is left on the server";
  }

  std::optional<TestUser> user_;
  TempDir dir_{"ivrel-end-to-end-"};
  Subprocess namespace_;
  Subprocess web_app_;
  std::string app_log_, app_socket_;
  std::unique_ptr<SshdFixture> sshd_;
  std::string host_key_public_;
  std::string user_key_;
  std::unique_ptr<WestonFixture> weston_;
  Subprocess bus_;
  std::string bus_address_;
  Subprocess launcher_;
  std::string run_name_;
};

TEST_F(EndToEndTest, AWebAppOpensOverSshAndKeepsItsCookie) {
  save_server();
  std::string fingerprint = expected_fingerprint();
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;

  // The selector shows This PC and the saved server.
  start_launcher("first");
  std::string seen;
  ASSERT_TRUE(wait_screen_text(kServerName, &seen)) << seen << "\n" << diagnostics();
  PngImage selector = screenshot("selector");
  ASSERT_TRUE(selector.valid) << selector.error;
  EXPECT_GT(colour_count(selector), 10u) << "a blank selector";
  EXPECT_NE(ocr_folded(read_png_text(dir_.file("selector.png"))).find(ocr_folded("This PC")), std::string::npos)
      << read_png_text(dir_.file("selector.png"));
  ASSERT_TRUE(click_word(kServerName)) << diagnostics();

  // The host key is not trusted yet: the session program asks, showing the
  // fingerprint that ssh-keygen computes from the server's key.
  pid_t session = wait_session_program();
  ASSERT_NE(session, 0) << diagnostics();
  std::string dump;
  for (auto end = Clock::now() + 30s; Clock::now() < end; std::this_thread::sleep_for(200ms)) {
    probe(session, {"dump"}, &dump);
    if (dump.find("Trust and Connect") != std::string::npos && dump.find("SHA256:") != std::string::npos) break;
  }
  ASSERT_NE(dump.find("Trust and Connect"), std::string::npos) << dump << launcher_errors();
  EXPECT_TRUE(wait_title(kTrustTitle, 5s)) << ::testing::PrintToString(titles());
  size_t at = dump.find("SHA256:");
  size_t end_of_fingerprint = at;
  while (end_of_fingerprint < dump.size() &&
         (isalnum(static_cast<unsigned char>(dump[end_of_fingerprint])) || dump[end_of_fingerprint] == ':' ||
          dump[end_of_fingerprint] == '+' || dump[end_of_fingerprint] == '/'))
    end_of_fingerprint++;
  EXPECT_EQ(dump.substr(at, end_of_fingerprint - at), fingerprint);
  EXPECT_NE(dump.find("127.0.0.1:" + std::to_string(sshd_->port())), std::string::npos) << dump;
  ASSERT_EQ(probe(session, {"press", "Trust and Connect"}, nullptr), 0);

  // Connected, and no homepage on the server: the window offers the
  // companion and takes a port in the address bar.
  ASSERT_TRUE(wait_screen_text("browse apps on this server", &seen)) << seen << "\n" << diagnostics();
  ASSERT_TRUE(weston_->input({"key", "ctrl+l"}));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(weston_->input({"type", "--delay", "20", std::to_string(kAppPort)}));
  double typed = wall_seconds();
  ASSERT_TRUE(weston_->input({"key", "Return"}));
  std::optional<AppRequest> first =
      wait_request([](const AppRequest& r) { return r.listener == "tcp" && r.path == "/"; });
  ASSERT_TRUE(first) << diagnostics();
  EXPECT_EQ(first->cookie, "");
  std::printf("first opening: %.3f s from Return to the page's first byte\n", first->time - typed);

  const std::string title = std::string("Bench App — ") + kServerName + " — Ivrel Vesk";
  EXPECT_TRUE(wait_title(title)) << ::testing::PrintToString(titles());
  expect_page_on_screen("page", kPageGreen, "Hello from the bench app");

  // The page's cookie is taken: a reload sends it back.
  ASSERT_TRUE(weston_->input({"key", "ctrl+r"}));
  std::optional<AppRequest> reload = wait_request([](const AppRequest& r) { return !r.cookie.empty(); });
  ASSERT_TRUE(reload) << "the browser did not send the page's cookie back";
  std::string cookie = reload->cookie;

  // Closing the window ends the run; the trusted key and the browser state
  // are kept, nothing else.
  ASSERT_TRUE(weston_->input({"key", "ctrl+w"}));
  expect_nothing_left();
  EXPECT_NE(read_file(servers_ini()).find("host-key-fingerprint=" + fingerprint), std::string::npos)
      << read_file(servers_ini());
  EXPECT_TRUE(fs::exists(snapshot() + "/session/cookies.sqlite"))
      << ::testing::PrintToString(directory_entries(snapshot()));

  // Opened again, with a homepage on the server: no question this time, and
  // the app gets the first window's cookie.
  put_remote_file(remote_config() + "/ivrelssh/homepage", std::to_string(kAppPort) + "\n");
  size_t before = app_requests(app_log_).size();
  start_launcher("second");
  ASSERT_TRUE(wait_screen_text(kServerName, &seen)) << seen << "\n" << diagnostics();
  std::optional<double> chosen = click_word(kServerName);
  ASSERT_TRUE(chosen) << diagnostics();
  std::optional<AppRequest> again;
  for (auto end = Clock::now() + 40s; !again && Clock::now() < end; std::this_thread::sleep_for(50ms)) {
    std::vector<AppRequest> all = app_requests(app_log_);
    if (all.size() > before) again = all[before];
  }
  ASSERT_TRUE(again) << diagnostics();
  EXPECT_EQ(again->path, "/");
  EXPECT_EQ(again->cookie, cookie);
  std::printf("second opening: %.3f s from choosing the server to the page's first byte\n", again->time - *chosen);
  EXPECT_TRUE(wait_title(title)) << ::testing::PrintToString(titles());
  EXPECT_FALSE(has_title(kTrustTitle));
  expect_page_on_screen("page-again", kPageGreen, "Visit again");

  ASSERT_TRUE(weston_->input({"key", "ctrl+w"}));
  expect_nothing_left();
}

TEST_F(EndToEndTest, AnAppOnAUnixSocketOpensByItsPseudoHost) {
  // The account allows its app's socket; the homepage names it.
  put_remote_file(remote_config() + "/vaduruzor/http-unix.allow", app_socket_ + "\n");
  char* escaped = g_uri_escape_string(app_socket_.c_str(), nullptr, FALSE);
  put_remote_file(remote_config() + "/ivrelssh/homepage", std::string("http+unix://") + escaped + "/socket-page\n");
  g_free(escaped);
  save_server(expected_fingerprint());

  start_launcher("socket");
  std::string seen;
  ASSERT_TRUE(wait_screen_text(kServerName, &seen)) << seen << "\n" << diagnostics();
  std::optional<double> chosen = click_word(kServerName);
  ASSERT_TRUE(chosen) << diagnostics();
  std::optional<AppRequest> request =
      wait_request([](const AppRequest& r) { return r.listener == "unix" && r.path == "/socket-page"; });
  ASSERT_TRUE(request) << diagnostics();
  std::printf("socket app: %.3f s from choosing the server to the page's first byte\n", request->time - *chosen);
  // The app sees its own name for itself, not the tunnel's pseudo host.
  EXPECT_EQ(request->host.find(".invalid"), std::string::npos) << request->host;
  EXPECT_TRUE(wait_title(std::string("Socket App — ") + kServerName + " — Ivrel Vesk"))
      << ::testing::PrintToString(titles());
  EXPECT_FALSE(has_title(kTrustTitle));
  expect_page_on_screen("socket-page", kPageBlue, "Hello from the socket app");
  // The helper that carries the socket runs from the account's runtime
  // directory while the window is open.
  EXPECT_FALSE(glob_paths(remote_run() + "/vaduruzor-socket-bridge/*/ivrel-socket-bridge").empty());

  ASSERT_TRUE(weston_->input({"key", "ctrl+w"}));
  expect_nothing_left();
}

}  // namespace
