// Test rig of the Windows helper, run under wine: the helper started with
// CreatePipe handles (the kind of handle CancelSynchronousIo can interrupt,
// as OpenSSH gives it on a server), the same frame channel onto a session run
// in this process with a clock the test moves, named-pipe servers made from
// SDDL, and temporary directories with allowlist files.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge-windows/win_bridge_io.h"
#include "bridge-windows/win_bridge_session.h"
#include "bridge-windows/win_util.h"
#include "ssh/bridge/bridge_frame.h"

namespace ivrel::win_test {

using namespace std::chrono_literals;

struct Frame {
  uint32_t type;
  uint32_t id;
  std::string payload;
};
std::string frame_name(uint32_t type);

// The text a call throws, or "" when it returns.
template <class F>
std::string failure_of(F call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}
std::string frame_bytes(uint16_t type, uint32_t id, const std::string& payload = "");
// A raw header with any field values, for frames the codec would refuse.
std::string raw_header(uint32_t magic, uint16_t version, uint16_t type, uint32_t id, uint32_t length);

// "\\.\pipe\" + a name unique to this process and test.
std::string unique_pipe(const std::string& stem);
std::string current_user_sid();  // canonical text, e.g. S-1-5-21-...
std::string current_user_name();

// Both ends of a frame conversation as the client sees them: frames go in
// through `input`, come back on `output`; the channel owns both handles.
class FrameChannel {
 public:
  FrameChannel() = default;
  ~FrameChannel();
  FrameChannel(const FrameChannel&) = delete;
  FrameChannel& operator=(const FrameChannel&) = delete;
  void attach(HANDLE input, HANDLE output);

  bool send(uint16_t type, uint32_t id, const std::string& payload = "");
  bool send_raw(const std::string& bytes);
  void close_input();
  void close_output();

  // The next frame, or nullopt on time-out or at the end of output.
  std::optional<Frame> next(std::chrono::milliseconds timeout = 10s);
  Frame expect(uint32_t type, uint32_t id, std::chrono::milliseconds timeout = 10s);
  // Reads to the end of output; the frames that came, and whether the bytes
  // ended exactly on a frame boundary.
  std::vector<Frame> drain(bool* whole, std::chrono::milliseconds timeout = 20s);
  // Raw bytes to the end of output, for the one-shot commands.
  std::string read_to_end(std::chrono::milliseconds timeout = 15s);
  bool at_end() const { return eof_; }
  HANDLE output() const { return output_; }

 private:
  bool fill(std::chrono::steady_clock::time_point until);
  HANDLE input_ = nullptr;
  HANDLE output_ = nullptr;
  bool eof_ = false;
  bool undecodable_ = false;
  BridgeFrameBuffer buffer_{};
};

// The helper as its own process.
class Helper {
 public:
  struct Options {
    DWORD output_buffer = 0;          // CreatePipe size of standard output (0: default)
    HANDLE stdin_override = nullptr;  // inherited as standard input instead of the pipe
  };
  explicit Helper(const std::vector<std::string>& args) : Helper(args, Options{}) {}
  Helper(const std::vector<std::string>& args, const Options& options);
  ~Helper();

  FrameChannel& io() { return channel_; }
  // Exit code, or nullopt on time-out.
  std::optional<DWORD> wait_exit(std::chrono::milliseconds timeout = 15s);
  std::string error_text();

 private:
  FrameChannel channel_;
  WinHandle process_;
  WinHandle errors_read_;
  std::thread errors_thread_;
  std::mutex errors_mutex_;
  std::string errors_;
};

// Runs one command to its end: exit code, standard output and error.
struct HelperRun {
  DWORD status;
  std::string out;
  std::string err;
};
HelperRun run_helper(const std::vector<std::string>& args);

class FakeClock : public WinBridgeClock {
 public:
  uint64_t now_ms() override { return now_.load(); }
  void advance(std::chrono::milliseconds by) { now_ += static_cast<uint64_t>(by.count()); }

 private:
  std::atomic<uint64_t> now_{1'000'000};
};

// win_bridge_run_session on a thread of this process, on CreatePipe handles.
class InProcessSession {
 public:
  InProcessSession(WinBridgeMode mode, const std::string& target, WinBridgeClock* clock);
  ~InProcessSession();
  FrameChannel& io() { return channel_; }
  // Once the session has ended: empty for a normal end, else its failure.
  std::optional<std::string> wait_end(std::chrono::milliseconds timeout = 15s);

 private:
  FrameChannel channel_;
  WinBridgeIo io_;
  WinHandle session_input_, session_output_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::optional<std::string> outcome_;
};

// One accepted client of a PipeServer, on its own thread.
class ServedClient {
 public:
  ServedClient(HANDLE pipe, HANDLE stop) : pipe_(pipe), stop_(stop) {}
  // Bytes read (0 at the client's end, on stop or on failure).
  size_t read(void* buffer, size_t size);
  bool write(const std::string& bytes);
  bool stopping() const { return WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0; }
  void wait_stop() const { WaitForSingleObject(stop_, INFINITE); }
  HANDLE handle() const { return pipe_; }

 private:
  bool transfer(void* buffer, DWORD size, bool write, DWORD* moved);
  HANDLE pipe_;
  HANDLE stop_;
};

// A named-pipe server in this process: every client gets a thread running
// `serve`; its handle is closed when serve returns. The descriptor comes
// from SDDL (empty: the default one).
class PipeServer {
 public:
  using Serve = std::function<void(ServedClient&)>;
  struct Options {
    std::wstring sddl;
    DWORD buffer = 65536;
    DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
  };
  PipeServer(const std::string& name, Serve serve) : PipeServer(name, std::move(serve), Options{}) {}
  PipeServer(const std::string& name, Serve serve, const Options& options);
  ~PipeServer();  // closes every instance and joins every thread
  void stop();
  int connections() const { return connections_.load(); }

  static void echo(ServedClient& connection);

 private:
  HANDLE new_instance();
  void accept_loop();
  std::wstring name_;
  Serve serve_;
  Options options_;
  WinHandle stop_;
  WinLocalFree descriptor_;
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> clients_;
  std::atomic<int> connections_{0};
  bool stopped_ = false;
};

// A directory under the temporary folder, removed with its files.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "\\" + name; }

 private:
  std::string path_;
};

// Writes a whole file, retrying while another process has it open.
void write_file(const std::string& path, const std::string& content);
// An allowlist listing the given pipes, and its --user-allowlist arguments.
std::vector<std::string> allowlist_args(const TempDir& dir, const std::vector<std::string>& pipes);

}  // namespace ivrel::win_test
