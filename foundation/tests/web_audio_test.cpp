#include <gtest/gtest.h>
#include <math.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "foundation/web_audio.h"
#include "foundation/tests/sandbox_fixture.h"
#include "foundation/tests/sandbox_probe.h"

using namespace ivrel::test;

namespace {

// A desktop sound server of our own: PulseAudio with a null sink, on a
// private socket, as the given user.
class HostPulse {
 public:
  explicit HostPulse(const std::optional<TestUser>& user) : user_(user) {
    mkdir(dir_.file("rt").c_str(), 0700);
    write_file(dir_.file("host.pa"), "load-module module-native-protocol-unix socket=" + native() +
                                         " auth-anonymous=1\nload-module module-null-sink sink_name=host_sink "
                                         "rate=48000\nset-default-sink host_sink\n");
    if (user_) dir_.chown_to(user_->uid, user_->gid);
    Subprocess::Options o;
    o.argv = {"pulseaudio",
              "--daemonize=no",
              "--exit-idle-time=-1",
              "--use-pid-file=no",
              "--disable-shm=yes",
              "--realtime=no",
              "--high-priority=no",
              "--log-target=stderr",
              "-n",
              "-F",
              dir_.file("host.pa")};
    o.env_set = {{"HOME", dir_.path()}, {"XDG_CONFIG_HOME", dir_.path()}, {"PULSE_RUNTIME_PATH", dir_.file("rt")}};
    o.env_unset = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "PULSE_SERVER"};
    o.stderr_path = dir_.file("pulse.log");
    if (user_) {
      o.uid = user_->uid;
      o.gid = user_->gid;
    }
    daemon_ = Subprocess(o);
    up_ = wait_for_unix(native(), std::chrono::seconds(10));
  }
  bool up() const { return up_; }
  std::string native() const { return dir_.file("rt") + "/native"; }
  std::string server() const { return "unix:" + native(); }

  // Records the null sink's monitor while fn runs; returns the RMS level.
  double record_rms(const std::function<void()>& fn) {
    std::string out = dir_.file("recorded.raw");
    unlink(out.c_str());
    Subprocess parec({.argv = {"parec", "--server=" + server(), "--device=host_sink.monitor", "--raw", "--format=s16le",
                               "--rate=48000", "--channels=2"},
                      .stdout_path = out});
    usleep(300 * 1000);
    fn();
    usleep(300 * 1000);
    parec.stop();
    std::string pcm = read_file(out);
    double sum = 0;
    size_t n = pcm.size() / 2;
    for (size_t i = 0; i < n; i++) {
      auto v = static_cast<gint16>(static_cast<guint8>(pcm[2 * i]) | (static_cast<guint8>(pcm[2 * i + 1]) << 8));
      sum += static_cast<double>(v) * v;
    }
    return n ? sqrt(sum / n) : 0;
  }

 private:
  std::optional<TestUser> user_;
  TempDir dir_{"ivrel-pulse-"};
  Subprocess daemon_;
  bool up_ = false;
};

class WebAudioTest : public SandboxUserTest {};

TEST_P(WebAudioTest, ToneFromTheSandboxReachesTheDesktopSink) {
  HostPulse host(user_);
  ASSERT_TRUE(host.up());
  SandboxRun run({.user = user_, .env = {{"PULSE_SERVER", host.server()}}});
  ASSERT_TRUE(run.request(PROBE_ECHO, "up").ok) << run.launcher_output();
  for (int stream = 0; stream < 2; stream++) {
    std::string result;
    double rms = host.record_rms([&] { result = run.request(PROBE_AUDIO, "1500", 30000).text1; });
    EXPECT_EQ(result, "played") << "stream " << stream << ": " << run.launcher_output();
    printf("stream %d: recorded RMS %.0f\n", stream, rms);
    EXPECT_GT(rms, 1000) << "stream " << stream << " was not heard";
  }
  EXPECT_EQ(run.launcher_output().find("Audio unavailable"), std::string::npos) << run.launcher_output();
}

IVREL_SANDBOX_USERS(WebAudioTest);

// The browser's subprocess may be released last by GLib's worker thread
// (its child watch holds a reference until the exit is handled). Stopping
// the audio output there must not wait for pacat: that wait needs the same
// thread, which would then never report another child's exit.
TEST(WebAudioLaunchTest, BrowserReleasedAfterItEndsStopsAudioWithoutStallingChildWatches) {
  std::string why;
  if (!sandbox_usable_as(std::nullopt, &why)) GTEST_SKIP() << why;
  HostPulse host(std::nullopt);
  ASSERT_TRUE(host.up());
  SandboxRun run({.env = {{"PULSE_SERVER", host.server()}, {"IVREL_LAUNCH_RELEASE_EARLY", "1"}}});
  ASSERT_TRUE(run.request(PROBE_ECHO, "up").ok) << run.launcher_output();
  run.close_socket();
  auto status = run.launcher().wait(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << run.launcher_output();
  EXPECT_EQ(run_capture("ls -A '" + run.dir() + "/tmp'"), "") << "the audio FIFO and its directory must go";
}

// With PATH set to path, the host sets up no audio output: the not-found
// error, and nothing left in the temporary directory.
void expect_no_audio_output(const std::string& path) {
  TempDir tmp;
  std::string saved_path = g_getenv("PATH");
  g_setenv("PATH", path.c_str(), TRUE);
  g_setenv("TMPDIR", tmp.path().c_str(), TRUE);
  char* fifo = nullptr;
  GError* error = nullptr;
  GSubprocess* pacat = web_audio_output_new(&fifo, &error);
  g_setenv("PATH", saved_path.c_str(), TRUE);
  g_unsetenv("TMPDIR");
  EXPECT_EQ(pacat, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND));
  if (error != nullptr) {
    EXPECT_STREQ(error->message, "Web audio needs the private PulseAudio daemon and pacat playback utility.");
  }
  g_clear_error(&error);
  EXPECT_EQ(run_capture("ls -A '" + tmp.path() + "'"), "");
}

