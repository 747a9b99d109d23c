// Runs ivrel-vesk-session as the launcher does, with the test playing the
// browser on the other end of its fd-3 socket, on a private X server
// (Xvfb, GDK_BACKEND=x11) and a private session bus; reads its windows
// through the accessibility bus and types into them with xdotool.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ipc_peer.h"
#include "tests/support/test_env.h"

namespace ivrel::session_test {

using BrowserMessage = IpcPeerMessage;

struct SavedServer {
  std::string id;
  std::string name = "Rig box";
  int port = 22;
  std::string user;
  std::string key_file;  // empty: password authentication
  std::string fingerprint;
};

// The text of a servers.ini saving these servers (host 127.0.0.1).
std::string servers_ini_text(const std::vector<SavedServer>& servers);

// A private X display and session bus for the whole test program.
struct Desktop {
  std::string display;      // ":N"
  std::string bus_address;  // DBUS_SESSION_BUS_ADDRESS
};
const Desktop& desktop();

class SessionRun {
 public:
  explicit SessionRun(const std::vector<SavedServer>& servers);
  ~SessionRun();

  const ivrel::test::TempDir& home() const { return home_; }
  std::string config_dir() const { return home_.file("config"); }
  std::string data_dir() const { return home_.file("data"); }
  std::string transport_dir() const { return home_.file("transport"); }
  std::string servers_ini() const { return config_dir() + "/ivrel-vesk/servers.ini"; }
  std::vector<std::pair<std::string, std::string>> environment() const;

  // Starts the program: attached (fd 3 is the test's socket, transport
  // directory as work directory) or with the id alone. program: another
  // copy of the binary (beside fake siblings).
  void start(const std::string& id, bool attached = true, const std::string& program = "");
  // More environment for the next start().
  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  ivrel::test::Subprocess& process() { return process_; }
  pid_t pid() const { return process_.pid(); }
  std::string stderr_text() const;
  // Exit status, or nullopt while it runs after the time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));

  bool send(uint32_t type, uint32_t number = 0, const std::string& text1 = "", const std::string& text2 = "");
  // The next message, or nullopt at the time-out or end of stream.
  std::optional<BrowserMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for 100 then 101; returns the proxy URL ("" on failure).
  std::string expect_session(const std::string& name, const std::string& user);
  void close_socket();

  // Accessibility: one line per object (role, name, text); waits until a
  // line contains `what`.
  std::string ui_dump() const;
  bool wait_ui(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool press(const std::string& button) const;
  // Types into the program's focused window and presses keys (xdotool).
  bool type_into(const std::string& window_name, const std::string& text, const std::string& keys = "Return") const;

 private:
  ivrel::test::TempDir home_{"ivrel-session-run-"};
  ivrel::test::Subprocess process_;
  int fd_ = -1;
  std::map<std::string, std::string> extra_env_;
};

}  // namespace ivrel::session_test
