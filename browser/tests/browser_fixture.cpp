/*
 * Starts the browser through its launcher, talks to it over a message socket, and reads and drives
 * its window through weston. BrowserTest brings up the compositor in SetUp, start() then launches
 * a BrowserRun against it, and TearDown ends the two in reverse order. Messages from the browser
 * go through receive(), which keeps each in received_; the waiting calls loop over it with one
 * deadline. Screen checks do not use the socket: they poll weston for window titles or recognised
 * text until a match or the deadline.
 */
#include "browser/tests/browser_fixture.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <thread>

#include "foundation/ipc.h"

namespace ivrel::test {

namespace {

std::string browser_path() { return bin_dir() + "/ivrel-vesk-browser"; }
std::string launcher_path() { return build_dir() + "/tests/browser_sandbox_launcher"; }

// Searching backwards from position 0 can match only at the start of the line, so a browser line
// that merely contains one of these texts is kept.
bool is_launcher_line(const std::string& line) {
  // With no pacat on its PATH the launch runs without audio and says so.
  return line.rfind("Audio unavailable: Web audio needs", 0) == 0 || line.rfind("launcher: ", 0) == 0;
}

}  // namespace

BrowserRun::BrowserRun(WestonFixture& weston, const TestUser& user, BrowserRunOptions options) : weston_(weston) {
  for (const char* d : {"data", "cache", "transport", "bin", "tmp"}) mkdir(dir_.file(d).c_str(), 0700);
  data_dir_ = dir_.file("data");
  symlink("/usr/bin/bwrap", dir_.file("bin/bwrap").c_str());
  // The socket is named "proxy" in both layouts. What differs is the path given to the launcher
  // below: the transport directory, or the socket itself.
  std::string proxy_path = options.proxy_is_directory ? dir_.file("transport") + "/proxy" : dir_.file("proxy");
  dir_.chown_to(user.uid, user.gid);
  // The proxy runs as root; its socket is open to all, in a directory only
  // the test user may enter.
  proxy_ = std::make_unique<LoggingProxy>(LoggingProxyOptions{.socket_path = proxy_path});

  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one read gives one message. Close-on-exec keeps
  // the test's own end out of the programs it starts.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  fd_ = fds[0];
  Subprocess::Options o = weston_.client({launcher_path(), browser_path(), dir_.file("data"), dir_.file("cache"),
                                          options.proxy_is_directory ? dir_.file("transport") : proxy_path});
  // The only entry on this PATH is the directory with the bwrap link, so no other tool is found by
  // name.
  o.env_set["PATH"] = dir_.file("bin");
  o.env_set["TMPDIR"] = dir_.file("tmp");
  o.env_unset.push_back("PULSE_SERVER");
  // Applied after the defaults, so a test can replace PATH or TMPDIR too.
  for (const auto& [k, v] : options.env) o.env_set[k] = v;
  o.stdout_path = dir_.file("output");
  o.stderr_path = dir_.file("output");
  o.extra_fds = {{fds[1], IPC_CHILD_FD}};
  launcher_ = Subprocess(o);
  // The child has its own copy by now. If this one stayed open, the test would never see the
  // socket end when the browser closes its side.
  close(fds[1]);
}

BrowserRun::~BrowserRun() {
  if (fd_ >= 0) close(fd_);
  // The launcher, bubblewrap, the browser and WebKit's own sandboxed
  // processes, each by PID.
  wait_pids_gone(stop_tree(launcher_));
}

bool BrowserRun::send(unsigned type, unsigned number, const std::string& text1, const std::string& text2) {
  return fd_ >= 0 && ipc_send_message(fd_, type, number, text1.c_str(), text2.c_str());
}

// A time-out leaves the socket usable for another call. A null message sets ended_, and from then
// on calls return at once without polling.
std::optional<BrowserMessage> BrowserRun::receive(std::chrono::milliseconds timeout) {
  if (consumed_ < received_.size()) return received_[consumed_++];
  if (fd_ < 0 || ended_) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  GVariant* msg = ipc_receive_message(fd_);
  if (msg == nullptr) {
    ended_ = true;
    return std::nullopt;
  }
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(msg, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  // Copies both texts into strings before msg is released below.
  received_.push_back({type, number, text1, text2});
  g_variant_unref(msg);
  consumed_ = received_.size();
  return received_.back();
}

// The deadline is fixed at the start, so unrelated messages do not extend it. Messages that do not
// match are used up: a later wait_for will not return them, so wait in the order the browser sends
// or look in received().
std::optional<BrowserMessage> BrowserRun::wait_for(unsigned type,
                                                   const std::function<bool(const BrowserMessage&)>& match,
                                                   std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<BrowserMessage> m = receive(left);
    if (!m) return std::nullopt;
    if (m->type == type && (!match || match(*m))) return m;
  }
}

// Returns early when the socket ends, since receive() then gives nothing.
void BrowserRun::drain(std::chrono::milliseconds time) {
  auto end = std::chrono::steady_clock::now() + time;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !receive(left)) return;
  }
}

