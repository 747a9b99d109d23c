#include "tests/tools/ivrelssh_drive/tests/proxy_drive.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

namespace ivrel::test {

using namespace std::chrono_literals;

std::string drive_line(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {bin_dir() + "/ivrelssh-drive"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  EXPECT_EQ(run_command(argv, &out), 0) << out;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::vector<BridgeHelper> bridge_helpers(const std::string& socket) {
  std::vector<BridgeHelper> helpers;
  const std::string wanted = std::string("bridge\0--socket\0", 16) + socket + '\0';
  DIR* proc = opendir("/proc");
  if (!proc) return helpers;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = std::atoi(entry->d_name);
    if (pid <= 0) continue;
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("ivrel-socket-bridge") != std::string::npos && cmdline.find(wanted) != std::string::npos)
      helpers.push_back(BridgeHelper{pid, cmdline});
  }
  closedir(proc);
  return helpers;
}

ProxyDrive::ProxyDrive(SshdFixture& sshd, const ProxyDriveOptions& options) : options_(options) {
  const KeyFile key = key_file({KeyType::kEd25519});
  const std::string user = options_.login_user.empty() ? current_user_name() : options_.login_user;
  sshd.authorize(user, key.public_line);
  std::string allowlist;
  for (const std::string& path : options_.allowed_sockets) allowlist += path + "\n";
  chmod(dir_.path().c_str(), 0755);
  write_file(dir_.file("http-unix.allow"), allowlist, 0644);
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  Subprocess::Options o;
  o.argv = {bin_dir() + "/ivrelssh-drive",
            "--host",
            "127.0.0.1",
            "--port",
            std::to_string(sshd.port()),
            "--user",
            user,
            "--key",
            key.path,
            "--no-agent",
            "--helpers-dir",
            bin_dir() + "/helpers",
            "--allowlist",
            "user:" + dir_.file("http-unix.allow"),
            "--allowlist",
            "system:" + dir_.file("http-unix.allow"),
            options_.command,
            "--proxy-user",
            options_.user,
            "--proxy-password",
            options_.password};
  if (options_.sudo_password) {
    o.argv.insert(o.argv.end(), {"--sudo-password-env", "IVREL_DRIVE_SUDO_PASSWORD"});
    o.env_set["IVREL_DRIVE_SUDO_PASSWORD"] = *options_.sudo_password;
  }
  o.stdin_fd = in[0];
  o.stdout_path = dir_.file("out");
  o.stderr_path = dir_.file("err");
  child_ = Subprocess(o);
  close(in[0]);
  stdin_ = in[1];
  const std::string prefix = "listening 127.0.0.1:";
  for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
    std::string out = read_file(dir_.file("out"));
    if (out.rfind(prefix, 0) == 0 && out.find('\n') != std::string::npos) {
      port_ = std::stoi(out.substr(prefix.size()));
      return;
    }
    if (!child_.running()) break;
    std::this_thread::sleep_for(20ms);
  }
  ADD_FAILURE() << "the proxy did not start: " << err() << sshd.log();
}

ProxyDrive::~ProxyDrive() { stop(); }

std::string ProxyDrive::url() const {
  return "http://" + options_.user + ":" + options_.password + "@127.0.0.1:" + std::to_string(port_);
}

std::string ProxyDrive::auth_header() { return "Proxy-Authorization: Basic dTpw\r\n"; }

std::string ProxyDrive::err() const { return read_file(dir_.file("err")); }

std::string ProxyDrive::out() const { return read_file(dir_.file("out")); }

void ProxyDrive::send_line(const std::string& line) {
  std::string bytes = line + "\n";
  if (stdin_ < 0 || write(stdin_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
    ADD_FAILURE() << "could not write to the driver";
}

int ProxyDrive::stop() {
  if (status_) return *status_;
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  status_ = child_.wait(30s);
  if (!status_) {
    child_.stop();
    status_ = -1;
  }
  return *status_;
}

namespace {

// Sends `bytes` in pieces of random sizes, then ends the stream; gives up
// when the tunnel takes nothing for 30 seconds.
void send_in_pieces(int fd, const std::string& bytes) {
  const timeval patience{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::mt19937 random(5);
  for (size_t at = 0; at < bytes.size();) {
    size_t n = std::min<size_t>(bytes.size() - at, std::uniform_int_distribution<size_t>(1, 300000)(random));
    ssize_t written = send(fd, bytes.data() + at, n, MSG_NOSIGNAL);
    if (written <= 0) break;
    at += static_cast<size_t>(written);
  }
  shutdown(fd, SHUT_WR);
}

}  // namespace

int open_tunnel(const ProxyDrive& proxy, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(proxy.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string request =
      "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n" + ProxyDrive::auth_header() + "\r\n";
  std::string head;
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
  }
  if (head.rfind("HTTP/1.1 200", 0) == 0) return fd;
  ADD_FAILURE() << "no tunnel to " << target << ": " << head;
  if (fd >= 0) close(fd);
  return -1;
}

void expect_tunnels_carry_every_byte(const ProxyDrive& proxy, const std::string& echo_target,
                                     const std::string& sink_target, const ByteServer& sink) {
  const size_t size = size_t{24} << 20;
  const std::string sent = pattern_bytes(0, size);

  int fd = open_tunnel(proxy, echo_target);
  ASSERT_GE(fd, 0);
  std::thread sender([&] { send_in_pieces(fd, sent); });
  std::string received;
  received.reserve(size);
  char piece[65536];
  bool ended = false;
  for (;;) {
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, 30000) != 1) break;
    ssize_t n = recv(fd, piece, sizeof piece, 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    received.append(piece, static_cast<size_t>(n));
  }
  sender.join();
  close(fd);
  EXPECT_TRUE(ended);
  EXPECT_EQ(received.size(), size);
  EXPECT_TRUE(received == sent);

  fd = open_tunnel(proxy, sink_target);
  ASSERT_GE(fd, 0);
  send_in_pieces(fd, sent);
  EXPECT_TRUE(sink.wait_received(0, size, std::chrono::seconds(30)));
  EXPECT_TRUE(sink.received(0) == sent);
  close(fd);
}

}  // namespace ivrel::test
