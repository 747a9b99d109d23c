/*
 * Gives tests their surroundings: build paths, scratch and cached directories, local sockets,
 * child processes, and locks on state shared across the machine. Subprocess is the base for
 * running programs: run_command drains one through a pipe, the server starters hand one back once
 * it answers, and stop_tree joins the /proc walkers with Subprocess::stop so that descendants end
 * and the direct child is reaped. Waits with a time-out poll against the steady clock. Locks are
 * flocks tied to an open descriptor, so closing it lets the next holder in.
 */
#include "tests/support/test_env.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <glob.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace ivrel::test {

namespace {

// For /b/tests/env_test this gives /b/tests, to which build_dir() adds "/..". When the link cannot
// be read, the current directory stands in.
std::string self_dir() {
  std::string p = self_exe();
  if (p.empty()) return ".";
  return p.substr(0, p.rfind('/'));
}

// Returns 0 even when the removal fails, because another value would end the nftw walk and leave
// the remaining entries in place.
int remove_entry(const char* path, const struct stat*, int, struct FTW*) {
  ::remove(path);
  return 0;
}

}  // namespace

std::string build_dir() {
  if (const char* d = getenv("IVREL_BUILD_DIR"); d && *d) return d;
  return self_dir() + "/..";  // test executables live in build/tests
}

std::string source_dir() {
  if (const char* d = getenv("IVREL_SOURCE_DIR"); d && *d) return d;
  return build_dir() + "/..";
}

std::string bin_dir() { return build_dir() + "/bin"; }

std::string self_exe() {
  char buf[4096];
  // readlink adds no terminating zero, so the string is built from the returned length; a failure
  // (-1) gives an empty string.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return std::string(buf, n > 0 ? n : 0);
}

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  const char* tmp = getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string under = !base.empty() ? base : tmp && *tmp ? tmp : "/tmp";
  std::string tmpl = under + "/" + prefix + "XXXXXX";
  // mkdtemp writes the chosen name over the X's, so it needs a writable, zero-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed: " + std::string(strerror(errno)));
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// Resolves symbolic links first, then checks the real path and climbs to "/". Each level matters,
// since whoever can write to a folder can replace what lies in it. The mask 022 is the write bits
// of group and others, so a path under a world-writable /tmp fails even with the sticky bit set. A
// path that does not exist gives false.
bool root_only_path(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string dir = real;
  free(real);
  for (;;) {
    struct stat st;
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) return false;
    if (dir == "/") return true;
    size_t slash = dir.rfind('/');
    // For "/run" the slash is at 0 and substr would give an empty string, so the root is named
    // explicitly.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

std::string root_only_bin_dir(const std::vector<std::string>& programs) {
  if (root_only_path(bin_dir())) return bin_dir();
  if (getuid() != 0) return "";
  // Kept to the process's end: programs started from it may outlive a test.
  static TempDir copies("ivrel-test-bin-", "/run");
  // The copies folder is shared by all calls in the process; the mutex keeps two threads from
  // copying the same program at once.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // mkdtemp creates the folder with mode 0700, which would keep unprivileged users from running
  // the copies.
  chmod(copies.path().c_str(), 0755);
  for (const std::string& name : programs) {
    std::string copy = copies.file(name);
    // Programs copied by an earlier call stay as they are, so a later call with more names adds
    // only the new ones.
    if (access(copy.c_str(), X_OK) == 0) continue;
    if (run_command({"cp", bin_dir() + "/" + name, copy}) != 0 || chmod(copy.c_str(), 0755) != 0) return "";
  }
  return root_only_path(copies.path()) ? copies.path() : "";
}

// FTW_DEPTH visits the contents before their directory, which must be empty to be removed.
// FTW_PHYS does not follow symbolic links, so a link is deleted and its target stays.
void remove_tree(const std::string& path) { nftw(path.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS); }

void TempDir::chown_to(uid_t uid, gid_t gid) const {
  run_capture("chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " '" + path_ + "'");
}

// Binds port 0 so the kernel picks a port, reads it back and closes the socket. The port is not
// reserved after that, which is why start_on_free_port is prepared to try again.
int free_tcp_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// Each probe is a real connection on a fresh socket, closed at once, so the server under test sees
// a peer that sends nothing.
static bool try_connect(const sockaddr* addr, socklen_t len, int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = connect(fd, addr, len) == 0;
  close(fd);
  return ok;
}

// Unlike free_tcp_port, this keeps the socket open, so the port stays taken until the caller
// closes the descriptor.
int listen_loopback(int backlog, int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close may change errno, so it is saved for the message first.
    int err = errno;
    close(fd);
    throw std::runtime_error(std::string("listen on loopback failed: ") + strerror(err));
  }
  *port = ntohs(a.sin_port);
  return fd;
}

int listen_unix(const std::string& path, int backlog) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The terminating zero must fit too: on Linux sun_path has 108 bytes, so the longest path
  // accepted is 107.
  if (path.size() >= sizeof a.sun_path) {
    close(fd);
    throw std::runtime_error("socket path too long: " + path);
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  // bind fails when something already exists at path, even a socket file left by a finished
  // process; callers need a fresh path.
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0) {
    int err = errno;
    close(fd);
    throw std::runtime_error("listen on " + path + " failed: " + strerror(err));
  }
  return fd;
}

