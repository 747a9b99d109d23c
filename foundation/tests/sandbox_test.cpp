/*
 * Checks the sandbox from both sides: from inside, by asking a probe started through SandboxRun
 * what it can see and do, and from outside, by calling the launch functions directly. The
 * SandboxTest cases run once per user and start their own sandbox, with the launcher's output
 * attached to several failure messages. The SandboxLaunchTest cases change this process's own
 * environment to provoke refusals or to substitute a bwrap script. The SandboxGpuTest cases build
 * a fake device tree under a temporary root and compare the bwrap arguments derived from it, which
 * needs root for the device nodes.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "foundation/sandbox.h"
#include "foundation/tests/relay_fixture.h"
#include "foundation/tests/sandbox_fixture.h"
#include "foundation/tests/sandbox_probe.h"
#include "tests/support/web_targets.h"

using namespace ivrel::test;

namespace {

// A set makes comparisons independent of line order, but it also merges duplicates, so a line that
// appears twice cannot be told from one that appears once.
std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// Runs as root (the CI user) and as the unprivileged test user.
class SandboxTest : public SandboxUserTest {
 protected:
  SandboxRun::Options options() {
    SandboxRun::Options o;
    o.user = user_;
    // PATH then holds just bwrap, which is also why the first test expects the audio warning in
    // the launcher's output.
    o.without_pacat = true;  // audio has its own tests
    return o;
  }
};

TEST_P(SandboxTest, InsideViewAccountNetworkSyscallsAndEnvironment) {
  SandboxRun::Options o = options();
  o.env["IVREL_VESK_SOFTWARE_RENDERING"] = "1";
  SandboxRun run(o);
  ProbeReply echo = run.request(PROBE_ECHO, "ping");
  // Stops here if the sandbox did not start; the checks below would otherwise all fail on empty
  // replies and hide the cause.
  ASSERT_TRUE(echo.ok) << run.launcher_output();
  EXPECT_EQ(echo.text1, "ping");

  // Nothing but standard I/O and the message socket is open inside (the
  // memory files bubblewrap read from are closed again).
  std::set<std::string> fds;
  // Each line is a number, a space and a target. The one with a target under /proc is the
  // descriptor the probe used to read the list, so it is left out.
  for (const std::string& line : lines(run.request(PROBE_FDS).text1))
    if (line.find(" /proc/") == std::string::npos) fds.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"}));
  ProbeReply passwd = run.request(PROBE_PASSWD);
  // Comparing the whole file shows that this one account is all there is: a line from the host's
  // own file would break the equality.
  EXPECT_EQ(passwd.text1, "browser:x:" + std::to_string(uid()) + ":" + std::to_string(gid()) +
                              ":Ivrel Vesk:/home/browser:/bin/false\n");
  EXPECT_EQ(passwd.text2, std::to_string(uid()));

  std::string netdev = run.request(PROBE_NETDEV).text1;
  std::set<std::string> interfaces;
  // The heading lines contain '|' and are skipped. In "    lo: 0" the name starts at 4 and the
  // colon is at 6, so substr(4, 2) gives "lo".
  for (const std::string& line : lines(netdev))
    if (line.find(':') != std::string::npos && line.find('|') == std::string::npos)
      interfaces.insert(line.substr(line.find_first_not_of(' '), line.find(':') - line.find_first_not_of(' ')));
  EXPECT_EQ(interfaces, std::set<std::string>{"lo"}) << netdev;

  EXPECT_EQ(run.request(PROBE_DENIED_CALLS).text1, "keyctl=EPERM\nptrace=EPERM\nbpf=EPERM\n");
  EXPECT_EQ(run.request(PROBE_X32).text1, "signal " + std::to_string(SIGSYS));

  std::set<std::string> env = lines(run.request(PROBE_ENV).text1);
  std::set<std::string> bus;
  // The bus address differs from run to run, so it is taken out and counted separately, which lets
  // the rest be compared exactly. erase returns the next element, so the loop advances only in the
  // other branch.
  for (auto it = env.begin(); it != env.end();) {
    if (it->rfind("DBUS_SESSION_BUS_ADDRESS=unix:", 0) == 0) {
      bus.insert(*it);
      it = env.erase(it);
    } else {
      ++it;
    }
  }
  EXPECT_EQ(bus.size(), 1u) << "the private session bus";
  // An exact match also catches variables that leak in from the launcher, such as its TMPDIR or
  // its own HOME.
  EXPECT_EQ(
      env, (std::set<std::string>{"HOME=/home/browser", "XDG_DATA_HOME=/home/browser/data",
                                  "XDG_CACHE_HOME=/home/browser/cache", "XDG_CONFIG_HOME=/home/browser/config",
                                  "XDG_RUNTIME_DIR=/run/ivrel-vesk", "WAYLAND_DISPLAY=wayland-0", "GDK_BACKEND=wayland",
                                  "PATH=/usr/bin:/bin", "LANG=C.UTF-8", "GTK_A11Y=none", "GSK_RENDERER=cairo",
                                  "LIBGL_ALWAYS_SOFTWARE=1", "IVREL_VESK_SOFTWARE_RENDERING=1", "PWD=/home/browser"}));
  EXPECT_NE(run.launcher_output().find("Audio unavailable: Web audio needs the private PulseAudio daemon and "
                                       "pacat playback utility.\n"),
            std::string::npos)
      << run.launcher_output();
}

TEST_P(SandboxTest, RequestReachesOutsideServerThroughTwoRelays) {
  for (bool directory : {true, false}) {
    // Locals are destroyed in reverse order, so the sandbox ends first, then the relay, its loop
    // and the server. Moving run above them would pull the relay away from a live sandbox.
    ByteServer server({.mode = ByteServer::Mode::kEchoAtEof});
    MainLoopThread loop;
    std::optional<TestRelay> relay;
    SandboxRun::Options o = options();
    o.proxy_is_directory = directory;
    // Called inside the SandboxRun constructor, so the relay already listens when the launcher
    // starts, and relay has a value by the time of the assertion below.
    o.before_launch = [&](const std::string& proxy_socket) {
      relay.emplace(loop, proxy_socket.c_str(), server.port(), nullptr);
    };
    SandboxRun run(o);
    ASSERT_NE(relay->service, nullptr);
    // The probe half-closes after its request; the server answers at the end.
    const std::string request = "GET http://example.test/ HTTP/1.1\r\n\r\n";
    ProbeReply reply = run.request(PROBE_RELAY, request);
    // The server echoes what it received, so an equal reply shows that both directions passed
    // through both relays unchanged.
    EXPECT_EQ(reply.text1, request) << (directory ? "directory" : "socket") << run.launcher_output();
    EXPECT_EQ(server.received(0), request);
  }
}

TEST_P(SandboxTest, ProbeEndsWithItsLauncher) {
  SandboxRun run(options());
  // Proves that the probe is running first. Without it, a sandbox that never started would also
  // give end of stream and the test would pass for the wrong reason.
  ASSERT_TRUE(run.request(PROBE_ECHO, "up").ok) << run.launcher_output();
  auto start = std::chrono::steady_clock::now();
  // SIGKILL cannot be caught, so the launcher gets no chance to clean up and the sandbox has to
  // end without its help.
  run.launcher().signal(SIGKILL);
  // Our end reads end-of-stream once nothing in the sandbox holds fd 3. The
  // kernel's parent-death signal ends it, with no polling anywhere: it takes
  // a few milliseconds (under 100 ms with a dozen sandboxes starting at once).
  EXPECT_TRUE(reads_eof(run.socket(), 1000));
  // The time is printed for information; the limit that counts is the 1000 ms passed to reads_eof.
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  printf("probe gone %.0f ms after its launcher was killed\n", ms);
}

IVREL_SANDBOX_USERS(SandboxTest);

TEST(SandboxLaunchTest, RefusesWithoutWaylandOrBubblewrap) {
  TempDir dir;
  struct Row {
    const char* what;
    const char* display;  // nullptr: unset
    bool bwrap_in_path;
  };
  // Each row breaks one requirement and keeps the others. For the missing bwrap, PATH points at
  // the empty temporary directory.
  const Row rows[] = {
      {"no WAYLAND_DISPLAY", nullptr, true}, {"empty WAYLAND_DISPLAY", "", true}, {"no bwrap", "wayland-0", false}};
  const char* old_path = g_getenv("PATH");
  // Copied, because the string from g_getenv may become invalid once the variable is set again.
  std::string saved_path = old_path ? old_path : "";
  for (const Row& row : rows) {
    g_setenv("XDG_RUNTIME_DIR", dir.path().c_str(), TRUE);
    if (row.display)
      g_setenv("WAYLAND_DISPLAY", row.display, TRUE);
    else
      g_unsetenv("WAYLAND_DISPLAY");
    g_setenv("PATH", row.bwrap_in_path ? saved_path.c_str() : dir.path().c_str(), TRUE);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    GError* error = nullptr;
    // fds[1] is handed over for good, even when the launch is refused; the end-of-stream check
    // below fails if a copy of it stays open.
    GSubprocess* p =
        sandbox_spawn_browser("/bin/true", dir.path().c_str(), dir.path().c_str(), dir.path().c_str(), fds[1], &error);
    EXPECT_EQ(p, nullptr) << row.what;
    // g_error_matches is false for a null error, so a refusal without an error fails here, and the
    // message is compared only when there is one.
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED)) << row.what;
    if (error != nullptr) {
      EXPECT_STREQ(error->message,
                   "A Wayland desktop and bubblewrap are required for isolated browser windows. "
                   "The app will not open an unsandboxed session.");
    }
    g_clear_error(&error);
    EXPECT_TRUE(reads_eof(fds[0], 1000)) << row.what << ": the socket must be closed";
    close(fds[0]);
  }
  g_setenv("PATH", saved_path.c_str(), TRUE);
}

// bubblewrap reads the seccomp program, the account line and the bus
// configuration from their descriptors' current offsets: each memory file
// must arrive rewound, and sealed so nothing can change it on the way. A
// stand-in bwrap reports what it was handed over the message socket.
TEST(SandboxLaunchTest, MemoryFilesArriveSealedAndRewound) {
  TempDir dir;
  // The interpreter is named by its full path, so the script starts although PATH holds nothing
  // but this directory. Asking lseek for the current offset does not move it.
  write_file(dir.file("bwrap"),
             "#!/usr/bin/python3\n"
             "import fcntl, os, socket\n"
             "report = []\n"
             "for fd in (4, 5, 6):\n"
             "    report.append('%d %d %d %d' % (fd, fcntl.fcntl(fd, fcntl.F_GET_SEALS),\n"
             "                  os.lseek(fd, 0, os.SEEK_CUR), os.fstat(fd).st_size))\n"
             "socket.socket(fileno=3).send('\\n'.join(report).encode())\n",
             0755);
  const std::pair<const char*, std::string> env[] = {{"PATH", dir.path()},  // no pacat either: no audio
                                                     {"XDG_RUNTIME_DIR", dir.path()},
                                                     {"WAYLAND_DISPLAY", "wayland-0"}};
  // An optional keeps "unset" apart from "set but empty", so the restore below can return each
  // variable to its exact state.
  std::vector<std::optional<std::string>> saved;
  for (const auto& [name, value] : env) {
    const char* old = g_getenv(name);
    saved.push_back(old ? std::optional<std::string>(old) : std::nullopt);
    g_setenv(name, value.c_str(), TRUE);
  }
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  GError* error = nullptr;
  GSubprocess* bwrap =
      sandbox_spawn_browser("/bin/true", dir.path().c_str(), dir.path().c_str(), dir.path().c_str(), fds[1], &error);
  // Restored before the assertion below, because a failing ASSERT returns from the test at once
  // and would leave the changed PATH to later tests.
  for (size_t i = 0; i < saved.size(); i++) {
    if (saved[i])
      g_setenv(env[i].first, saved[i]->c_str(), TRUE);
    else
      g_unsetenv(env[i].first);
  }
  ASSERT_NE(bwrap, nullptr) << error->message;
  pollfd p{fds[0], POLLIN, 0};
  char report[512] = {};
  // SOCK_SEQPACKET delivers the whole report in a single recv. One byte of the zeroed buffer is
  // held back, so the text stays terminated; a time-out gives -1.
  ssize_t n = poll(&p, 1, 20000) == 1 ? recv(fds[0], report, sizeof report - 1, 0) : -1;
  EXPECT_TRUE(g_subprocess_wait_check(bwrap, nullptr, nullptr));
  g_object_unref(bwrap);
  close(fds[0]);
  ASSERT_GT(n, 0) << "no report from the stand-in bwrap";

  // F_SEAL_SEAL locks the set of seals itself, while the other three fix the size and the
  // contents.
  const int sealed = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
  gsize filter_length = 0;
  sandbox_seccomp_filter(&filter_length);
  std::string account = "browser:x:" + std::to_string(getuid()) + ":" + std::to_string(getgid()) +
                        ":Ivrel Vesk:/home/browser:/bin/false\n";
  std::istringstream in(report);
  for (int fd : {4, 5, 6}) {
    SCOPED_TRACE(fd);
    int got_fd = -1, seals = -1;
    long offset = -1, size = -1;
    // Reads one report line per descriptor, in the order the script wrote them. For the filter it
    // is "4 15 0 280": the four seals 1, 2, 4 and 8 add up to 15, the offset is 0 and the size is
    // 280.
    ASSERT_TRUE(in >> got_fd >> seals >> offset >> size) << report;
    EXPECT_EQ(got_fd, fd);
    EXPECT_EQ(seals, sealed);
    EXPECT_EQ(offset, 0);
    if (fd == 4) {
      EXPECT_EQ(size, long(filter_length)) << "the whole seccomp program";
    } else if (fd == 5) {
      EXPECT_EQ(size, long(account.size()));
    } else {
      // The bus configuration's text is not known here, so the check is just that it is not empty.
      EXPECT_GT(size, 0);
    }
  }
}

TEST(SandboxLaunchTest, SeccompProgramShape) {
  gsize length = 0;
  const void* filter = sandbox_seccomp_filter(&length);
  // A seccomp filter instruction takes 8 bytes, so this is a program of 35 instructions; adding or
  // removing a rule changes the number.
  EXPECT_EQ(length, 280u);
  ASSERT_NE(filter, nullptr);
}

// A fake /dev/dri and /sys tree: one GPU with card0 and renderD128, and a
// second render node on the same device.
class GpuTree {
 public:
  // Directories come first, since neither symlink nor mknod creates missing parents.
  GpuTree() {
    root_ = dir_.path();
    const std::string dev = "/sys/devices/pci0000:00/0000:00:02.0";
    mk(dev + "/drm/card0");
    mk(dev + "/drm/renderD128");
    mk(dev + "/drm/renderD129");
    mk("/sys/class/drm");
    mk("/dev/dri");
    for (const char* n : {"card0", "renderD128", "renderD129"}) {
      std::string name = n;
      // Relative targets keep the links inside the fake root: from /sys/class/drm, "../../devices"
      // leads to that tree's /sys/devices. An absolute target would leave it for the host's /sys.
      link("../../devices/pci0000:00/0000:00:02.0/drm/" + name, "/sys/class/drm/" + name);
      // Three steps up from drm/card0 reach pci0000:00, and the last part leads back down to the
      // GPU, so the three nodes share one device.
      link("../../../0000:00:02.0", dev + "/drm/" + name + "/device");
    }
    node("card0", 0);
    node("renderD128", 128);
    node("renderD129", 129);
  }
  const std::string& root() const { return root_; }
  std::string dev(const char* name) const { return root_ + "/dev/dri/" + name; }

 private:
  void mk(const std::string& p) { g_mkdir_with_parents((root_ + p).c_str(), 0755); }
  void link(const std::string& target, const std::string& at) { symlink(target.c_str(), (root_ + at).c_str()); }
  void node(const char* name, int minor_no) {
    // 226 is the major number of Linux DRM devices. A failing ASSERT in this helper returns from
    // the helper alone; the constructor carries on.
    ASSERT_EQ(mknod(dev(name).c_str(), S_IFCHR | 0660, makedev(226, minor_no)), 0) << strerror(errno);
  }
  TempDir dir_;
  std::string root_;
};

std::vector<std::string> gpu_args(const std::string& root, bool* any) {
  GPtrArray* args = g_ptr_array_new_with_free_func(g_free);
  *any = sandbox_add_gpu_binds_at(args, root.c_str());
  // The strings belong to the array and are freed with it, so they are copied out before the
  // unref.
  std::vector<std::string> out;
  for (guint i = 0; i < args->len; i++) out.emplace_back(static_cast<char*>(g_ptr_array_index(args, i)));
  g_ptr_array_unref(args);
  return out;
}

TEST(SandboxGpuTest, FakeTreeArguments) {
  if (!running_as_root()) GTEST_SKIP() << "making device nodes needs root";
  GpuTree tree;
  const std::string dev = "/sys/devices/pci0000:00/0000:00:02.0";
  // A value inherited from the caller's environment would switch the binds off and make the list
  // empty.
  g_unsetenv("IVREL_VESK_SOFTWARE_RENDERING");
  bool any = false;
  std::vector<std::string> args = gpu_args(tree.root(), &any);
  EXPECT_TRUE(any);
  // The shared device directory is bound once, for 3 arguments, and each of the three nodes adds
  // 9, which makes 30. The card node is bound read-only and the render nodes with --dev-bind. The
  // paths carry no trace of the temporary root, because they are written as the sandbox will see
  // them.
  const std::vector<std::string> expected = {
      "--ro-bind",
      dev,
      dev,
      "--symlink",
      dev + "/drm/card0",
      "/sys/class/drm/card0",
      "--symlink",
      dev + "/drm/card0",
      "/sys/dev/char/226:0",
      "--ro-bind",
      "/dev/dri/card0",
      "/dev/dri/card0",
      "--symlink",
      dev + "/drm/renderD128",
      "/sys/class/drm/renderD128",
      "--symlink",
      dev + "/drm/renderD128",
      "/sys/dev/char/226:128",
      "--dev-bind",
      "/dev/dri/renderD128",
      "/dev/dri/renderD128",
      "--symlink",
      dev + "/drm/renderD129",
      "/sys/class/drm/renderD129",
      "--symlink",
      dev + "/drm/renderD129",
      "/sys/dev/char/226:129",
      "--dev-bind",
      "/dev/dri/renderD129",
      "/dev/dri/renderD129",
  };
  EXPECT_EQ(args, expected);

  g_setenv("IVREL_VESK_SOFTWARE_RENDERING", "1", TRUE);
  EXPECT_TRUE(gpu_args(tree.root(), &any).empty());
  EXPECT_FALSE(any);
  g_unsetenv("IVREL_VESK_SOFTWARE_RENDERING");

  // A node with the wrong major number, and nothing at all, bind nothing.
  unlink(tree.dev("renderD129").c_str());
  ASSERT_EQ(mknod(tree.dev("renderD129").c_str(), S_IFCHR | 0660, makedev(1, 3)), 0);
  // The replaced node loses its 9 arguments, which leaves 21; the device directory stays bound for
  // the other two.
  EXPECT_EQ(gpu_args(tree.root(), &any).size(), expected.size() - 9);
  TempDir empty;
  EXPECT_TRUE(gpu_args(empty.path(), &any).empty());
  EXPECT_FALSE(any);
}

TEST(SandboxGpuTest, RenderNodeTheUserCannotOpenIsSkipped) {
  if (!running_as_root()) GTEST_SKIP() << "making device nodes needs root";
  auto user = test_user("ivreltest");
  if (!user) GTEST_SKIP() << "no test user";
  GpuTree tree;
  // The test user has to pass through the root directory to reach the nodes, which a private
  // temporary directory would prevent.
  chmod(tree.root().c_str(), 0755);
  chown(tree.dev("renderD128").c_str(), user->uid, user->gid);  // renderD129 stays root's, 0660
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // The group is changed first, since after setuid the process no longer has the right to do it.
    // This happens in a child so that the test process stays root.
    if (setgid(user->gid) != 0 || setuid(user->uid) != 0) _exit(1);
    bool any = false;
    std::string joined;
    for (const std::string& a : gpu_args(tree.root(), &any)) joined += a + " ";
    if (write(pipe_fds[1], joined.data(), joined.size()) < 0) _exit(1);
    // Status 2 means that no GPU was found and 1 that the setup failed. _exit keeps the child from
    // returning into the test runner.
    _exit(any ? 0 : 2);
  }
  // While the parent holds a write end, the read loop below would never see the end of the data.
  close(pipe_fds[1]);
  std::string joined;
  char buf[4096];
  // The pipe is drained before waitpid, so a child blocked on a full pipe cannot deadlock with the
  // parent.
  for (ssize_t n; (n = read(pipe_fds[0], buf, sizeof buf)) > 0;) joined.append(buf, n);
  close(pipe_fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(joined.find("--dev-bind /dev/dri/renderD128"), std::string::npos) << joined;
  EXPECT_EQ(joined.find("renderD129"), std::string::npos) << joined;
}

}  // namespace
