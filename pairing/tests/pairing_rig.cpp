/*
 * Runs the test relay, the pairing program and the python peer as child processes and lets a test
 * talk to them and see what they did. The network view has to be entered first, because it maps
 * the relay's host name to loopback and makes its certificate trusted. The program is driven over
 * a socket pair, while the relay and the peer report through files in temporary directories.
 * Waiting on those two means reading the file again every 50 ms until a matching line appears or
 * time runs out.
 */
#include "pairing/tests/pairing_rig.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <string_view>
#include <stdexcept>
#include <thread>

#include "foundation/ipc.h"
#include "tests/support/test_ca.h"

namespace pairing_test {

using namespace ivrel::test;

std::string builtin_relay_host() { return IVREL_PAIRING_RELAY_HOST; }

std::unique_ptr<RelayView> RelayView::enter(const std::vector<std::string>& hosts, std::string* why) {
  std::unique_ptr<RelayView> view(new RelayView());
  view->etc_ = PrivateEtc::enter({.network = true}, why);
  // Must come before the write below: without the private view, /etc/hosts would be the machine's
  // own file.
  if (!view->etc_) return nullptr;
  std::string names;
  for (const std::string& host : hosts) names += " " + host;
  write_file("/etc/hosts", "127.0.0.1 localhost" + names + "\n::1 localhost ip6-localhost\n", 0644);
  trust_test_ca("test");
  return view;
}

TestRelay::TestRelay(const std::string& host, int port, const std::string& ca, double ttl_seconds)
    : host_(host), port_(port) {
  std::string tls = test_tls_certificates(host, ca);
  Subprocess::Options options;
  options.argv = {"/usr/bin/python3",
                  source_dir() + "/pairing/tests/test_relay.py",
                  "--port",
                  std::to_string(port),
                  "--cert",
                  tls + "/host.pem",
                  "--key",
                  tls + "/host.key",
                  "--state",
                  state_.path(),
                  "--ttl",
                  std::to_string(ttl_seconds)};
  // Kept in a file so that the exception below can say why the relay failed.
  options.stderr_path = state_.file("stderr");
  server_ = Subprocess(options);
  // Returning only once the port accepts connections lets a test send requests right away. A throw
  // here skips ~TestRelay, because the object was not fully constructed; the members' own
  // destructors still run.
  if (!wait_for_tcp(port)) throw std::runtime_error("test relay did not start: " + read_file(state_.file("stderr")));
}

// The relay is stopped before the members are destroyed, so it no longer uses its state directory
// when that goes away.
TestRelay::~TestRelay() { server_.stop(); }

std::string TestRelay::base_url() const {
  return "https://" + host_ + (port_ == 443 ? "" : ":" + std::to_string(port_));
}

void TestRelay::add_fault(const std::string& line) {
  std::string path = state_.file("faults");
  // Reads the file back and writes it whole, so faults added earlier stay ahead of the new one.
  write_file(path, read_file(path) + line + "\n", 0644);
}

std::vector<RelayRequest> TestRelay::requests() const {
  std::vector<RelayRequest> out;
  std::istringstream in(read_file(state_.file("log")));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line.back() != '}') continue;  // still being written
    RelayRequest r;
    r.method = json_field(line, "method");
    r.path = json_field(line, "path");
    r.authorization = json_field(line, "authorization");
    r.content_type = json_field(line, "content_type");
    r.accept = json_field(line, "accept");
    r.user_agent = json_field(line, "user_agent");
    // Numbers arrive as text from json_field. A missing field is "", for which these conversions
    // throw, so a malformed log line ends the test instead of counting as zero.
    r.length = std::stoul(json_field(line, "length"));
    r.status = std::stoi(json_field(line, "status"));
    r.time = std::stod(json_field(line, "time"));
    out.push_back(r);
  }
  return out;
}