bool wait_for_tcp(int port, std::chrono::milliseconds timeout) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (try_connect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_INET)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool wait_for_unix(const std::string& path, std::chrono::milliseconds timeout) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // No amount of waiting makes such a path connectable, so this returns without using the
  // time-out.
  if (path.size() >= sizeof a.sun_path) return false;
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (try_connect(reinterpret_cast<sockaddr*>(&a), sizeof a, AF_UNIX)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

namespace {

// Makes one try and returns an empty string on failure. Xvfb writes its display number and a
// newline to descriptor 5, so "99\n" becomes ":99".
std::string start_xvfb_once(Subprocess& server, int width, int height, const std::string& log_path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Subprocess::Options o;
  o.argv = {"Xvfb", "-displayfd", "5",       "-ac", "-nolisten",
            "tcp",  "-noreset",   "-screen", "0",   std::to_string(width) + "x" + std::to_string(height) + "x24"};
  // The pipe is close-on-exec, but the duplicate made at 5 in the child is not, so only that one
  // reaches Xvfb.
  o.extra_fds = {{fds[1], 5}};
  o.stdout_path = log_path.empty() ? "/dev/null" : log_path;
  o.stderr_path = o.stdout_path;
  server = Subprocess(o);
  // With the parent's write end closed, read reports end of file as soon as Xvfb exits; otherwise
  // a failed start would last the full 20 seconds.
  close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
       std::chrono::steady_clock::now() < end;) {
    // A time-out or an interrupted poll just goes back to check the deadline.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  close(fds[0]);
  if (number.empty()) server.stop();
  return number.empty() ? std::string() : ":" + number;
}

}  // namespace

std::string start_xvfb(Subprocess& server, int width, int height, const std::string& log_path) {
  // Two servers started at the same moment can both pick the display whose
  // lock file is free, and the one that loses the socket exits at once;
  // the next try finds the next free display.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::string display = start_xvfb_once(server, width, height, log_path);
    if (!display.empty()) return display;
    // The pause grows with each try, and the PID part separates processes that failed together:
    // PID 1234 on attempt 2 waits 50 + 200 + 34 = 284 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + 100 * attempt + getpid() % 50));
  }
  throw std::runtime_error("Xvfb did not start:\n" + (log_path.empty() ? std::string() : read_file(log_path)));
}

int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof a.sun_path) {
    if (fd >= 0) close(fd);
    return -1;
  }
  memcpy(a.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> glob_paths(const std::string& pattern) {
  std::vector<std::string> out;
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(g.gl_pathv[i]);
  globfree(&g);
  return out;
}

// A missing or unreadable file gives an empty string and no error. read_stat relies on this when a
// process vanishes, and callers that must tell missing from empty check for the file first.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("open " + path + ": " + strerror(errno));
  size_t off = 0;
  // write may take only part of the data, so the loop goes on from off until everything is
  // written.
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw std::runtime_error("write " + path);
    }
    off += static_cast<size_t>(n);
  }
  // open applies the umask to mode and ignores mode for an existing file: under umask 077 a new
  // 0644 file would be 0600. fchmod sets the requested bits in both cases.
  fchmod(fd, mode);
  close(fd);
}

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Moving on by one character finds overlaps: "aa" occurs twice in "aaa". An empty what matches
  // at each position and at the end, so "ab" gives 3.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::string run_capture(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  // -1 stands for a shell that did not exit normally as well as for a failed popen.
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

