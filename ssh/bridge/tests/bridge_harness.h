// Test rig for bridge connections and streams against a real sshd: a session
// pool logged in with a fresh key, the real ivrel-socket-bridge (or the
// misbehaving stand-in of standin_helper.py) started by absolute path with
// an allowlist of the rig's own, and probes that record what the owner of a
// connection and the opener of a stream hear.
//
// Probes register themselves, so callbacks that arrive after a test has
// dropped its probe (the pool's shutdown fails every connection) are ignored.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ssh/bridge/bridge_conn.h"
#include "ssh/core/tests/relay_harness.h"
#include "tests/support/key_files.h"
#include "tests/support/sshd_fixture.h"

namespace ivrel::bridge_test {

using namespace std::chrono_literals;

struct ConnEvent {
  uint32_t event;
  uint32_t code;
  std::string message;
};

// What the owner of one connection hears.
class ConnProbe {
 public:
  ConnProbe();
  ~ConnProbe();
  ConnProbe(const ConnProbe&) = delete;
  ConnProbe& operator=(const ConnProbe&) = delete;

  BridgeHandle handle{};
  SSHReactor* reactor = nullptr;
  bool accept_frames = true;  // the frame handler's answer (service mode)

  bool wait_events(size_t count, std::chrono::milliseconds limit = 30s);
  std::vector<ConnEvent> events();
  // Frames the handler was given, as (type, id, payload).
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> frames();

  static void on_event(void* user_data, uint64_t index, uint64_t generation, uint32_t event, uint32_t code,
                       const char* message, size_t length);
  static bool on_frame(void* user_data, const BridgeFrame* frame);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnEvent> events_;
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> frames_;
};

// What the opener of one stream hears, and the two ends of the socket pair
// whose local end the rig attaches.
class StreamProbe : public BridgeStreamOpener {
 public:
  StreamProbe();
  ~StreamProbe();
  StreamProbe(const StreamProbe&) = delete;
  StreamProbe& operator=(const StreamProbe&) = delete;

  BridgeHandle connection{};
  BridgeHandle stream{};
  int peer = -1;   // the test's end
  int local = -1;  // the stream's end until it is attached

  bool wait_results(size_t count, std::chrono::milliseconds limit = 30s);
  std::vector<std::pair<int32_t, std::string>> results();

 private:
  static void opened(BridgeStreamOpener* opener, SSHReactor* reactor, BridgeHandle connection, BridgeHandle stream,
                     int32_t result, const unsigned char* payload, size_t length);
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<int32_t, std::string>> results_;
};

// Frame types and ids the stand-in read from its input, in order.
std::vector<std::pair<uint32_t, uint32_t>> standin_log(const std::string& path);

class BridgeRig {
 public:
  explicit BridgeRig(test::SshdOptions options = {});
  ~BridgeRig();

  // A socket path in the rig's directory; listed in the allowlist the
  // helper is started with.
  std::string socket_path(const std::string& name) const { return dir_.file(name); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // The real helper in bridge mode for socket_path(name), or in service
  // mode; it writes its PID to file("<name>.pid") first.
  std::string bridge_command(const std::string& name);
  std::string service_command() const;
  // The stand-in in a mode, logging what it reads to file(log).
  std::string standin_command(const std::string& mode, const std::string& log, const std::string& arg = "") const;
  // The helper's PID written by bridge_command(name).
  pid_t helper_pid(const std::string& name, std::chrono::milliseconds limit = 10s) const;

  test::SshdFixture& sshd() { return sshd_; }
  core_test::RelayPool& pool() { return pool_; }
  SSHReactor* reactor() { return reactor_; }
  SessionRef session() const { return session_; }
  void on_reactor(const std::function<void()>& fn);

  // bridge_conn_start on the reactor; its result.
  int start(ConnProbe& probe, const std::string& command, const std::string& input = "", uint64_t open_ms = 5000,
            uint64_t ready_ms = 10000, bool service = false);
  // start, then waits for READY; false when anything else happened.
  bool start_ready(ConnProbe& probe, const std::string& command);
  // bridge_stream_open on the reactor; its result.
  int open(ConnProbe& connection, StreamProbe& stream, uint64_t timeout_ms = 30000);
  // open, wait for the result, attach the local end; false unless all went.
  bool open_attached(ConnProbe& connection, StreamProbe& stream);
  bool attach(StreamProbe& stream, uint64_t owner_key = 1);
  bool send(ConnProbe& probe, uint32_t type, uint32_t id, const std::string& payload = "");

  // Reactor bookkeeping read on its queue.
  uint64_t pending_callbacks();
  uint64_t live_channels();
  uint64_t live_connections();
  uint64_t queued_to_sockets(const ConnProbe& probe);

 private:
  test::KeyFile key_ = test::key_file({test::KeyType::kEd25519});
  test::SshdFixture sshd_;
  test::TempDir dir_{"ivrel-bridge-"};
  std::string allowlist_;
  core_test::RelayPool pool_;
  SSHReactor* reactor_ = nullptr;
  SessionRef session_{};
};

// Baselines that every failure must return to: open descriptors of the test
// process and the reactor's pending callbacks.
struct Baseline {
  explicit Baseline(BridgeRig& rig) : rig(rig), fds(core_test::open_fd_count()), pending(rig.pending_callbacks()) {}
  bool restored(std::chrono::milliseconds limit = 10s);
  BridgeRig& rig;
  size_t fds;
  uint64_t pending;
};

}  // namespace ivrel::bridge_test
