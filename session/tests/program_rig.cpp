// The session program rig: Xvfb, a session bus, the program and its socket.
#include "session/tests/program_rig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "foundation/ipc.h"

namespace ivrel::session_test {

using namespace ivrel::test;

namespace {

// Reads what a child writes on a pipe until a newline (its -displayfd or
// --print-address answer).
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  // Polls in slices of 100 ms so that the deadline is checked even while the child is silent. End
  // of file or the deadline ends the wait early; whatever arrived by then is returned without a
  // newline, so an empty result means nothing came.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[256];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  return line.substr(0, line.find('\n'));
}

// Starts argv with the pipe's write end as its fd 5, which is why the caller passes
// --print-address=5, and returns the first line the child writes there. The process lands in the
// caller's object and keeps running after the return. No line within 20 seconds is an error naming
// `what`.
std::string start_reporting(Subprocess& process, std::vector<std::string> argv, const std::string& what,
                            std::map<std::string, std::string> env = {}) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  Subprocess::Options options;
  options.argv = std::move(argv);
  options.env_set = std::move(env);
  options.extra_fds = {{fds[1], 5}};
  options.stderr_path = "/dev/null";
  process = Subprocess(options);
  // The child must hold the last write end: with this copy open, a child that dies early would not
  // give end of file, and read_line() would sit out its whole time-out.
  close(fds[1]);
  std::string line = read_line(fds[0], std::chrono::seconds(20));
  close(fds[0]);
  if (line.empty()) throw std::runtime_error(what + " did not start");
  return line;
}

std::string probe_path() { return source_dir() + "/session/tests/ui_probe.py"; }

}  // namespace

// The first call starts both servers and later calls return the same value. The processes are
// function statics, so they outlast the SessionRun objects that use them. X comes first because
// the bus needs its display name.
const Desktop& desktop() {
  static Subprocess xvfb;
  static Subprocess bus;
  static TempDir bus_dir{"ivrel-session-bus-"};
  static Desktop value = [] {
    Desktop d;
    d.display = start_xvfb(xvfb, 1024, 768);
    // Services the bus starts (the accessibility bus) get this display and
    // a runtime directory of their own, so that test programs running side
    // by side never share an accessibility bus socket.
    chmod(bus_dir.path().c_str(), 0700);
    d.bus_address = start_reporting(
        bus, {"dbus-daemon", "--session", "--nofork", "--address=unix:dir=" + bus_dir.path(), "--print-address=5"},
        "dbus-daemon", {{"DISPLAY", d.display}, {"XDG_RUNTIME_DIR", bus_dir.path()}});
    return d;
  }();
  return value;
}

// An empty key_file selects password authentication and leaves key-file= blank; a path such as /k
// gives authentication=key. Values are written unescaped, so they must not contain line feeds.
std::string servers_ini_text(const std::vector<SavedServer>& servers) {
  std::string ini;
  for (const SavedServer& server : servers) {
    ini += "[" + server.id + "]\nname=" + server.name + "\nhost=127.0.0.1\nusername=" + server.user +
           "\nport=" + std::to_string(server.port) +
           "\nauthentication=" + (server.key_file.empty() ? "password" : "key") + "\nkey-file=" + server.key_file +
           "\nhost-key-fingerprint=" + server.fingerprint + "\n\n";
  }
  return ini;
}

// Prepares the files only; start() runs the program. The directories come first because
// servers.ini is written into one of them, and the transport directory must exist before an
// attached start can put its proxy socket there.
SessionRun::SessionRun(const std::vector<SavedServer>& servers) {
  std::string dir = config_dir() + "/ivrel-vesk";
  run_command({"mkdir", "-p", dir, data_dir(), transport_dir(), home_.file("cache")});
  write_file(servers_ini(), servers_ini_text(servers));
}

// Hangs up first, so an attached program sees its browser go before it is stopped. A pid of 0 or
// less means start() was never called.
SessionRun::~SessionRun() {
  close_socket();
  if (process_.pid() > 0) process_.stop(std::chrono::seconds(10));
}

