// The x64 helper under wine, started from Linux: the allowlist protection as
// wine derives it from real file owners and modes, a session on Linux pipes,
// whose blocked reads CancelSynchronousIo cannot end, and the released
// companion setup in a network namespace of its own. Also the packaged x86
// build, which these kernels cannot run.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <thread>

#include "ssh/bridge/bridge_frame.h"
#include "tests/support/test_env.h"

namespace ivrel::test {
namespace {

using namespace std::chrono_literals;

std::string helper_exe(const std::string& arch) {
  return bin_dir() + "/helpers/ivrel-socket-bridge-windows-" + arch + ".exe";
}

std::string windows_path(const std::string& unix_path) {
  std::string out = "Z:" + unix_path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string frame(uint16_t type, uint32_t id) {
  uint8_t header[BRIDGE_FRAME_HEADER_SIZE];
  bridge_frame_header_write(type, id, 0, header);
  return std::string(reinterpret_cast<char*>(header), sizeof header);
}

// The helper under wine64 with its standard streams on Linux pipes; wine is
// started through `launcher` when one is given.
class WineHelper {
 public:
  explicit WineHelper(const std::vector<std::string>& args, const std::vector<std::string>& launcher = {}) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    Subprocess::Options o;
    o.argv = launcher;
    o.argv.insert(o.argv.end(), {"/usr/lib/wine/wine64", helper_exe("x64")});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_set = {{"WINEPREFIX", IVREL_WINE_PREFIX}, {"WINEDEBUG", "-all"}};
    o.stdin_fd = in[0];
    o.stdout_fd = out[1];
    o.stderr_path = dir_.file("stderr");
    process_ = Subprocess(o);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~WineHelper() {
    if (in_ >= 0) close(in_);
    close(out_);
    process_.stop();
  }
  void send(const std::string& bytes) { ASSERT_EQ(write(in_, bytes.data(), bytes.size()), ssize_t(bytes.size())); }
  void close_input() {
    close(in_);
    in_ = -1;
  }
  // Everything on standard output until it ends or the time-out.
  std::string output(std::chrono::milliseconds timeout = 15s) {
    std::string bytes;
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      bytes.append(buffer, static_cast<size_t>(n));
    }
    return bytes;
  }
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 15s) {
    auto status = process_.wait(timeout);
    if (!status) return std::nullopt;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  }
  std::string error_text() const { return read_file(dir_.file("stderr")); }