Subprocess::Subprocess(const Options& o) {
  if (o.argv.empty()) throw std::invalid_argument("Subprocess: empty argv");
  // Everything the child needs is prepared before fork.
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    std::string key = kv.substr(0, kv.find('='));
    bool drop = o.env_set.count(key) > 0;
    for (const auto& u : o.env_unset) drop = drop || u == key;
    if (!drop) envs.push_back(kv);
  }
  // env_set is added after the filtering, so a name that is also in env_unset ends up set.
  for (const auto& [k, v] : o.env_set) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  // The pointers refer into envs, so they are taken only once it is complete; growing the vector
  // later could move the strings.
  for (auto& s : envs) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = o.argv;
  for (auto& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // In a group of its own the child does not get signals aimed at the test's group, such as
    // Ctrl-C at the terminal.
    if (o.new_process_group) setpgid(0, 0);
    int in = o.stdin_fd >= 0 ? o.stdin_fd : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    if (!o.stdout_path.empty()) {
      int fd = open(o.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
    } else if (o.stdout_fd >= 0) {
      dup2(o.stdout_fd, 1);
    }
    if (!o.stderr_path.empty()) {
      int fd = open(o.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 2);
    }
    // Move extra descriptors out of the way first so targets do not clash.
    std::vector<std::pair<int, int>> moved;
    // With {7, 5} and {5, 6}, a direct dup2(7, 5) would overwrite 5 before it was copied to 6. The
    // detour through 100 and up also covers equal numbers, where dup2 would do nothing and leave
    // close-on-exec set.
    for (auto [from, to] : o.extra_fds) moved.emplace_back(fcntl(from, F_DUPFD_CLOEXEC, 100), to);
    for (auto [from, to] : moved) {
      dup2(from, to);
      close(from);
    }
    if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) _exit(127);
    // Groups go before the user, because after setuid the child no longer has the right to change
    // them. chdir has already run with the parent's rights.
    if (o.gid && (setgroups(0, nullptr) != 0 || setgid(*o.gid) != 0)) _exit(127);
    if (o.uid && setuid(*o.uid) != 0) _exit(127);
    ::signal(SIGPIPE, SIG_DFL);
    // Returns only on failure. The program is looked up in the test's own PATH, not in one given
    // by env_set. _exit then leaves out the exit handlers and stdio buffers inherited from the
    // parent.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
}

Subprocess::~Subprocess() {
  if (pid_ > 0 && !reaped_) stop();
}

Subprocess::Subprocess(Subprocess&& other) noexcept : pid_(other.pid_), reaped_(other.reaped_), status_(other.status_) {
  // Without a PID the source's destructor does nothing, so exactly one object stops and reaps the
  // child.
  other.pid_ = -1;
}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    // Assigning over a live child stops it first; otherwise its PID would be lost and the process
    // would keep running.
    if (pid_ > 0 && !reaped_) stop();
    pid_ = other.pid_;
    reaped_ = other.reaped_;
    status_ = other.status_;
    other.pid_ = -1;
  }
  return *this;
}

// Not a pure query: when the child has exited, this reaps it and keeps the status for later wait()
// and stop() calls.
bool Subprocess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    status_ = st;
    return false;
  }
  return true;
}

void Subprocess::signal(int sig) {
  // Once the child is reaped the kernel may give its PID to an unrelated process, so nothing is
  // sent any more.
  if (pid_ > 0 && !reaped_) ::kill(pid_, sig);
}

// Polls because waitpid has no time-out. The deadline is checked after waitpid, so a zero time-out
// still looks once, and a child that was already reaped returns its saved status again.
std::optional<int> Subprocess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::nullopt;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = st;
      break;
    }
    if (r < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status_;
}