std::vector<std::pair<std::string, std::string>> SessionRun::environment() const {
  const Desktop& d = desktop();
  return {{"DISPLAY", d.display},
          {"DBUS_SESSION_BUS_ADDRESS", d.bus_address},
          {"GDK_BACKEND", "x11"},
          {"GSK_RENDERER", "cairo"},
          {"XDG_CONFIG_HOME", config_dir()},
          {"XDG_DATA_HOME", data_dir()},
          {"XDG_CACHE_HOME", home_.file("cache")},
          {"LANG", "C.UTF-8"},
          {"TMPDIR", home_.path()},
          // Only read by a build with the address sanitizer; whole stacks
          // so that the suppressions find the library frames.
          {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"},
          {"LSAN_OPTIONS", "print_suppressions=0:suppressions=" + source_dir() + "/session/tests/program_lsan.supp"}};
}

// Variables from set_env() are applied after environment() and so replace its values. An attached
// start stores its socket in fd_ over the old value, so call close_socket() before attaching a
// second time.
void SessionRun::start(const std::string& id, bool attached, const std::string& program) {
  Subprocess::Options options;
  options.argv = {program.empty() ? bin_dir() + "/ivrel-vesk-session" : program, id};
  for (const auto& [name, value] : environment()) options.env_set[name] = value;
  options.env_unset = {"NO_AT_BRIDGE", "GTK_A11Y", "WAYLAND_DISPLAY", "SSH_AUTH_SOCK"};
  for (const auto& [name, value] : extra_env_) options.env_set[name] = value;
  options.stderr_path = home_.file("stderr");
  int pair[2] = {-1, -1};
  if (attached) {
    options.argv.insert(options.argv.end(), {"--attach", transport_dir()});
    // SOCK_SEQPACKET keeps each message whole. Close-on-exec keeps the test's own end out of the
    // child, which would otherwise hold its peer open and miss the hang-up.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
    options.extra_fds = {{pair[1], IPC_CHILD_FD}};
  }
  process_ = Subprocess(options);
  if (attached) {
    // Without this close the test would keep the program's end alive, and receive() could not see
    // the end of the stream when the program exits.
    close(pair[1]);
    fd_ = pair[0];
  }
}

std::string SessionRun::stderr_text() const { return read_file(home_.file("stderr")); }

std::optional<int> SessionRun::wait_exit(std::chrono::milliseconds timeout) { return process_.wait(timeout); }

// Fails at once without a socket, that is after an unattached start or close_socket(). The texts
// pass as C strings, so a null character would cut them short.
bool SessionRun::send(uint32_t type, uint32_t number, const std::string& text1, const std::string& text2) {
  return fd_ >= 0 && ipc_send_message(fd_, type, number, text1.c_str(), text2.c_str());
}

std::optional<BrowserMessage> SessionRun::receive(std::chrono::milliseconds timeout) {
  return ipc_peer_receive(fd_, timeout);
}

// Takes exactly two messages, in this order: the session info, which must match name and user,
// then the proxy URI with number 0 and no second text. Anything else gives "", and the messages
// already read are gone.
std::string SessionRun::expect_session(const std::string& name, const std::string& user) {
  std::optional<BrowserMessage> info = receive();
  if (!info || info->type != IPC_SESSION_INFO || info->text1 != name || info->text2 != user) return "";
  std::optional<BrowserMessage> proxy = receive();
  if (!proxy || proxy->type != IPC_PROXY_URI || proxy->number != 0 || !proxy->text2.empty()) return "";
  return proxy->text1;
}

// Resetting fd_ makes a second call harmless; the destructor calls this even when the test has
// already hung up.
void SessionRun::close_socket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

// The probe gets the same display and bus as the program, or it would look at another desktop.
// Variables from set_env() are not passed on.
std::string SessionRun::ui_dump() const {
  std::string output;
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : environment()) env[name] = value;
  run_command({"/usr/bin/python3", probe_path(), std::to_string(pid()), "dump"}, &output, env);
  return output;
}

// Takes a fresh dump on each round and searches all of it, so pick a text that is not already on
// screen. The time each dump takes counts towards the time-out.
bool SessionRun::wait_ui(const std::string& what, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ui_dump().find(what) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

bool SessionRun::press(const std::string& button) const {
  std::map<std::string, std::string> env;
  for (const auto& [name, value] : environment()) env[name] = value;
  return run_command({"/usr/bin/python3", probe_path(), std::to_string(pid()), "press", button}, nullptr, env) == 0;
}

bool SessionRun::type_into(const std::string& window_name, const std::string& text, const std::string& keys) const {
  std::map<std::string, std::string> env = {{"DISPLAY", desktop().display}};
  std::string windows;
  // --sync waits for a window to appear, with timeout as its 15-second bound. If several ids are
  // printed, the first is used.
  run_command({"timeout", "15", "xdotool", "search", "--sync", "--onlyvisible", "--pid", std::to_string(pid()),
               "--name", "^" + window_name + "$"},
              &windows, env);
  std::string window = windows.substr(0, windows.find('\n'));
  if (window.empty()) return false;
  // The typing below names no window and goes to whichever has the focus, so the focus has to be
  // settled first.
  if (run_command({"xdotool", "windowfocus", "--sync", window}, nullptr, env) != 0) return false;
  if (!text.empty() && run_command({"xdotool", "type", "--delay", "15", text}, nullptr, env) != 0) return false;
  // The keys follow the text, so the default Return submits what was typed. An empty text presses
  // keys alone, and empty keys leave the text unsubmitted.
  return keys.empty() || run_command({"xdotool", "key", keys}, nullptr, env) == 0;
}

}  // namespace ivrel::session_test