void BrowserRun::close_socket() {
  if (fd_ >= 0) close(fd_);
  // With -1 the destructor does not close the descriptor a second time, send() returns false and
  // receive() returns nothing.
  fd_ = -1;
}

std::string BrowserRun::proxy_url() const {
  return "http://" + proxy_->user() + ":" + proxy_->password() + "@127.0.0.1:18080";
}

// this_pc travels as the number of the session message. If the socket is closed, the result is 0
// without waiting.
unsigned BrowserRun::start_session(const std::string& name, const std::string& user, unsigned this_pc) {
  send(IPC_SESSION_INFO, this_pc, name, user);
  send(IPC_PROXY_URI, 0, proxy_url());
  std::optional<BrowserMessage> home = wait_for(IPC_HOME_REQUEST);
  return home ? home->number : 0;
}

// A browser killed by signal 11 makes the launcher exit normally with 139, which is returned as it
// is. The 128 added here is for a signal that killed the launcher itself.
std::optional<int> BrowserRun::exit_status(std::chrono::milliseconds timeout) {
  std::optional<int> st = launcher_.wait(timeout);
  if (!st) return std::nullopt;
  if (WIFEXITED(*st)) return WEXITSTATUS(*st);
  return 128 + WTERMSIG(*st);
}

bool BrowserRun::running() { return launcher_.running(); }

pid_t BrowserRun::browser_pid() {
  for (pid_t pid : process_tree(launcher_.pid())) {
    std::string cmdline = read_file("/proc/" + std::to_string(pid) + "/cmdline");
    // Arguments in cmdline each end with a NUL, so this matches only a process started with the
    // path and no further arguments. A wrapper that has the path among its own arguments is passed
    // over.
    if (cmdline == std::string("/app/ivrel-vesk-browser") + '\0') return pid;
  }
  return 0;
}

std::string BrowserRun::output() const { return read_file(dir_.file("output")); }

std::string BrowserRun::browser_output() const {
  std::istringstream in(output());
  std::string out;
  for (std::string line; std::getline(in, line);)
    if (!is_launcher_line(line)) out += line + "\n";
  return out;
}

// A skip returns from here at once, leaving weston_ null. GoogleTest then leaves out the test body
// but still calls TearDown, which is why that checks the pointer.
void BrowserTest::SetUp() {
  if (!running_as_root()) GTEST_SKIP() << "the browser runs as the test user: needs root";
  user_ = test_user();
  if (!user_) GTEST_SKIP() << "test user missing";
  if (access("/usr/bin/bwrap", X_OK) != 0) GTEST_SKIP() << "bwrap is not installed";
  if (access((bin_dir() + "/ivrel-vesk-browser").c_str(), X_OK) != 0) GTEST_SKIP() << "browser not built";
  weston_ = std::make_unique<WestonFixture>(WestonOptions{.width = output_width(),
                                                          .height = output_height(),
                                                          .backend = WestonBackend::kX11,
                                                          .shell = shell(),
                                                          .protocol_log = true,
                                                          .user = user_});
}