// Returns the raw wait status, to be read with WIFEXITED and the like; 0 when there is no child,
// -1 when it could not be reaped even after SIGKILL. SIGCONT goes first because a stopped process
// would not act on SIGTERM.
int Subprocess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return 0;
  if (reaped_) return status_;
  // Only the process we started, by its PID.
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  if (auto st = wait(grace)) return *st;
  ::kill(pid_, SIGKILL);
  if (auto st = wait(std::chrono::seconds(10))) return *st;
  return -1;
}

bool running_as_root() { return geteuid() == 0; }

std::string current_user_name() {
  passwd* pw = getpwuid(getuid());
  return pw ? pw->pw_name : "root";
}

int run_command(const std::vector<std::string>& argv, std::string* output,
                const std::map<std::string, std::string>& env_set) {
  Subprocess::Options o;
  o.argv = argv;
  o.env_set = env_set;
  return run_command(o, output);
}

int run_command(const Subprocess::Options& options, std::string* output) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Subprocess::Options o = options;
  // In the child a path wins over a descriptor, so leftover paths would divert the output from the
  // pipe.
  o.stdout_path.clear();
  o.stderr_path.clear();
  o.stdout_fd = fds[1];
  // Extra descriptors are placed after stdout, so this points stderr at the same pipe and keeps
  // both streams in the order written.
  o.extra_fds = {{fds[1], 2}};
  Subprocess p(o);
  // While the parent held a write end, the read loop below would never see end of file.
  close(fds[1]);
  std::string out;
  char buf[8192];
  // Reads to the end before waiting, since a child that fills the pipe would block and never exit.
  // The end comes when the last holder closes the pipe, so a background process that inherited it
  // prolongs the call.
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  auto st = p.wait(std::chrono::hours(1));
  if (output) *output = std::move(out);
  if (!st) return -1;
  if (WIFEXITED(*st)) return WEXITSTATUS(*st);
  // A child killed by SIGKILL (9) gives 137, as in a shell.
  if (WIFSIGNALED(*st)) return 128 + WTERMSIG(*st);
  return -1;
}

namespace {

// Field 3 (state) and field 4 (ppid) of /proc/PID/stat; the command name in
// field 2 may hold spaces and parentheses, so parse after the last ')'.
bool read_stat(pid_t pid, char* state, pid_t* ppid) {
  std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
  // For "42 (a) b) S 7" the last parenthesis leaves " S 7": state S, parent 7. A process that is
  // gone reads as an empty string and gives false.
  size_t close_paren = s.rfind(')');
  if (close_paren == std::string::npos) return false;
  char st = 0;
  int pp = 0;
  if (sscanf(s.c_str() + close_paren + 1, " %c %d", &st, &pp) != 2) return false;
  if (state) *state = st;
  if (ppid) *ppid = pp;
  return true;
}

}  // namespace

bool pid_gone(pid_t pid) {
  // kill treats 0 and negative numbers as process groups, so they must not reach it.
  if (pid <= 0) return true;
  // Only ESRCH proves absence; EPERM means the process exists under another user, and /proc then
  // decides.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
  char state = 0;
  if (!read_stat(pid, &state, nullptr)) return true;
  return state == 'Z' || state == 'X';
}

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long n = strtol(e->d_name, &end, 10);
    // Skips entries that are not PIDs: for "self" the parse stops before the end of the name.
    if (!end || *end || n <= 0) continue;
    pid_t ppid = 0;
    char state = 0;
    if (read_stat(static_cast<pid_t>(n), &state, &ppid) && ppid == pid && state != 'Z') {
      out.push_back(static_cast<pid_t>(n));
    }
  }
  closedir(d);
  return out;
}

std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> all;
  if (pid_gone(pid)) return all;
  all.push_back(pid);
  // The list grows while it is walked, so each process found is searched for children in turn and
  // parents come before children. An index is used because push_back may invalidate iterators.
  for (size_t i = 0; i < all.size(); ++i) {
    for (pid_t c : child_pids(all[i])) all.push_back(c);
  }
  return all;
}

