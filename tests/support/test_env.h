// Small pieces every test uses: temporary directories, free loopback ports,
// child processes stopped by PID, and the paths of the build.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ivrel::test {

// Absolute paths of the build tree (IVREL_BUILD_DIR, set by ctest) and the
// source tree (IVREL_SOURCE_DIR). Fall back to paths relative to the test
// executable when run by hand.
std::string build_dir();
std::string source_dir();
std::string bin_dir();  // build_dir() + "/bin"
// The running test executable, for tests that re-execute themselves.
std::string self_exe();

// A directory under $TMPDIR (or /tmp), or under base when given, removed
// with its contents on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "ivrel-test-", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Hands the directory (recursively) to another user, for tests that run as
  // the unprivileged test user.
  void chown_to(uid_t uid, gid_t gid) const;

 private:
  std::string path_;
};

// True when path and every folder above it belong to root and no group or
// other user may write to them: what a program must be before root runs it
// on a user's behalf.
bool root_only_path(const std::string& path);
// A folder with these programs of bin_dir() on a root-only path: bin_dir()
// itself when it is one (a build tree under /tmp is not), else copies in a
// folder under /run made once per test process (root only). Empty when the
// copies cannot be made.
std::string root_only_bin_dir(const std::vector<std::string>& programs);

// A TCP port on 127.0.0.1 that nothing listens on right now.
int free_tcp_port();
// A listening TCP socket on 127.0.0.1 with an ephemeral port (close-on-exec,
// blocking), its port in *port. Throws std::runtime_error on failure.
int listen_loopback(int backlog, int* port);
// The same on a Unix socket path. Throws std::runtime_error on failure.
int listen_unix(const std::string& path, int backlog);

