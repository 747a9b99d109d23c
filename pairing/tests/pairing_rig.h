// Real peers for the pairing program's tests: the test relay over HTTPS on
// the built-in relay host inside a private network and /etc view, the
// program itself run as the test user with fd 3 held by the test, and the
// python peer as the other device.
//
//   auto view = RelayView::enter({PAIRING_RELAY_HOST_FOR_TESTS}, &why);  // before any thread
//   TestRelay relay;                        // built-in host on 443
//   ProgramRun run(&x, IPC_REQUEST_ACCESS, ""); // as ivreltest, on an Xvfb
//   auto link = run.receive();              // 200
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/private_etc.h"
#include "tests/support/ipc_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/xvfb_fixture.h"

namespace pairing_test {

using ivrel::test::Subprocess;
using ivrel::test::TempDir;

// The built-in relay's host name, as the program was built.
std::string builtin_relay_host();

// The mount and network view every relay test runs in: loopback only, the
// hosts mapped to 127.0.0.1, and the test CA trusted besides the system's.
class RelayView {
 public:
  static std::unique_ptr<RelayView> enter(const std::vector<std::string>& hosts, std::string* why);

 private:
  std::unique_ptr<ivrel::test::PrivateEtc> etc_;
};

struct RelayRequest {
  std::string method, path, authorization, content_type, accept, user_agent;
  size_t length = 0;
  int status = 0;
  double time = 0;
};

class TestRelay {
 public:
  // A relay for `host` on 127.0.0.1:port with a certificate from the CA `ca`
  // ("test" is trusted in the view; any other is not).
  explicit TestRelay(const std::string& host = builtin_relay_host(), int port = 443, const std::string& ca = "test",
                     double ttl_seconds = 600);
  ~TestRelay();
  std::string base_url() const;
  // "METHOD PATH-REGEX ACTION [ARG]", applied once to the next match.
  void add_fault(const std::string& line);
  std::vector<RelayRequest> requests() const;
  // Waits until a request matching method and path prefix was answered.
  std::optional<RelayRequest> wait_request(const std::string& method, const std::string& path_prefix,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  std::string host_;
  int port_;
  TempDir state_{"ivrel-relay-"};
  Subprocess server_;
};

using Reply = IpcPeerMessage;

// ivrel-vesk-pairing run as the test user, with a configuration directory
// of its own and the control socket's other end held here.
class ProgramRun {
 public:
  // Starts the program and sends it one request (unless send_request is
  // false). display: an Xvfb, or none for a run without a display.
  // prepare(config_dir) fills the configuration directory first; it is
  // handed to the test user afterwards.
  ProgramRun(const ivrel::test::XvfbFixture* display, uint32_t type, const std::string& text, bool send_request = true,
             const std::function<void(const std::string& config_dir)>& prepare = nullptr);
  ~ProgramRun();
  bool send(uint32_t type, uint32_t number = 0, const std::string& text1 = "", const std::string& text2 = "");
  std::optional<Reply> receive(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  void hang_up();
  // The exit status, or -1 when it did not end in time.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string servers_path() const { return config_.path() + "/ivrel-vesk/servers.ini"; }
  std::string config_dir() const { return config_.path() + ""; }
  std::string stderr_text() const;
  pid_t pid() const { return process_.pid(); }

 private:
  TempDir home_{"ivrel-pairing-home-"};
  TempDir config_{"ivrel-pairing-config-"};
  int fd_ = -1;
  Subprocess process_;
};

// The python peer as the other device (peer_device.py), its output lines
// read as they come.
class PeerDevice {
 public:
  explicit PeerDevice(const std::vector<std::string>& args);
  ~PeerDevice();
  // The next line holding key (a JSON key, e.g. "request"), or "".
  std::string wait_line(const std::string& key, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit status, or -1 on time-out.
  int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  std::string output() const;

 private:
  TempDir dir_{"ivrel-peer-"};
  Subprocess process_;
};

// The string value of "key" in a JSON line (no escapes beyond \" and \\),
// or the i-th element when the value is a list.
std::string json_field(const std::string& line, const std::string& key, int index = -1);

// The xdotool search pattern of a prompt window's title.
std::string prompt_title_pattern(const std::string& title);

// Answers the prompt window whose title starts with title: accept (Tab to
// the accept button, Return) or cancel (Return on Cancel). False when no
// such window appeared.
bool answer_prompt(const ivrel::test::XvfbFixture& x, const std::string& title, bool accept,
                   const std::string& typed = "");

}  // namespace pairing_test