TEST(WebAudioHostTest, WithoutPacatNothingIsLeftBehind) {
  TempDir empty_bin;
  expect_no_audio_output(empty_bin.path());
}

// The host looks for the daemon with the browser's own rule (/usr/bin:/bin,
// then the private directory), never its own PATH: a daemon found only on
// the host's PATH would set up audio the sandbox cannot start. The system's
// daemon is hidden in a private mount namespace: the test runs itself again
// under unshare.
TEST(WebAudioHostTest, DaemonOnlyOnTheHostPathMeansNoAudio) {
  if (!g_getenv("IVREL_AUDIO_RULE_CHILD")) {
    if (!running_as_root()) GTEST_SKIP() << "needs root for a private mount namespace";
    std::string output;
    int status = run_command(
        {"unshare", "-m", "--propagation", "private", "sh", "-c",
         "for d in /usr/bin /bin; do if [ -e \"$d/pulseaudio\" ]; then mount --bind /dev/null \"$d/pulseaudio\" || "
         "exit 1; fi; done; exec \"$0\" --gtest_filter=WebAudioHostTest.DaemonOnlyOnTheHostPathMeansNoAudio",
         self_exe()},
        &output, {{"IVREL_AUDIO_RULE_CHILD", "1"}});
    EXPECT_EQ(status, 0) << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    return;
  }
  // In the namespace.
  ASSERT_NE(access("/usr/bin/pulseaudio", X_OK), 0) << "the system's daemon is still visible";
  TempDir bin, private_dir;
  write_file(bin.file("pulseaudio"), "#!/bin/sh\nexit 0\n", 0755);
  EXPECT_EQ(web_audio_find_daemon(nullptr), nullptr);
  expect_no_audio_output(bin.path() + ":/usr/bin:/bin");  // pacat stays reachable
  // A daemon in the private directory still counts.
  write_file(private_dir.file("pulseaudio"), "#!/bin/sh\nexit 0\n", 0755);
  char* found = web_audio_find_daemon(private_dir.path().c_str());
  EXPECT_EQ(found ? std::string(found) : "", private_dir.file("pulseaudio"));
  g_free(found);
}

TEST(WebAudioHostTest, FifoAndPacatComeAndGoTogether) {
  TempDir tmp;
  g_setenv("TMPDIR", tmp.path().c_str(), TRUE);
  g_setenv("PULSE_SERVER", ("unix:" + tmp.file("nobody")).c_str(), TRUE);  // never autospawn
  char* fifo = nullptr;
  GError* error = nullptr;
  GSubprocess* pacat = web_audio_output_new(&fifo, &error);
  g_unsetenv("TMPDIR");
  g_unsetenv("PULSE_SERVER");
  ASSERT_NE(pacat, nullptr) << error->message;
  struct stat st;
  ASSERT_EQ(stat(fifo, &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  g_autofree char* dir_name = g_path_get_dirname(fifo);
  std::string dir = dir_name;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // GLib's child watch may still hold the object for a moment after the
  // exit (and release it on its own thread): stopping removes the FIFO at once.
  g_object_ref(pacat);
  web_audio_stop_process(pacat);
  EXPECT_NE(access(fifo, F_OK), 0);
  EXPECT_NE(access(dir.c_str(), F_OK), 0);
  g_object_unref(pacat);
  g_free(fifo);
}

TEST(WebAudioSandboxSideTest, DaemonWithoutSocketIsStoppedAfterAboutThreeSeconds) {
  TempDir runtime, private_dir;
  write_file(private_dir.file("pulseaudio"), "#!/bin/sh\nexec sleep 60\n", 0755);
  GError* error = nullptr;
  auto start = std::chrono::steady_clock::now();
  GSubprocess* daemon = web_audio_start_daemon(runtime.path().c_str(), private_dir.file("pulseaudio").c_str(),
                                               private_dir.path().c_str(), &error);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(daemon, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED));
  EXPECT_STREQ(error->message, "The private web audio server did not start.");
  g_clear_error(&error);
  printf("gave up after %.1f s\n", seconds);
  EXPECT_GT(seconds, 2.5);
  EXPECT_LT(seconds, 10);
  EXPECT_EQ(read_file(runtime.file("pulse/client.conf")),
            "default-server = unix:/run/ivrel-vesk/pulse/native\nautospawn = no\nenable-shm = no\n");
  EXPECT_NE(read_file(runtime.file("pulse/start.pa"))
                .find("module-pipe-sink sink_name=web_audio file=" + runtime.file("playback.pcm")),
            std::string::npos);

  // Without the bound FIFO there is simply no audio, and no error.
  if (access("/run/ivrel-vesk/playback.pcm", F_OK) != 0) {
    EXPECT_EQ(web_audio_start_private_server(&error), nullptr);
    EXPECT_EQ(error, nullptr);
  }
}

}  // namespace