// Waits until something accepts on 127.0.0.1:port (or the path of a Unix
// socket), up to the time-out. Returns false on time-out.
bool wait_for_tcp(int port, std::chrono::milliseconds timeout = std::chrono::seconds(10));
bool wait_for_unix(const std::string& path, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A connected, blocking, close-on-exec stream socket; -1 when the connect fails.
int connect_tcp(int port);  // to 127.0.0.1
int connect_unix(const std::string& path);

std::string read_file(const std::string& path);
// The paths a shell pattern matches now, sorted (none when nothing matches).
std::vector<std::string> glob_paths(const std::string& pattern);
// Removes a file or a directory with everything in it; no error if missing.
void remove_tree(const std::string& path);
void write_file(const std::string& path, const std::string& data, mode_t mode = 0600);

// How often `what` occurs in text (occurrences may overlap).
size_t count_of(const std::string& text, const std::string& what);

// Runs a shell command line and returns its standard output; exit status in *status.
std::string run_capture(const std::string& command, int* status = nullptr);

// A child process started by a test and stopped by the test by its PID.
class Subprocess {
 public:
  struct Options {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env_set;  // added to / overriding the environment
    std::vector<std::string> env_unset;
    std::optional<uid_t> uid;  // drop to this user (needs root)
    std::optional<gid_t> gid;
    std::string cwd;
    std::string stdout_path;                     // empty: inherit
    std::string stderr_path;                     // empty: inherit
    int stdin_fd = -1;                           // -1: /dev/null
    int stdout_fd = -1;                          // used when stdout_path is empty and >= 0
    std::vector<std::pair<int, int>> extra_fds;  // (fd in parent, fd number in child)
    bool new_process_group = true;
  };

  Subprocess() = default;
  explicit Subprocess(const Options& options);
  ~Subprocess();  // stop() if still running
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  // Sends SIGTERM, then SIGKILL after the grace period, and reaps the child.
  // Returns the wait status.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(3));
  // Waits for exit; returns the wait status, or nullopt on time-out.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Starts Xvfb with one screen of width x height on a display number it
// picks itself (-displayfd, so parallel tests never race for one), without
// access control or a TCP listener, kept alive when its last client leaves;
// its output goes to log_path (nowhere when empty). Returns ":N"; throws
// std::runtime_error when it does not start.
std::string start_xvfb(Subprocess& server, int width, int height, const std::string& log_path = "");

// The unprivileged test users made by tests/support/setup-test-host.
struct TestUser {
  std::string name;
  uid_t uid;
  gid_t gid;
  std::string home;
  std::string password;
};
// Looks up a test user ("ivreltest", "ivreltest-nopw", "ivreltest-nosudo");
// nullopt when it does not exist (tests then GTEST_SKIP).
std::optional<TestUser> test_user(const std::string& name = "ivreltest");
bool running_as_root();
// The name of the user the test runs as ("root" when it has none).
std::string current_user_name();

// Runs argv (no shell) and waits for it. *output gets stdout and stderr
// together. Returns the wait status decoded: the exit code, or 128 + signal.
int run_command(const std::vector<std::string>& argv, std::string* output = nullptr,
                const std::map<std::string, std::string>& env_set = {});

// The same with full control (user, environment, directory) of the child.
// stdout_fd, stdout_path, stderr_path and extra_fds are taken over.
int run_command(const Subprocess::Options& options, std::string* output = nullptr);

// Process helpers used by the fixtures to stop what they started and to check
// that it is gone. A PID counts as gone when it no longer exists or is a
// zombie waiting for someone else to reap it.
bool pid_gone(pid_t pid);
std::vector<pid_t> child_pids(pid_t pid);
// pid and all its descendants, parents first.
std::vector<pid_t> process_tree(pid_t pid);
// Freezes the tree under pid top-down (so no member can fork past us), then
// sends sig to every member by PID, then continues them unless sig is
// SIGSTOP. Returns the PIDs signalled.
std::vector<pid_t> signal_tree(pid_t pid, int sig);
// Waits until every PID is gone; returns those still alive at the time-out.
std::vector<pid_t> wait_pids_gone(const std::vector<pid_t>& pids,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Stops p and every process below it, each by PID: SIGTERM, then SIGKILL to
// whatever is left after the grace period; reaps p. Servers such as sshd and
// dropbear run connections in their own sessions, which outlive the
// listener, so fixtures stop whole trees. Returns every PID the tree held, to
// be checked with wait_pids_gone().
std::vector<pid_t> stop_tree(Subprocess& p, std::chrono::milliseconds grace = std::chrono::seconds(3));

// Starts a server that binds a loopback port itself. The port is chosen
// before the server binds it, so another test may take it in between: when
// the server exits and its log (read by log()) says "in use", this tries
// again with a new port. ready(port) is polled until true. Returns the port;
// throws std::runtime_error with the log when the server does not come up.
int start_on_free_port(Subprocess& server, const std::function<Subprocess(int port)>& start,
                       const std::function<bool(int port)>& ready, const std::function<std::string()>& log,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Tests that write into a test user's real home directory must not run in
// parallel with each other: register them with the ctest resource lock
// "home-<user>", e.g.
//   ivrel_add_test(NAME x_test ... PROPERTIES RESOURCE_LOCK home-ivreltest)
// The ctest lock covers one ctest run only; test runs from other build trees
// on the same machine share the home directories too, so such tests also hold
// a HomeLock while they use the home directory.
class HomeLock {
 public:
  // Waits for the user's machine-wide lock (a flock on a file in /tmp).
  explicit HomeLock(const std::string& user_name);
  ~HomeLock();
  HomeLock(const HomeLock&) = delete;
  HomeLock& operator=(const HomeLock&) = delete;

 private:
  int fd_ = -1;
};

// Tests that touch other machine-wide state hold a MachineLock of a fixed
// name while they do (a flock on /run/lock/<name>.lock), and register the
// same name as a ctest RESOURCE_LOCK, e.g.
//   MachineLock lock(kSudoBridgeRootLock);
class MachineLock {
 public:
  explicit MachineLock(const std::string& name);
  ~MachineLock();
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

 private:
  int fd_ = -1;
};
// The root-owned socket-bridge helpers under /var/tmp/vaduruzor-socket-bridge.
extern const char kSudoBridgeRootLock[];
// sudo's log of the test users, kTestSudoLog (setup-test-host enables it).
extern const char kSudoLogLock[];
extern const char kTestSudoLog[];

// Replaces a test user's real ~/.ssh/authorized_keys for the lifetime of the
// object and puts the old content back afterwards (needs root), holding the
// user's HomeLock meanwhile. Peers that read only the home directory
// (dropbear) need it.
class HomeAuthorizedKeys {
 public:
  HomeAuthorizedKeys(const TestUser& user, const std::string& content);
  ~HomeAuthorizedKeys();
  HomeAuthorizedKeys(const HomeAuthorizedKeys&) = delete;
  HomeAuthorizedKeys& operator=(const HomeAuthorizedKeys&) = delete;
  const std::string& path() const { return path_; }

 private:
  HomeLock lock_;
  TestUser user_;
  std::string path_;
  std::optional<std::string> saved_;
};

// A directory under the build tree, shared by every test of this build, that
// holds things too slow to make per test (key files, certificates). The first
// caller of a name runs make(dir) on a private temporary directory which is
// then renamed into place, so parallel test processes never see a half-made
// entry; others wait on a lock file meanwhile. Returns the final path.
std::string cached_dir(const std::string& name, const std::function<void(const std::string& dir)>& make);

}  // namespace ivrel::test
