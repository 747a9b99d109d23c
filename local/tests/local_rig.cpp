// The This PC program rig: Xvfb, the program as the test user, its socket.
#include "local/tests/local_rig.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "foundation/ipc.h"
#include "foundation/socket_host.h"

namespace ivrel::local_test {

using namespace ivrel::test;

const char kThisPcId[] = "00000000-0000-0000-0000-000000000001";

// An empty string means the encoder refused the path. The buffer holds the longest host plus one
// byte, and the result is built from the length the encoder reports.
std::string socket_host(const std::string& path) {
  char host[ADDRESS_SOCKET_HOST_MAX + 1];
  gsize length = 0;
  if (!address_encode_socket_host(path.data(), path.size(), host, &length)) return "";
  return std::string(host, length);
}

// The static is built on the first call and shared by every later LocalRun, so tests that never
// start the program start no X server.
const XvfbFixture& xvfb() {
  static XvfbFixture server;
  return server;
}

LocalRun::LocalRun() {
  std::optional<TestUser> user = test_user();
  if (!user || !running_as_root()) throw std::runtime_error("needs root and the test user ivreltest");
  user_ = *user;
  // Parents come before children, because mkdir makes one level only: the ivrelssh directory needs
  // config to exist. The process is root here, so ownership passes to the test user afterwards;
  // with mode 0700 the program could not enter them otherwise.
  for (const std::string& dir :
       {config_dir(), runtime_dir(), transport_dir(), stub_dir(), tmp_dir(), config_dir() + "/ivrelssh"})
    mkdir(dir.c_str(), 0700);
  home_.chown_to(user_.uid, user_.gid);
}

// Closing the socket first lets a running program see the hang-up and leave by itself before
// stop() is called. A run that was never started has no pid to stop.
LocalRun::~LocalRun() {
  close_socket();
  if (process_.pid() > 0) process_.stop(std::chrono::seconds(10));
}

void LocalRun::write_user_file(const std::string& path, const std::string& data, mode_t mode) const {
  write_file(path, data, mode);
  // Sets the exact mode whatever the umask is, also when the file existed before with another
  // mode.
  chmod(path.c_str(), mode);
  if (chown(path.c_str(), user_.uid, user_.gid) != 0) throw std::runtime_error("chown " + path);
}

// The script logs before it runs body, so even a failing stub leaves its line. "$*" joins the
// arguments with spaces: a call with --user start a.socket adds the line "--user start a.socket".
void LocalRun::stub(const std::string& name, const std::string& body) const {
  write_user_file(stub_dir() + "/" + name,
                  "#!/bin/sh\necho \"$*\" >> '" + stub_dir() + "/" + name + ".log'\n" + body + "\n", 0755);
}

// May be called again on the same object: the new process and socket replace the old ones, while
// the home directory and its files stay. The program argument wins over set_program(), which wins
// over the build's own binary.
void LocalRun::start(const std::vector<std::string>& args, const std::string& program) {
  Subprocess::Options options;
  options.argv = wrapper_;
  // The wrapper's words come first, so it is what gets executed and the program becomes its
  // argument. With no wrapper the program is argv[0].
  options.argv.push_back(!program.empty() ? program : !program_.empty() ? program_ : bin_dir() + "/ivrel-vesk-local");
  if (args.empty())
    options.argv.insert(options.argv.end(), {kThisPcId, "--attach", transport_dir()});
  else
    options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set = xvfb().env();
  const char* path = getenv("PATH");
  options.env_set.insert({{"HOME", home()},
                          {"USER", user_.name},
                          {"LOGNAME", user_.name},
                          {"XDG_CONFIG_HOME", config_dir()},
                          {"XDG_DATA_HOME", home_.file("data")},
                          {"XDG_CACHE_HOME", home_.file("cache")},
                          {"XDG_RUNTIME_DIR", runtime_dir()},
                          {"TMPDIR", tmp_dir()},
                          {"PATH", stub_dir() + ":" + (path ? path : "/usr/bin:/bin")},
                          {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.file("no-bus")},
                          {"LANG", "C.UTF-8"}});
  // Applied last and by assignment, so a value from set_env() replaces a default of the same name,
  // even HOME or PATH.
  for (const auto& [name, value] : extra_env_) options.env_set[name] = value;
  options.env_unset = {"WAYLAND_DISPLAY", "SSH_AUTH_SOCK", "BROWSER"};
  options.uid = user_.uid;
  options.gid = user_.gid;
  options.cwd = home();
  options.stderr_path = home_.file("stderr");
  int pair[2] = {-1, -1};
  // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one message. SOCK_CLOEXEC
  // keeps the test's own end out of the program it executes; a copy there would hide the hang-up
  // when the test closes its end.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  options.extra_fds = {{pair[1], IPC_CHILD_FD}};
  process_ = Subprocess(options);
  // The program now has its own copy. While this one stayed open, the test would never see end of
  // input after the program exits.
  close(pair[1]);
  close_socket();
  fd_ = pair[0];
}

std::optional<int> LocalRun::wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

std::string LocalRun::stderr_text() const { return read_file(home_.file("stderr")); }

// Returns false when no socket is open. The texts go out as C strings, so anything after an
// embedded NUL is not sent.
bool LocalRun::send(uint32_t type, uint32_t number, const std::string& text1, const std::string& text2) {
  return fd_ >= 0 && ipc_send_message(fd_, type, number, text1.c_str(), text2.c_str());
}

std::optional<BrowserMessage> LocalRun::receive(std::chrono::milliseconds timeout) {
  return ipc_peer_receive(fd_, timeout);
}

bool LocalRun::expect_start() {
  // The order is fixed: session info first, then the proxy address. Both are taken off the socket
  // before either is checked, so after a success the next receive() gets the answer to the test's
  // own first message.
  std::optional<BrowserMessage> info = receive();
  std::optional<BrowserMessage> proxy = receive();
  return info && info->type == IPC_SESSION_INFO && info->number == 1 && info->text1 == "This PC" &&
         info->text2 == user_.name && proxy && proxy->type == IPC_PROXY_URI && proxy->text1 == "socks5://127.0.0.1:1" &&
         wait_for_unix(proxy_path());
}

// Resetting fd_ makes a second call harmless, which start() and the destructor rely on.
void LocalRun::close_socket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

std::string LocalRun::curl(const std::string& url, int* code, const std::vector<std::string>& extra) const {
  // With socks5h curl passes the host name to the proxy unresolved, so pseudo hosts and names such
  // as localhost are judged by the program and not by the system resolver. The path after
  // localhost makes curl connect to a Unix socket.
  std::vector<std::string> argv = {
      "curl", "--silent", "--show-error", "--max-time", "15", "-x", "socks5h://localhost" + proxy_path()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  std::string output;
  // curl's output and errors together; the tests look for the body.
  *code = run_command(argv, &output);
  return output;
}

}  // namespace ivrel::local_test
