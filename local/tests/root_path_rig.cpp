// The root path rig: private bus and polkitd, nginx's root socket, the program.
#include "local/tests/root_path_rig.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "foundation/socket_host.h"

namespace ivrel::local_test {

using namespace ivrel::test;
using namespace std::chrono_literals;

// Builds the whole root path for the LocalRootPath tests and supplies the probes they measure it
// with. SetUp makes the private /etc, nginx with its root-only socket, the allowlist that names
// it, the polkit fixture and last the program, which the test starts itself. socks_connect asks
// the program's proxy for a connection, and helper_processes looks for helpers in /proc; TearDown
// ends the program and then requires that none is left.
const char kDeclined[] =
    "Administrator authorization was canceled, or the root socket helper could not start. Reload the page to try "
    "again.";

// Processes running the helper in fd-bridge mode for a socket, by /proc.
std::vector<pid_t> helper_processes(const std::string& socket_path) {
  std::vector<pid_t> found;
  // A command line in /proc separates its arguments with NUL bytes, so -a makes grep treat it as
  // text; -s hides processes that vanish meanwhile. The shell and grep can match themselves here,
  // but their command lines lack the socket path and drop out below.
  std::string listing = run_capture("grep -l -a -s -F -- 'fd-bridge' /proc/[0-9]*/cmdline || true");
  size_t start = 0;
  while (start < listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    std::string file = listing.substr(start, end - start);
    start = end + 1;
    if (read_file(file).find(socket_path) == std::string::npos) continue;
    // Skips the six characters of /proc/ and stops at the next slash: /proc/1234/cmdline gives
    // 1234.
    pid_t pid = std::atoi(file.c_str() + 6);
    if (!pid_gone(pid)) found.push_back(pid);
  }
  return found;
}

bool wait_no_helpers(const std::string& socket_path, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!helper_processes(socket_path).empty()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

int socks_connect(const std::string& proxy, const std::string& host, int port, std::chrono::seconds timeout,
                  int* kept) {
  int fd = connect_unix(proxy);
  if (fd < 0) return -1;
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Greeting and request go out in one write. The length 7 is given because the literal contains
  // NUL bytes; a length byte, the name and the port follow, high byte first, so port 80 is 0x00
  // 0x50.
  std::string request = std::string("\x05\x01\x00\x05\x01\x00\x03", 7) + static_cast<char>(host.size()) + host +
                        static_cast<char>(port >> 8) + static_cast<char>(port & 0xff);
  int code = -1;
  // Two bytes answer the greeting and ten the request when the bound address is IPv4, so the reply
  // code is at 2 + 1 = 3.
  unsigned char answer[12];
  size_t got = 0;
  if (write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    while (got < sizeof answer) {
      ssize_t n = read(fd, answer + got, sizeof answer - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got == sizeof answer) code = answer[3];
  }
  if (kept != nullptr && code == 0) {
    *kept = fd;
  } else {
    close(fd);
  }
  return code;
}

void LocalRootPath::SetUp() {
  if (!running_as_root() || !test_user()) GTEST_SKIP() << "needs root and the test user";
  std::string why;
  etc_ = PrivateEtc::enter({}, &why);  // before any thread
  if (!etc_) GTEST_SKIP() << why;
  web_.emplace(NginxOptions{.tls = false, .unix_socket = false, .root_only_socket = true});
  web_->write("index.html", "root app\n");
  root_socket_ = web_->root_socket_path();
  mkdir("/etc/ivrelssh", 0755);
  write_file("/etc/ivrelssh/http-unix.allow", root_socket_ + "\n", 0644);
  polkit_.emplace(test_user()->name);
  // The program asks root to run its helper only from a path no other user
  // can change.
  std::string programs = root_only_bin_dir({"ivrel-vesk-local", "ivrel-socket-bridge"});
  ASSERT_FALSE(programs.empty()) << "no root-only folder for the programs";
  run_.emplace();
  run_->set_program(programs + "/ivrel-vesk-local");
}

// Runs after a skipped SetUp too, when run_ and root_socket_ may still be empty.
void LocalRootPath::TearDown() {
  if (run_) {
    run_->close_socket();
    run_->wait_exit();
  }
  if (!root_socket_.empty()) {
    EXPECT_TRUE(wait_no_helpers(root_socket_)) << "a root helper outlived the test";
  }
}

std::string LocalRootPath::root_url() const { return "http://" + socket_host(root_socket_) + "/index.html"; }

int LocalRootPath::root_connect(std::chrono::seconds timeout, int* kept) const {
  return socks_connect(run_->proxy_path(), socket_host(root_socket_), 80, timeout, kept);
}

}  // namespace ivrel::local_test