 private:
  TempDir dir_{"ivrel-wine-helper-"};
  Subprocess process_;
  int in_ = -1;
  int out_ = -1;
};

TEST(WindowsHelperFiles, ProtectionFollowsRealOwnersAndModes) {
  TempDir dir("ivrel-pipe-allow-");
  chmod(dir.path().c_str(), 0755);
  const std::string pipe = "\\\\.\\pipe\\host-test";
  const std::string list = dir.file("http-pipe.allow");
  write_file(list, pipe + "\n", 0644);
  struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  const std::string writable = "Named pipe allowlist is writable by another principal.\n";
  const std::string untrusted = "Named pipe allowlist has an untrusted owner.\n";
  struct Case {
    const char* what;
    std::function<void()> change, undo;
    std::string error;  // empty: READY comes
  } cases[] = {
      {"protected", [] {}, [] {}, ""},
      {"file o+w", [&] { chmod(list.c_str(), 0646); }, [&] { chmod(list.c_str(), 0644); }, writable},
      {"directory o+w", [&] { chmod(dir.path().c_str(), 0757); }, [&] { chmod(dir.path().c_str(), 0755); }, writable},
      {"file owned by nobody", [&] { ASSERT_EQ(chown(list.c_str(), nobody->pw_uid, -1), 0); },
       [&] { ASSERT_EQ(chown(list.c_str(), getuid(), -1), 0); }, untrusted},
      {"directory owned by nobody", [&] { ASSERT_EQ(chown(dir.path().c_str(), nobody->pw_uid, -1), 0); },
       [&] { ASSERT_EQ(chown(dir.path().c_str(), getuid(), -1), 0); }, untrusted},
  };
  for (const auto& c : cases) {
    c.change();
    WineHelper h({"--user-allowlist", windows_path(list), "bridge", "--socket", pipe});
    h.close_input();
    std::string out = h.output();
    if (c.error.empty()) {
      EXPECT_EQ(out, frame(BRIDGE_FRAME_READY, 0)) << c.what;
      EXPECT_EQ(h.wait_exit(), 0) << c.what;
    } else {
      EXPECT_EQ(out, "") << c.what;
      EXPECT_EQ(h.wait_exit(), 1) << c.what;
    }
    EXPECT_EQ(h.error_text(), c.error) << c.what;
    c.undo();
  }
}

TEST(WindowsHelperStreams, FailureEndsPromptlyWhenTheInputReadCannotBeCancelled) {
  TempDir dir("ivrel-pipe-allow-");
  WineHelper h({"--user-allowlist", windows_path(dir.file("none.allow")), "service"});
  EXPECT_EQ(h.output(1s).substr(0, 16), frame(BRIDGE_FRAME_READY, 0));
  auto start = std::chrono::steady_clock::now();
  h.send(std::string(16, 'x'));  // bad magic; standard input stays open
  EXPECT_EQ(h.wait_exit(10s), 1) << "tear-down waited for a read that cannot be cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(h.error_text(), "Invalid bridge frame.\n");
}

// Setup directories in the prefix's ProgramData, where an elevated helper
// stages (wine always runs elevated).
std::set<std::string> staging_dirs() {
  std::set<std::string> names;
  DIR* dir = opendir(IVREL_WINE_PREFIX "/drive_c/ProgramData");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::string(entry->d_name).rfind("IvrelDazi-Setup-", 0) == 0) names.insert(entry->d_name);
  }
  closedir(dir);
  return names;
}

TEST(WindowsHelperCompanion, ReleasedSetupWithoutANetworkFailsAndLeavesNothing) {
  // A namespace with only its own loopback: the release host cannot be
  // reached, so nothing leaves this machine.
  std::set<std::string> before = staging_dirs();
  WineHelper h({"--install-ivrel-dazi"}, {"unshare", "--net"});
  h.close_input();
  EXPECT_EQ(h.output(), "");
  EXPECT_EQ(h.wait_exit(60s), 1);
  EXPECT_EQ(h.error_text(), "Ivrel Dazi download failed.\n");
  // Other tests' setups come and go in the same folder meanwhile.
  std::set<std::string> left;
  for (int i = 0; i < 100; i++) {
    left.clear();
    for (const auto& name : staging_dirs()) {
      if (before.count(name) == 0) left.insert(name);
    }
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(left, std::set<std::string>{});
}

// PE machine word of an executable.
uint16_t pe_machine(const std::string& image) {
  if (image.size() < 0x40 || image.compare(0, 2, "MZ") != 0) return 0;
  uint32_t pe = 0;
  std::memcpy(&pe, image.data() + 0x3c, 4);
  if (image.size() < pe + 6 || image.compare(pe, 4, std::string("PE\0\0", 4)) != 0) return 0;
  uint16_t machine = 0;
  std::memcpy(&machine, image.data() + pe + 4, 2);
  return machine;
}

TEST(WindowsHelperBuilds, PackagedArchitecturesAndPlatformTexts) {
  std::string x64 = read_file(helper_exe("x64"));
  std::string x86 = read_file(helper_exe("x86"));
  EXPECT_EQ(pe_machine(x64), 0x8664);
  EXPECT_EQ(pe_machine(x86), 0x14c);
  // The x86 build cannot run here (no 32-bit emulation): its text is checked in the image.
  EXPECT_NE(x86.find("x86 windows"), std::string::npos);
  EXPECT_EQ(x86.find("amd64 windows"), std::string::npos);
  EXPECT_NE(x64.find("amd64 windows"), std::string::npos);
}

}  // namespace
}  // namespace ivrel::test
