// Test rig for ivrel-socket-bridge: every built variant of the helper, run
// over pipes (frames decoded with the desktop codec), as a test user or
// under sudo, and sockets bound by the test for it to reach.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_frame.h"
#include "tests/support/test_env.h"

namespace ivrel::bridge_test {

using namespace std::chrono_literals;

struct HelperVariant {
  std::string name;      // "native", "linux-aarch64-musl", ...
  std::string path;      // the executable
  std::string emulator;  // qemu for foreign architectures, else empty
};

// Every variant this build produced, native first.
std::vector<HelperVariant> helper_variants();
// Test names show the variant's name (ctest lists them as .../native).
void PrintTo(const HelperVariant& variant, std::ostream* out);

// Who runs the helper. With a user the helper runs with that uid, HOME set
// to the user's home unless env says otherwise; XDG_RUNTIME_DIR and
// XDG_CONFIG_HOME are unset unless env sets them.
struct RunAs {
  enum class Sudo { none, no_password, with_password };
  std::optional<test::TestUser> user;
  Sudo sudo = Sudo::none;
  std::map<std::string, std::string> env;
  std::vector<std::string> unset;
};

// A copy of the variant that other users can run, in a directory every
// user can reach (the build tree may not be).
HelperVariant shared_copy(const HelperVariant& variant);

struct RunResult {
  int status = -1;  // exit status, -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs a one-shot command (list, authorize, --version, ...) to its end.
RunResult run_helper(const HelperVariant& variant, const std::vector<std::string>& args, const RunAs& as = {});

struct Frame {
  uint32_t type;
  uint32_t id;
  std::string payload;
};
std::string frame_name(uint32_t type);

// A helper in a frame mode, its standard input and output on pipes.
class HelperSession {
 public:
  HelperSession(const HelperVariant& variant, const std::vector<std::string>& args, const RunAs& as = {});
  ~HelperSession();
  HelperSession(const HelperSession&) = delete;
  HelperSession& operator=(const HelperSession&) = delete;

  // Sends one well-formed frame; false when the helper's input is closed.
  bool send(uint16_t type, uint32_t id, const std::string& payload = "");
  bool send_raw(const std::string& bytes);
  void close_input();

  // The next frame, or nullopt on time-out or at the end of output.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 10s);
  // Expects one frame of the type and id within the time-out.
  Frame expect(uint32_t type, uint32_t id, std::chrono::milliseconds timeout = 10s);
  bool at_end() const { return eof_; }

  // Exit status once the helper has ended, -1 when killed, nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  std::string error_text() const;
  pid_t pid() const { return process_.pid(); }

 private:
  test::TempDir dir_{"ivrel-helper-session-"};
  test::Subprocess process_;
  int in_ = -1;
  int out_ = -1;
  bool eof_ = false;
  BridgeFrameBuffer buffer_{};
};

// A helper in fd-bridge mode on one end of a stream socket pair.
class FdBridgeSession {
 public:
  FdBridgeSession(const HelperVariant& variant, const std::string& socket_path,
                  const std::vector<std::string>& options);
  ~FdBridgeSession();
  // Reads one reply byte and the descriptor sent with it (or -1).
  bool read_reply(uint8_t* byte, int* fd, std::chrono::milliseconds timeout = 15s);
  bool send_byte(char byte);
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = 10s);
  std::string error_text() const;

 private:
  test::TempDir dir_{"ivrel-fd-bridge-"};
  test::Subprocess process_;
  int sock_ = -1;
};

// A listening socket bound by this process (any path length the kernel
// takes, up to the full address); closed on destruction.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& path);
  ~ListeningSocket();  // the socket file stays behind and refuses connects
  int fd() const { return fd_; }
  // The next connection, or -1 on time-out.
  int accept_one(std::chrono::milliseconds timeout = 10s);

 private:
  int fd_ = -1;
};

// Writes an allowlist file with the given owner and mode.
void write_list(const std::string& path, const std::string& text, uid_t uid, gid_t gid, mode_t mode = 0644);
// A directory that every user may enter; removed on destruction.
std::unique_ptr<test::TempDir> open_temp_dir(const std::string& prefix);

using test::connect_unix;

}  // namespace ivrel::bridge_test