void BrowserTest::TearDown() {
  // The browser is a client of weston and BrowserRun holds a reference to it, so the run has to go
  // first.
  run_.reset();
  if (weston_) weston_->stop();
}

// Needs a SetUp that was not skipped, as it dereferences both weston_ and user_.
void BrowserTest::start(BrowserRunOptions options) { run_ = std::make_unique<BrowserRun>(*weston_, *user_, options); }

std::string BrowserTest::window_title() {
  for (const WestonToplevel& t : weston_->toplevels())
    if (t.parent.empty()) return t.title;
  return "";
}

// The title must be equal, not just contain the text. It is checked before the clock, so even a
// zero time-out gets one look.
bool BrowserTest::wait_title(const std::string& title, std::chrono::milliseconds timeout) {
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    if (window_title() == title) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

size_t BrowserTest::open_alerts() {
  size_t n = 0;
  for (const WestonToplevel& t : weston_->toplevels())
    if (!t.parent.empty()) n++;
  return n;
}

bool BrowserTest::wait_screen_text(const std::string& text, std::string* seen, std::chrono::milliseconds timeout) {
  std::string last;
  for (auto end = std::chrono::steady_clock::now() + timeout;;) {
    last = weston_->screen_text();
    // Both sides are folded: "Index 10" is searched for as "lndex lo", whichever way tesseract
    // read it.
    if (ocr_folded(last).find(ocr_folded(text)) != std::string::npos) break;
    if (std::chrono::steady_clock::now() >= end) {
      if (seen) *seen = last;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (seen) *seen = last;
  return true;
}

// On failure the returned image carries only the error text, and no copy is kept.
PngImage BrowserTest::screenshot(const std::string& name) {
  std::string path = shots_.file(name + ".png");
  std::string error;
  PngImage png;
  if (!weston_->screenshot(path, &error)) {
    png.error = error;
    return png;
  }
  png = read_png(path);
  if (const char* keep = getenv("IVREL_BROWSER_SHOTS"); keep && *keep)
    write_file(std::string(keep) + "/" + name + ".png", read_file(path), 0644);
  return png;
}

bool BrowserTest::key(const std::string& keys) { return weston_->input({"key", keys}); }

bool BrowserTest::click(int x, int y) { return weston_->click(x, y); }

// Compares one recognised word at a time, not a phrase, and retries for up to ten seconds. With
// last set, the scan runs on and the final match in weston's order wins.
std::optional<ScreenWord> BrowserTest::find_text(const std::string& text, bool last) {
  // tesseract now and then misses a word that it reads on the next try.
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
    std::optional<ScreenWord> found;
    for (const ScreenWord& w : weston_->screen_words()) {
      if (ocr_folded(w.text) != ocr_folded(text)) continue;
      found = w;
      if (!last) break;
    }
    if (found || std::chrono::steady_clock::now() >= end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

bool BrowserTest::click_text(const std::string& text, bool last) {
  std::optional<ScreenWord> found = find_text(text, last);
  return found && click(found->center_x(), found->center_y());
}

std::string ocr_folded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    c = static_cast<unsigned char>(tolower(c));
    if (c == 'i' || c == '1' || c == '|') c = 'l';
    if (c == '0') c = 'o';
    if (c == ',') c = '.';
    out += static_cast<char>(c);
  }
  return out;
}

// Samples every second pixel both ways, 500 by 370 points for a 1000 by 740 image. A colour found
// only in odd rows or columns is not counted, and an empty image gives 0.
size_t colour_count(const PngImage& png) {
  std::set<uint32_t> colours;
  for (int y = 0; y < png.height; y += 2)
    for (int x = 0; x < png.width; x += 2) colours.insert(png.pixel(x, y));
  return colours.size();
}

// The arguments are inserted as they are, so body may hold markup.
std::string html_page(const std::string& title, const std::string& body, const std::string& background) {
  return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>" + title +
         "</title><style>html,body{margin:0;height:100%;background:" + background +
         ";font:24px sans-serif}</style></head><body>" + body + "</body></html>";
}

}  // namespace ivrel::test
