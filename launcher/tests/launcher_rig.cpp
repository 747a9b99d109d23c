/*
 * Builds a private home with the launcher and its fake siblings, starts the launcher there and
 * gives the test the browser's end of the conversation. Files are prepared first; launch() then
 * hands the home to the launcher's user and sets the environment. start() finds the fake browser's
 * control socket in the window directory and receives the browser socket through it. Messages
 * travel on browser_fd_, while control_fd_ tells the fake browser to exit and shows when it has
 * ended. Results are read back from the standard error file, the sibling logs and the exit status.
 */
#include "launcher/tests/launcher_rig.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include "foundation/ipc.h"
#include "foundation/server_store.h"

namespace fs = std::filesystem;

namespace ivrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 when nobody is listening yet, which start() treats as a reason to try again. The
// zeroed address and the copy of one byte less than sun_path keep the path terminated; a longer
// path would be cut short.
int connect_seqpacket(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Takes a descriptor passed with SCM_RIGHTS. The sender has to attach it to exactly one byte of
// data; a time-out of 20 seconds, a hang-up or a message without a descriptor gives -1. The caller
// owns the result, and the close-on-exec flag keeps later children from holding the socket open.
int receive_fd(int control) {
  char payload;
  iovec iov{&payload, 1};
  char buffer[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buffer;
  msg.msg_controllen = sizeof buffer;
  pollfd p{control, POLLIN, 0};
  if (poll(&p, 1, 20000) != 1 || recvmsg(control, &msg, MSG_CMSG_CLOEXEC) != 1) return -1;
  cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS) return -1;
  int fd;
  // CMSG_DATA need not be aligned for an int, hence the copy.
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

}  // namespace

std::optional<TestUser> launcher_test_user() { return running_as_root() ? test_user("ivreltest") : std::nullopt; }

LauncherRun::LauncherRun() : LauncherRun(Options{}) {}

LauncherRun::LauncherRun(Options options) : options_(std::move(options)), user_(launcher_test_user()) {
  for (const char* d : {"config", "data", "cache", "tmp", "bin", "path", "log"}) mkdir(home_.file(d).c_str(), 0700);
  // The member bin_dir() hides the function of the same name, so the source directory needs the
  // qualified name.
  fs::copy_file(ivrel::test::bin_dir() + "/ivrel-vesk", bin_dir() + "/ivrel-vesk");
  std::string first;
  for (const std::string& name : options_.siblings) {
    std::string path = bin_dir() + "/" + name;
    // The first sibling is a real copy and the others are hard links to it, so the default four
    // names share one file on disk.
    if (first.empty()) {
      fs::copy_file(build_dir() + "/tests/launcher_fake_sibling", path);
      first = path;
    } else {
      fs::create_hard_link(first, path);
    }
  }
  std::string path_dir = home_.file("path");
  symlink("/usr/bin/bwrap", (path_dir + "/bwrap").c_str());
  // A fake script wins over the ssh_keygen flag. With no script and the flag off, PATH holds no
  // ssh-keygen, since launch() sets PATH to this directory alone.
  if (!options_.fake_ssh_keygen.empty())
    write_file(path_dir + "/ssh-keygen", options_.fake_ssh_keygen, 0755);
  else if (options_.ssh_keygen)
    symlink("/usr/bin/ssh-keygen", (path_dir + "/ssh-keygen").c_str());
}

LauncherRun::~LauncherRun() {
  if (browser_fd_ >= 0) close(browser_fd_);
  if (control_fd_ >= 0) close(control_fd_);
  // Once wait_exit() has collected the status the pid may belong to another process, so the
  // launcher is not stopped again.
  if (launcher_.pid() > 0 && !exited_) launcher_.stop();
  // Fakes that ignore SIGTERM outlive a launcher that was stopped here.
  for (const char* sibling : {"ivrel-vesk-session", "ivrel-vesk-local", "ivrel-vesk-pairing"}) {
    for (pid_t pid : logged_pids(sibling)) {
      std::error_code ec;
      fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
      // A logged pid may have been reused as well. It is killed just when its executable lies in
      // this run's bin directory, which still exists because home_ is destroyed after this body.
      if (!ec && exe.parent_path() == fs::path(bin_dir())) kill(pid, SIGKILL);
    }
  }
}

ServerProfile* new_profile(const SavedServer& server) {
  ServerProfile* p = server_profile_new();
  server_profile_set_text(&p->id, server.id.c_str());
  server_profile_set_text(&p->name, server.name.c_str());
  server_profile_set_text(&p->host, server.host.c_str());
  server_profile_set_text(&p->username, server.username.c_str());
  server_profile_set_text(&p->key_file, server.key_file.c_str());
  server_profile_set_text(&p->host_key_fingerprint, server.fingerprint.c_str());
  p->port = server.port;
  p->authentication = server.password ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY;
  return p;
}

void LauncherRun::save_servers(const std::vector<SavedServer>& servers) {
  GPtrArray* profiles = server_profile_array_new();
  for (const SavedServer& s : servers) g_ptr_array_add(profiles, new_profile(s));
  GError* error = nullptr;
  // The array is released before the assertion, because ASSERT_TRUE returns from the function when
  // it fails.
  bool ok = server_store_write(servers_ini().c_str(), profiles, &error);
  g_ptr_array_unref(profiles);
  ASSERT_TRUE(ok) << error->message;
  give(config_dir());
}

void LauncherRun::put_file(const std::string& path, const std::string& contents) {
  fs::create_directories(fs::path(path).parent_path());
  write_file(path, contents);
  // Hands over the whole home, since create_directories may have made several levels owned by the
  // test process.
  give(home_.path());
}

void LauncherRun::give(const std::string& path) const {
  if (user_) run_command({"chown", "-R", std::to_string(user_->uid) + ":" + std::to_string(user_->gid), path});
}

void LauncherRun::launch() {
  // Comes after the constructor's files and before the start, so that the launcher's user can
  // enter its home and write to it.
  if (user_) home_.chown_to(user_->uid, user_->gid);
  if (options_.wayland) weston_ = std::make_unique<WestonFixture>(WestonOptions{.user = user_});
  if (options_.x11) xvfb_ = std::make_unique<XvfbFixture>();
  Subprocess::Options o;
  o.argv = {bin_dir() + "/ivrel-vesk"};
  // Later assignments win: weston's variables, then Xvfb's, then the rig's directories, and last
  // the test's own options.
  if (weston_) o.env_set = weston_->env();
  if (xvfb_)
    for (const auto& [k, v] : xvfb_->env()) o.env_set[k] = v;
  o.env_set["HOME"] = home_.path();
  o.env_set["XDG_CONFIG_HOME"] = config_dir();
  o.env_set["XDG_DATA_HOME"] = data_dir();
  o.env_set["XDG_CACHE_HOME"] = cache_dir();
  o.env_set["TMPDIR"] = tmp_dir();
  o.env_set["PATH"] = home_.file("path");
  o.env_set["IVREL_FAKE_LOG_DIR"] = home_.file("log");
  o.env_set["GSETTINGS_BACKEND"] = "memory";
  o.env_set["LANG"] = "C.UTF-8";
  for (const auto& [k, v] : options_.env) o.env_set[k] = v;
  // Keeps the session bus, the SSH agent and the displays of whoever runs the tests out of the
  // launcher's environment.
  o.env_unset = {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "PULSE_SERVER", "WAYLAND_DISPLAY"};
  if (!xvfb_) o.env_unset.push_back("DISPLAY");
  // Applies after the test's options too, so a WAYLAND_DISPLAY given there is dropped when no
  // weston runs.
  if (!weston_) o.env_set.erase("WAYLAND_DISPLAY");
  if (user_) {
    o.uid = user_->uid;
    o.gid = user_->gid;
  }
  o.cwd = home_.path();
  o.stdout_path = home_.file("launcher.out");
  o.stderr_path = home_.file("launcher.err");
  launcher_ = Subprocess(o);
}

void LauncherRun::start_only() { launch(); }

bool LauncherRun::start() {
  launch();
  for (auto end = Clock::now() + std::chrono::seconds(40); Clock::now() < end;) {
    std::vector<std::string> sockets = glob_paths(tmp_dir() + "/ivrel-vesk-window-*/cache/fake-browser.sock");
    if (!sockets.empty()) {
      // The socket file can appear before the browser listens on it. A refused connection falls
      // through to the sleep and the next round.
      control_fd_ = connect_seqpacket(sockets[0]);
      if (control_fd_ >= 0) {
        // From ivrel-vesk-window-X/cache/fake-browser.sock, two steps up give ivrel-vesk-window-X.
        window_dir_ = fs::path(sockets[0]).parent_path().parent_path().string();
        browser_fd_ = receive_fd(control_fd_);
        EXPECT_GE(browser_fd_, 0) << "the fake browser did not hand over its socket";
        return browser_fd_ >= 0;
      }
    }
    // A launcher that has already exited will start no browser, so the 40 seconds are not waited
    // out.
    if (!launcher_.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the browser never started; launcher said:\n" << errors();
  return false;
}

bool LauncherRun::start_selector() {
  if (!start()) return false;
  std::optional<Message> list = receive();
  EXPECT_TRUE(list && list->type == IPC_SERVER_LIST) << "no server list at start";
  return list && list->type == IPC_SERVER_LIST;
}

std::optional<Message> LauncherRun::request(unsigned type, const std::string& text1) {
  if (!send(type, 0, text1)) return std::nullopt;
  return receive();
}

bool LauncherRun::send(unsigned type, unsigned number, const std::string& text1, const std::string& text2) {
  return ipc_send_message(browser_fd_, type, number, text1.c_str(), text2.c_str());
}

bool LauncherRun::send_raw(const std::string& bytes) {
  // The bytes go out as one packet without passing through ipc_send_message. MSG_NOSIGNAL turns a
  // closed peer into a false result instead of a SIGPIPE that would end the test program.
  return ::send(browser_fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::optional<Message> LauncherRun::receive(std::chrono::milliseconds timeout) {
  return ipc_peer_receive(browser_fd_, timeout);
}

void LauncherRun::end_browser(int status) {
  std::string command = "exit " + std::to_string(status);
  // The control socket stays open after the command, so browser_ended() can still watch for the
  // hang-up.
  if (control_fd_ >= 0) ::send(control_fd_, command.data(), command.size(), MSG_NOSIGNAL);
  close_browser_socket();
}

void LauncherRun::close_browser_socket() {
  if (browser_fd_ >= 0) close(browser_fd_);
  browser_fd_ = -1;
}

bool LauncherRun::browser_ended(std::chrono::milliseconds timeout) {
  pollfd p{control_fd_, POLLIN, 0};
  for (auto end = Clock::now() + timeout; Clock::now() < end;) {
    if (poll(&p, 1, 100) == 1) {
      char c;
      // Zero bytes mean that the other end has closed. Data that arrives instead is read and
      // ignored, and the wait goes on.
      if (recv(control_fd_, &c, 1, MSG_DONTWAIT) == 0) return true;
    }
  }
  return false;
}

std::optional<int> LauncherRun::wait_exit(std::chrono::milliseconds timeout) {
  if (!exited_) {
    std::optional<int> status = launcher_.wait(timeout);
    if (!status) return std::nullopt;
    exited_ = true;
    // Stored so that later calls return the same value without waiting again. A launcher killed by
    // signal 9 gives 128 + 9 = 137; a time-out stores nothing and may be followed by another call.
    exit_status_ = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  return exit_status_;
}

std::string LauncherRun::errors() const { return read_file(home_.file("launcher.err")); }

std::vector<std::string> LauncherRun::window_dirs() const { return glob_paths(tmp_dir() + "/ivrel-vesk-window-*"); }

std::vector<std::string> LauncherRun::log(const std::string& sibling) const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(home_.file("log/" + sibling + ".log")));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<pid_t> LauncherRun::logged_pids(const std::string& sibling) const {
  std::vector<pid_t> pids;
  for (const std::string& line : log(sibling)) {
    std::istringstream in(line);
    long long ms;
    pid_t pid;
    // Pids keep the order in which they first logged, and tests rely on that to tell an earlier
    // program from a later one. A line such as "1200 345 eof" yields 345; lines without two
    // leading numbers are skipped.
    if (in >> ms >> pid && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  }
  return pids;
}

bool LauncherRun::wait_log(const std::string& sibling, const std::string& text, std::chrono::milliseconds timeout,
                           size_t count) const {
  for (auto end = Clock::now() + timeout; Clock::now() < end;) {
    // Counts afresh from the whole log in each round, so lines written before the call count too.
    // A line that contains the text twice counts once.
    size_t seen = 0;
    for (const std::string& line : log(sibling))
      if (line.find(text) != std::string::npos) seen++;
    if (seen >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace ivrel::test
