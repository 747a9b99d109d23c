// Runs a copy of the launcher beside fake siblings (fake_sibling.cpp) with a
// home of its own, on a headless weston and real bubblewrap, and lets the
// test speak as the browser on the browser's own socket.
//
//   LauncherRun run;
//   run.save_servers({...});          // before start()
//   run.start();
//   Message list = run.receive();     // 120
//   run.send(IPC_OPEN_SERVER, 0, id);
//   run.end_browser();
//   EXPECT_EQ(run.wait_exit(), 0);
//
// As root, everything runs as the test user "ivreltest" when it exists (the
// launcher is a desktop program of an ordinary user); otherwise as the
// caller. With Options::x11 the launcher draws its dialogs on Xvfb
// (GDK_BACKEND=x11) while the sandbox still gets weston's socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/server_profile.h"
#include "tests/support/ipc_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/weston_fixture.h"
#include "tests/support/xvfb_fixture.h"

namespace ivrel::test {

using Message = IpcPeerMessage;

// The server most tests save.
inline constexpr char kRigServer[] = "3f2a9c4e-1b7d-4e8a-9c21-5d6e7f8a9b0c";

struct SavedServer {
  std::string id = kRigServer;
  std::string name = "Office";
  std::string host = "office.test";
  std::string username = "ada";
  int port = 22;
  std::string key_file = "/keys/id";
  bool password = false;
  std::string fingerprint;
};

// A profile (server_profile_free) with the server's fields.
ServerProfile* new_profile(const SavedServer& server);

class LauncherRun {
 public:
  struct Options {
    // Sibling programs put beside the launcher.
    std::vector<std::string> siblings = {"ivrel-vesk-browser", "ivrel-vesk-session", "ivrel-vesk-local",
                                         "ivrel-vesk-pairing"};
    bool x11 = false;
    bool wayland = true;                     // WAYLAND_DISPLAY for the sandbox
    bool ssh_keygen = true;                  // ssh-keygen on PATH
    std::string fake_ssh_keygen;             // a shell script used as ssh-keygen instead
    std::map<std::string, std::string> env;  // reaches the siblings too
  };

  LauncherRun();
  explicit LauncherRun(Options options);
  ~LauncherRun();
  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  // The launcher's home: XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, TMPDIR.
  std::string config_dir() const { return home_.file("config"); }
  std::string data_dir() const { return home_.file("data"); }
  std::string cache_dir() const { return home_.file("cache"); }
  std::string tmp_dir() const { return home_.file("tmp"); }
  std::string servers_ini() const { return config_dir() + "/ivrel-vesk/servers.ini"; }
  std::string snapshot(const std::string& id) const { return data_dir() + "/ivrel-vesk/servers/" + id; }
  std::string bin_dir() const { return home_.file("bin"); }

  // Writes servers.ini with the production writer.
  void save_servers(const std::vector<SavedServer>& servers);
  // Writes a file (making its directories) owned by the launcher's user.
  void put_file(const std::string& path, const std::string& contents);
  // Hands a path the test made to the launcher's user.
  void give(const std::string& path) const;

  // Starts the launcher; waits for the fake browser and takes its socket.
  // Fails the test (and returns false) when the browser never turns up.
  bool start();
  // start(), then takes the list the launcher sends first.
  bool start_selector();
  // Starts the launcher for a run that is expected to fail before the browser.
  void start_only();

  // As the browser.
  bool send(unsigned type, unsigned number = 0, const std::string& text1 = "", const std::string& text2 = "");
  bool send_raw(const std::string& bytes);
  std::optional<Message> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // A request with number 0 and an empty text2, and the next message.
  std::optional<Message> request(unsigned type, const std::string& text1 = "");
  // The fake browser exits with the status; the test's copy of the socket is closed.
  void end_browser(int status = 0);
  // Whether the fake browser process has ended (its control socket hung up).
  bool browser_ended(std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // The launcher's exit status (128 + signal when killed), nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return launcher_.pid(); }
  std::string errors() const;  // the launcher's standard error
  // ivrel-vesk-window-* directories in the launcher's TMPDIR.
  std::vector<std::string> window_dirs() const;
  const std::string& window_dir() const { return window_dir_; }
  // A sibling's log lines ("<ms> <pid> <text>"), and the pids that logged.
  std::vector<std::string> log(const std::string& sibling) const;
  std::vector<pid_t> logged_pids(const std::string& sibling) const;
  // Waits until the sibling's log has `count` lines containing text.
  bool wait_log(const std::string& sibling, const std::string& text,
                std::chrono::milliseconds timeout = std::chrono::seconds(20), size_t count = 1) const;

  const XvfbFixture* x11() const { return xvfb_.get(); }
  const std::optional<TestUser>& user() const { return user_; }

 private:
  void launch();
  void close_browser_socket();

  Options options_;
  std::optional<TestUser> user_;
  TempDir home_{"ivrel-launcher-"};
  std::unique_ptr<WestonFixture> weston_;
  std::unique_ptr<XvfbFixture> xvfb_;
  Subprocess launcher_;
  std::string window_dir_;
  int browser_fd_ = -1;
  int control_fd_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
};

// The launcher's user as the tests run it: the test user when running as root.
std::optional<TestUser> launcher_test_user();

}  // namespace ivrel::test