std::optional<RelayRequest> TestRelay::wait_request(const std::string& method, const std::string& path_prefix,
                                                    std::chrono::milliseconds timeout) const {
  // The log is searched from its beginning on each round, so a request answered before this call
  // counts, and a second call with the same arguments finds the same request again. The loop
  // checks once even with a zero time-out.
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (const RelayRequest& r : requests())
      if (r.method == method && r.path.compare(0, path_prefix.size(), path_prefix) == 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return std::nullopt;
}

ProgramRun::ProgramRun(const XvfbFixture* display, uint32_t type, const std::string& text, bool send_request,
                       const std::function<void(const std::string& config_dir)>& prepare) {
  std::optional<TestUser> user = test_user("ivreltest");
  if (!user) throw std::runtime_error("the test user ivreltest is missing");
  if (prepare) prepare(config_.path());
  // The program runs under the test user's ids, so both directories must belong to that user
  // before it starts.
  home_.chown_to(user->uid, user->gid);
  config_.chown_to(user->uid, user->gid);
  int pair[2];
  // SOCK_SEQPACKET keeps message boundaries. Close-on-exec keeps this side's end out of the child;
  // a copy held there would stop the child from noticing that the test hung up.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) throw std::runtime_error("socketpair");
  Subprocess::Options options;
  options.argv = {bin_dir() + "/ivrel-vesk-pairing"};
  options.uid = user->uid;
  options.gid = user->gid;
  options.cwd = home_.path();
  options.env_set = {{"HOME", home_.path()},
                     {"XDG_CONFIG_HOME", config_.path()},
                     {"XDG_CACHE_HOME", home_.file("cache")},
                     {"XDG_RUNTIME_DIR", home_.path()},
                     {"USER", user->name},
                     {"LANG", "C.UTF-8"}};
  // Keeps the tester's own session out of the run. Display variables come from the given Xvfb, so
  // a null display really means none.
  options.env_unset = {"DISPLAY", "WAYLAND_DISPLAY", "SSH_AUTH_SOCK", "DBUS_SESSION_BUS_ADDRESS"};
  if (display != nullptr)
    for (const auto& [name, value] : display->env()) options.env_set[name] = value;
  options.stderr_path = home_.file("stderr");
  options.extra_fds = {{pair[1], IPC_CHILD_FD}};
  process_ = Subprocess(options);
  // The child has its own copy by now. Keeping this one open would hide the end of the connection
  // from fd_ when the program exits.
  close(pair[1]);
  fd_ = pair[0];
  if (send_request) send(type, 0, text, "");
}

ProgramRun::~ProgramRun() {
  // Closing the socket first gives the program the chance to end by itself; it is stopped only if
  // it is still running after 8 seconds.
  hang_up();
  if (process_.wait(std::chrono::seconds(8)) == std::nullopt) process_.stop();
}

bool ProgramRun::send(uint32_t type, uint32_t number, const std::string& text1, const std::string& text2) {
  return fd_ >= 0 && ipc_send_message(fd_, type, number, text1.c_str(), text2.c_str());
}

std::optional<Reply> ProgramRun::receive(std::chrono::milliseconds timeout) { return ipc_peer_receive(fd_, timeout); }

void ProgramRun::hang_up() {
  if (fd_ >= 0) close(fd_);
  // Makes a second call harmless, such as the destructor's after a test hung up itself. Otherwise
  // a descriptor number reused in the meantime could be closed.
  fd_ = -1;
}

int ProgramRun::wait_exit(std::chrono::milliseconds timeout) {
  std::optional<int> status = process_.wait(timeout);
  if (!status) return -1;
  // Death by a signal is reported as shells do it: signal 9 gives 137, so it cannot be taken for
  // the time-out value -1.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string ProgramRun::stderr_text() const { return read_file(home_.file("stderr")); }

PeerDevice::PeerDevice(const std::vector<std::string>& args) {
  Subprocess::Options options;
  options.argv = {"/usr/bin/python3", source_dir() + "/pairing/tests/peer_device.py"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_path = dir_.file("out");
  options.stderr_path = dir_.file("err");
  process_ = Subprocess(options);
}

PeerDevice::~PeerDevice() {
  if (process_.wait(std::chrono::milliseconds(100)) == std::nullopt) process_.stop();
}

std::string PeerDevice::wait_line(const std::string& key, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    // Each round reads from the start of the output, so asking for the same key again returns the
    // first line that holds it.
    std::istringstream in(read_file(dir_.file("out")));
    for (std::string line; std::getline(in, line);)
      if (line.find("\"" + key + "\"") != std::string::npos) return line;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return "";
}

int PeerDevice::wait_exit(std::chrono::milliseconds timeout) {
  std::optional<int> status = process_.wait(timeout);
  if (!status) return -1;
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

std::string PeerDevice::output() const { return read_file(dir_.file("out")) + read_file(dir_.file("err")); }

std::string json_field(const std::string& line, const std::string& key, int index) {
  size_t at = line.find("\"" + key + "\": ");
  if (at == std::string::npos) return "";
  // Skips the key, its two quotes, the colon and the space. The space is required, as Python's
  // json module writes it by default.
  at += key.size() + 4;
  // Reads one value at i and leaves i just behind it, which the list walk below relies on. null
  // gives "", the same as a missing key.
  auto read_value = [&](size_t& i) {
    std::string value;
    if (line.compare(i, 4, "null") == 0) {
      i += 4;
      return value;
    }
    if (line[i] != '"') {
      while (i < line.size() && line[i] != ',' && line[i] != '}' && line[i] != ']') value += line[i++];
      return value;
    }
    for (i++; i < line.size() && line[i] != '"'; i++) {
      // Drops the backslash and takes the next character as it is, so an escaped quote does not
      // end the string.
      if (line[i] == '\\' && i + 1 < line.size()) i++;
      value += line[i];
    }
    i++;
    return value;
  };
  if (index < 0) return read_value(at);
  if (line[at] != '[') return "";
  at++;
  for (int i = 0;; i++) {
    while (at < line.size() && line[at] == ' ') at++;
    // For ["a", "b"] and index 1 this reads a, stops at the comma, steps over it and the space,
    // and reads b. An index past the end meets the closing bracket instead of a comma and gives
    // "".
    std::string value = read_value(at);
    if (i == index) return value;
    if (at >= line.size() || line[at] != ',') return "";
    at++;
  }
}

std::string prompt_title_pattern(const std::string& title) {
  // The title is matched as plain text between ^ and $, so its special characters are escaped:
  // "Allow?" becomes "^Allow\? — Ivrel Vesk$".
  std::string pattern = "^";
  for (char c : title) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + " \u2014 Ivrel Vesk$";
}

bool answer_prompt(const XvfbFixture& x, const std::string& title, bool accept, const std::string& typed) {
  unsigned long window = x.wait_window({"--name", prompt_title_pattern(title)});
  if (window == 0) return false;
  std::string id = std::to_string(window);
  x.xdotool({"windowfocus", "--sync", id});
  // Focus on the window is confirmed by --sync; the pause gives the program time to handle it
  // before keys arrive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (!typed.empty()) {
    // The focus starts on Cancel. Shift+Tab steps back to the entry, and the Tab after typing
    // returns to Cancel, so the accept step below works the same with or without typed text.
    x.xdotool({"key", "shift+Tab"});
    x.xdotool({"type", "--delay", "20", typed});
    x.xdotool({"key", "Tab"});
  }
  if (accept) x.xdotool({"key", "Tab"});
  x.xdotool({"key", "Return"});
  return true;
}

}  // namespace pairing_test
