// Runs ivrel-vesk-local as the launcher does, as the unprivileged test user
// on a private X server, with the test playing the browser on its fd-3
// socket and reaching its proxy with curl and raw SOCKS clients.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/ipc_peer.h"
#include "tests/support/test_env.h"
#include "tests/support/xvfb_fixture.h"

namespace ivrel::local_test {

extern const char kThisPcId[];

using BrowserMessage = IpcPeerMessage;

// The pseudo host that names a Unix socket path ("" when it has none).
std::string socket_host(const std::string& path);

// One X server for the whole test program.
const ivrel::test::XvfbFixture& xvfb();

class LocalRun {
 public:
  // The program runs as the test user; the test skips when there is none.
  LocalRun();
  ~LocalRun();

  const ivrel::test::TestUser& user() const { return user_; }
  std::string home() const { return home_.path(); }
  std::string config_dir() const { return home_.file("config"); }
  std::string runtime_dir() const { return home_.file("run"); }
  std::string transport_dir() const { return home_.file("transport"); }
  std::string proxy_path() const { return transport_dir() + "/proxy"; }
  std::string stub_dir() const { return home_.file("stubs"); }
  std::string tmp_dir() const { return home_.file("tmp"); }
  // A file the test user owns, mode 0600 unless given.
  void write_user_file(const std::string& path, const std::string& data, mode_t mode = 0600) const;
  // A stub program in front of PATH that appends its arguments to
  // <stub_dir>/<name>.log, then runs body (shell).
  void stub(const std::string& name, const std::string& body = "exit 0") const;

  void set_env(const std::string& name, const std::string& value) { extra_env_[name] = value; }
  // The program start() runs when it is given none (default: bin_dir()'s).
  void set_program(const std::string& program) { program_ = program; }
  // A command line the program runs under (setarch, for one).
  void set_wrapper(const std::vector<std::string>& wrapper) { wrapper_ = wrapper; }
  // Starts the program (another copy when program is given) with args
  // (default: the This PC id, --attach and the transport directory).
  void start(const std::vector<std::string>& args = {}, const std::string& program = "");
  ivrel::test::Subprocess& process() { return process_; }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  std::string stderr_text() const;

  bool send(uint32_t type, uint32_t number = 0, const std::string& text1 = "", const std::string& text2 = "");
  std::optional<BrowserMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for 100 and 101 and for the proxy socket; false when they differ.
  bool expect_start();
  void close_socket();

  // curl through the proxy; the body, with curl's exit code in *code.
  std::string curl(const std::string& url, int* code, const std::vector<std::string>& extra = {}) const;

 private:
  ivrel::test::TestUser user_;
  ivrel::test::TempDir home_{"ivrel-local-run-"};
  ivrel::test::Subprocess process_;
  std::map<std::string, std::string> extra_env_;
  std::vector<std::string> wrapper_;
  std::string program_;
  int fd_ = -1;
};

}  // namespace ivrel::local_test