std::vector<pid_t> signal_tree(pid_t pid, int sig) {
  std::vector<pid_t> all;
  if (pid_gone(pid)) return all;
  all.push_back(pid);
  for (size_t i = 0; i < all.size(); ++i) {
    ::kill(all[i], SIGSTOP);
    // Let the stop land before listing children, so none is forked behind us.
    for (int tries = 0; tries < 100; ++tries) {
      char state = 0;
      // A zombie never enters the stopped state and a vanished process has no state to read, so
      // both end the wait early.
      if (!read_stat(all[i], &state, nullptr) || state == 'T' || state == 't' || state == 'Z') break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (pid_t c : child_pids(all[i])) all.push_back(c);
  }
  // Goes out only when the whole tree is frozen. A caught SIGTERM stays pending in a stopped
  // process, and its handler runs after the SIGCONT below.
  for (pid_t p : all) ::kill(p, sig);
  if (sig != SIGSTOP) {
    for (pid_t p : all) ::kill(p, SIGCONT);
  }
  return all;
}

std::vector<pid_t> wait_pids_gone(const std::vector<pid_t>& pids, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<pid_t> alive;
  for (;;) {
    alive.clear();
    for (pid_t p : pids) {
      if (!pid_gone(p)) alive.push_back(p);
    }
    // The check follows a full pass, so a zero time-out still reports the current state.
    if (alive.empty() || std::chrono::steady_clock::now() >= end) return alive;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<pid_t> stop_tree(Subprocess& p, std::chrono::milliseconds grace) {
  std::vector<pid_t> tree;
  if (p.pid() <= 0) return tree;
  tree = signal_tree(p.pid(), SIGTERM);
  // signal_tree returns nothing when p has already exited, yet callers expect its PID in the
  // result.
  if (std::find(tree.begin(), tree.end(), p.pid()) == tree.end()) tree.insert(tree.begin(), p.pid());
  // Reaps p if it ends in time. The rest are not the test's own children, so they are watched
  // through /proc.
  p.wait(grace);
  for (pid_t q : wait_pids_gone(tree, grace)) {
    // p itself is left to stop(), which kills it if needed and also reaps it.
    if (q != p.pid()) ::kill(q, SIGKILL);
  }
  p.stop(grace);
  return tree;
}

int start_on_free_port(Subprocess& server, const std::function<Subprocess(int port)>& start,
                       const std::function<bool(int port)>& ready, const std::function<std::string()>& log,
                       std::chrono::milliseconds timeout) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = free_tcp_port();
    server = start(port);
    auto end = std::chrono::steady_clock::now() + timeout;
    bool retry = false;
    while (std::chrono::steady_clock::now() < end) {
      if (ready(port)) return port;
      // An exit is final unless the log says "in use"; waiting out the time-out would only delay
      // the error.
      if (!server.running()) {
        std::string text = log();
        if (text.find("in use") == std::string::npos) throw std::runtime_error("server exited at start:\n" + text);
        retry = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Without retry the loop ran out of time with the server still alive. That is not a port
    // clash, so the tree is stopped and no new port is tried.
    if (!retry) {
      stop_tree(server);
      throw std::runtime_error("server did not come up:\n" + log());
    }
  }
  throw std::runtime_error("server found no free port:\n" + log());
}

namespace {

// An open descriptor holding an exclusive flock on path (made when missing).
int lock_file(const std::string& path) {
  // O_NOFOLLOW makes open fail on a symbolic link, which matters in a shared folder such as /tmp.
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + strerror(errno));
  while (flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    close(fd);
    throw std::runtime_error("cannot lock " + path + ": " + strerror(err));
  }
  return fd;
}

}  // namespace

HomeLock::HomeLock(const std::string& user_name) : fd_(lock_file("/tmp/ivrel-test-home-" + user_name + ".lock")) {}

HomeLock::~HomeLock() {
  // Closing drops the flock. The file stays, since unlinking it could let two processes hold locks
  // on different files of the same name.
  if (fd_ >= 0) close(fd_);
}

const char kSudoBridgeRootLock[] = "ivrel-var-tmp-vaduruzor-socket-bridge";
const char kSudoLogLock[] = "ivrel-test-sudo-log";
const char kTestSudoLog[] = "/var/log/ivrel-test-sudo.log";

// Waits without a limit. Each open has its own flock, so taking the same name twice in one process
// blocks forever.
MachineLock::MachineLock(const std::string& name) : fd_(lock_file("/run/lock/" + name + ".lock")) {}

MachineLock::~MachineLock() {
  if (fd_ >= 0) close(fd_);
}

// lock_ is the first member, so the lock is taken before the file is read and released after the
// destructor body has restored it. The caller must not already hold a HomeLock for this user, or
// this would wait on itself.
HomeAuthorizedKeys::HomeAuthorizedKeys(const TestUser& user, const std::string& content)
    : lock_(user.name), user_(user), path_(user.home + "/.ssh/authorized_keys") {
  std::string dir = user.home + "/.ssh";
  // Only a directory made here gets a new owner; an existing one fails mkdir and is left alone.
  if (mkdir(dir.c_str(), 0700) == 0 && chown(dir.c_str(), user.uid, user.gid) != 0) {
    throw std::runtime_error("chown " + dir);
  }
  // saved_ stays unset when there was no file, and the destructor then deletes ours; an empty file
  // is saved as an empty string and written back.
  if (access(path_.c_str(), F_OK) == 0) saved_ = read_file(path_);
  write_file(path_, content, 0600);
  if (chown(path_.c_str(), user.uid, user.gid) != 0) throw std::runtime_error("chown " + path_);
}

HomeAuthorizedKeys::~HomeAuthorizedKeys() {
  if (saved_) {
    write_file(path_, *saved_, 0600);
    (void)!chown(path_.c_str(), user_.uid, user_.gid);
  } else {
    unlink(path_.c_str());
  }
}

std::string cached_dir(const std::string& name, const std::function<void(const std::string& dir)>& make) {
  std::string root = build_dir() + "/rig-cache";
  std::string final_path = root + "/" + name;
  struct stat st;
  // Entries appear under the final name only by rename, so an existing directory is complete and
  // needs no lock.
  if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return final_path;
  // Make every parent of the entry (names may hold '/').
  for (size_t pos = root.size(); pos != std::string::npos; pos = final_path.find('/', pos + 1)) {
    mkdir(final_path.substr(0, pos).c_str(), 0755);
  }
  // One maker at a time per entry; the others wait and then reuse its result.
  int lock_fd = open((final_path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  // If the lock file cannot be opened, work goes on without it and the rename settles who wins.
  if (lock_fd >= 0) {
    while (flock(lock_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  struct LockRelease {
    int fd;
    ~LockRelease() {
      if (fd >= 0) close(fd);
    }
  } release{lock_fd};
  // Looks again under the lock, because another maker may have finished while this one waited.
  if (stat(final_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return final_path;
  // The temporary directory sits beside the entry, since rename cannot cross file systems.
  std::string tmpl = final_path + ".tmp-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp " + tmpl + ": " + strerror(errno));
  std::string tmp = buf.data();
  try {
    make(tmp);
  } catch (...) {
    // Nothing is cached after a failure, so the next caller runs make again.
    remove_tree(tmp);
    throw;
  }
  // mkdtemp gives mode 0700; other users, such as the test users, must be able to enter the entry.
  chmod(tmp.c_str(), 0755);
  if (rename(tmp.c_str(), final_path.c_str()) != 0) {
    // Another process finished first: use its copy.
    remove_tree(tmp);
    if (stat(final_path.c_str(), &st) != 0) throw std::runtime_error("cache entry " + final_path + " missing");
  }
  return final_path;
}

std::optional<TestUser> test_user(const std::string& name) {
  passwd* pw = getpwnam(name.c_str());
  if (!pw) return std::nullopt;
  const char* pass = getenv("IVREL_TEST_PASSWORD");
  // getpwnam's result lies in static storage that a later lookup may overwrite, so the fields are
  // copied. An empty IVREL_TEST_PASSWORD counts as unset.
  return TestUser{name, pw->pw_uid, pw->pw_gid, pw->pw_dir, pass && *pass ? pass : "ivrel-test-password"};
}

}  // namespace ivrel::test
