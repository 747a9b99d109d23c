/*
 * Re-executes the test binary as a launcher process that starts the sandbox, and talks to the
 * probe inside over a socket pair. SandboxRun builds a private directory tree, hands one end of
 * the pair to the launcher as descriptor 10 and describes the launch in IVREL_LAUNCH_ variables.
 * In the new process a constructor function finds those variables before main, spawns the sandbox
 * and exits with its status, so the test runner does not start there. The test's end then carries
 * requests and replies, while SandboxUserTest decides beforehand whether the chosen user can run
 * at all.
 */
#include "foundation/tests/sandbox_fixture.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "foundation/ipc.h"
#include "foundation/sandbox.h"

namespace ivrel::test {

namespace {

constexpr int kLauncherSocketFd = 10;

// Whether GLib still notices a child's exit within the time-out.
bool child_exits_are_seen(int timeout_ms) {
  // A context of its own, made the thread default, receives the wait's callback, so the iterations
  // below are what deliver it.
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  GSubprocess* child = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, nullptr, "/bin/true", nullptr);
  bool seen = false;
  g_subprocess_wait_async(
      child, nullptr, [](GObject*, GAsyncResult*, gpointer seen) { *static_cast<bool*>(seen) = true; }, &seen);
  // The monotonic clock counts microseconds: 10000 ms becomes a deadline 10,000,000 ahead.
  for (gint64 end = g_get_monotonic_time() + timeout_ms * 1000; !seen && g_get_monotonic_time() < end;) {
    g_main_context_iteration(context, FALSE);
    g_usleep(10 * 1000);
  }
  g_main_context_pop_thread_default(context);
  // A child whose wait never ended is left as it is: the process exits next.
  if (seen) g_object_unref(child);
  return seen;
}

// Drops the browser at once, as a launcher that only watches its exit may:
// the last reference then goes on GLib's worker thread once the browser has
// ended, and the audio output is stopped there. Afterwards GLib must still
// see children exit. Exit status 0, or 4 when it does not.
int release_early(GSubprocess* browser) {
  // The number is read first because the reference dropped next may be the last one held here.
  pid_t pid = atoi(g_subprocess_get_identifier(browser));
  g_object_unref(browser);
  while (kill(pid, 0) == 0) g_usleep(10 * 1000);  // until GLib has reaped it
  // Signal 0 also succeeds on a zombie, so the loop above ends at the reap; the pause leaves the
  // worker thread time for the cleanup that follows it.
  g_usleep(200 * 1000);
  bool seen = child_exits_are_seen(10000);
  printf("after the browser was released: %s\n", seen ? "child exits seen" : "child exits no longer seen");
  fflush(stdout);
  return seen ? 0 : 4;
}

// Launcher mode: start the probe in the sandbox and wait for it.
__attribute__((constructor)) void sandbox_launcher_main() {
  const char* probe = getenv("IVREL_LAUNCH_PROBE");
  if (probe == nullptr) return;
  GError* error = nullptr;
  GSubprocess* browser = sandbox_spawn_browser(probe, getenv("IVREL_LAUNCH_DATA"), getenv("IVREL_LAUNCH_CACHE"),
                                               getenv("IVREL_LAUNCH_PROXY"), kLauncherSocketFd, &error);
  if (browser == nullptr) {
    printf("spawn failed: %s\n", error->message);
    // _exit does not flush stdio, so without this the message would never reach launcher.out.
    fflush(stdout);
    _exit(3);
  }
  if (getenv("IVREL_LAUNCH_RELEASE_EARLY") != nullptr) _exit(release_early(browser));
  g_subprocess_wait(browser, nullptr, nullptr);
  // An exit status exists only after a normal exit; an end by signal is reported as 100.
  int status = g_subprocess_get_if_exited(browser) ? g_subprocess_get_exit_status(browser) : 100;
  g_object_unref(browser);  // stops the audio output with it
  _exit(status);
}

// The bound name stays in the file system after close, which gives the launch a socket file to
// find although nobody listens on it.
void make_socket_file(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
}

}  // namespace

SandboxRun::SandboxRun(const Options& options) : dir_("ivrel-sandbox-") {
  std::string runtime = dir_.file("runtime");
  for (const char* d : {"runtime", "data", "cache", "transport", "bin", "tmp"}) mkdir(dir_.file(d).c_str(), 0700);
  make_socket_file(runtime + "/wayland-0");
  proxy_socket_ = options.proxy_is_directory ? dir_.file("transport") + "/proxy" : dir_.file("proxy");
  symlink("/usr/bin/bwrap", dir_.file("bin/bwrap").c_str());
  // Runs before the ownership change, so that files the callback creates are already in place when
  // the tree goes to the test user.
  if (options.before_launch) options.before_launch(proxy_socket_);
  if (options.user) dir_.chown_to(options.user->uid, options.user->gid);

  int fds[2];
  socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
  fd_ = fds[0];
  Subprocess::Options o;
  o.argv = {self_exe()};
  o.env_set = {
      {"IVREL_LAUNCH_PROBE", build_dir() + "/tests/ivrel_sandbox_probe"},
      {"IVREL_LAUNCH_DATA", dir_.file("data")},
      {"IVREL_LAUNCH_CACHE", dir_.file("cache")},
      {"IVREL_LAUNCH_PROXY", options.proxy_is_directory ? dir_.file("transport") : proxy_socket_},
      {"XDG_RUNTIME_DIR", runtime},
      {"WAYLAND_DISPLAY", "wayland-0"},
      {"TMPDIR", dir_.file("tmp")},
      {"HOME", dir_.path()},
  };
  if (options.without_pacat) o.env_set["PATH"] = dir_.file("bin");
  // Applied after the defaults, so a test can override any of them, PATH included.
  for (const auto& [k, v] : options.env) o.env_set[k] = v;
  o.env_unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
  if (options.user) {
    o.uid = options.user->uid;
    o.gid = options.user->gid;
  }
  o.stdout_path = dir_.file("launcher.out");
  o.stderr_path = dir_.file("launcher.err");
  o.extra_fds = {{fds[1], kLauncherSocketFd}};
  launcher_ = Subprocess(o);
  // With this copy left open, the test's end would never read end of stream after the sandbox is
  // gone.
  close(fds[1]);
}

SandboxRun::~SandboxRun() {
  // Closing first lets the probe leave its loop by itself before the launcher is stopped.
  if (fd_ >= 0) close(fd_);
  launcher_.stop();
}

void SandboxRun::close_socket() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

ProbeReply SandboxRun::request(unsigned type, const std::string& text1, int timeout_ms) {
  ProbeReply reply;
  if (!ipc_send_message(fd_, type, 0, text1.c_str(), "")) return reply;
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return reply;
  GVariant* msg = ipc_receive_message(fd_);
  if (msg == nullptr) return reply;
  guint32 t, n;
  const char *t1, *t2;
  g_variant_get(msg, IPC_MESSAGE_READ_FORMAT, &t, &n, &t1, &t2);
  // The texts are copied before the message that holds them is released. A late answer to an
  // earlier request of another type gives ok = false.
  reply = {t == type, t1, t2};
  g_variant_unref(msg);
  return reply;
}

std::string SandboxRun::launcher_output() {
  return read_file(dir_.file("launcher.out")) + read_file(dir_.file("launcher.err"));
}

bool sandbox_usable_as(const std::optional<TestUser>& user, std::string* why) {
  if (access("/usr/bin/bwrap", X_OK) != 0) {
    *why = "bwrap is not installed";
    return false;
  }
  if (!user) return true;
  if (!running_as_root()) {
    *why = "switching to the test user needs root";
    return false;
  }
  return true;
}

void SandboxUserTest::SetUp() {
  // An empty parameter leaves user_ unset, and uid() and gid() then fall back to the caller's own.
  if (GetParam()[0] != '\0') {
    user_ = test_user(GetParam());
    if (!user_) GTEST_SKIP() << "no test user " << GetParam();
  }
  std::string why;
  if (!sandbox_usable_as(user_, &why)) GTEST_SKIP() << why;
}

}  // namespace ivrel::test
