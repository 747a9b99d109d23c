// A stand-in for the proxy's attach step, for relay tests against a real
// sshd: a session pool with key login, relays opened on its connections
// with one end of a socket pair, outcomes recorded, and (by default) the
// local end attached as soon as outcome 0 arrives, as the proxy does.
//
// The harness gives its own open callback and owner check to the library;
// owner keys count as live while the harness lists them (set_owner_live).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/core/context.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay.h"
#include "ssh/core/session_pool.h"
#include "tests/support/sshd_fixture.h"

namespace ivrel::core_test {

// One relay as the proxy side sees it.
struct RelayProbe {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<int32_t, uint32_t>> outcomes;  // (outcome, reason)
  RelayRef ref{};
  SSHReactor* reactor = nullptr;
  int peer = -1;   // the test's end of the socket pair
  int local = -1;  // the relay's end until it is attached
  bool auto_attach = true;
  int attach_result = 1;  // 1 until an attach ran
  uint64_t relay_number = 0;
  uint64_t owner_key = 0;
  RelayRoute route{};
  std::string target;
  RelayTransform* transform = nullptr;  // passed to the open (not owned)

  ~RelayProbe();
  // Waits for `count` outcomes; true when they came.
  bool wait_outcomes(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::vector<std::pair<int32_t, uint32_t>> outcome_list();
  // Waits until the attach ran; its result (1 when it never ran).
  int wait_attached(std::chrono::milliseconds limit = std::chrono::seconds(30));
};

class RelayPool {
 public:
  explicit RelayPool(const ivrel::test::SshdFixture& sshd, const std::string& private_key);
  ~RelayPool();
  bool ok() const { return pool_ != nullptr; }
  SessionPool* pool() { return pool_; }
  dispatch_queue_t control() { return context_->queue; }

  // A live connection of the pool (made when needed), or none.
  SSHReactor* session(SessionRef* ref = nullptr, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Opens a relay to 127.0.0.1:port (TCP) or a socket path on the given (or
  // the pool's) connection; the open's code.
  std::unique_ptr<RelayProbe> tcp(int port, int* code = nullptr, bool auto_attach = true,
                                  RelayTransform* transform = nullptr);
  std::unique_ptr<RelayProbe> unix_socket(const std::string& path, int* code = nullptr, bool auto_attach = true);
  int open(RelayProbe& probe, SSHReactor* reactor);

  // Attaches the probe's local end now (on the reactor queue).
  int attach(RelayProbe& probe, int fd, uint64_t index, uint64_t generation);
  void cancel(RelayProbe& probe);

  // Runs fn on the reactor's queue and waits.
  void on_reactor(SSHReactor* reactor, const std::function<void()>& fn);
  // Relay slots in use (attached or opening) on a reactor.
  size_t live_relays(SSHReactor* reactor);
  bool shutdown();

  static void set_owner_live(uint64_t owner_key, bool live);
  uint64_t next_owner_key() { return ++owner_keys_; }

 private:
  ControlContext* context_ = nullptr;
  SessionPool* pool_ = nullptr;
  std::string host_ = "127.0.0.1";
  std::string user_;
  std::string key_;
  std::atomic<uint64_t> relay_numbers_{0};
  std::atomic<uint64_t> owner_keys_{100};
};

// Full-duplex transfer through a relay's peer end: writes `bytes` of the
// pattern and reads everything back until `expect` bytes or end of stream;
// the sha256 (hex) of what was read.
struct DuplexResult {
  size_t written = 0;
  size_t read = 0;
  std::string read_sha256;
  bool eof = false;
};
DuplexResult duplex(int fd, size_t bytes, size_t expect, bool shut_after_write,
                    std::chrono::milliseconds limit = std::chrono::seconds(120));
std::string sha256_hex(const std::string& data);
std::string pattern_sha256(size_t size);
// Reads until n bytes or end of stream (or the limit passes).
std::string read_some(int fd, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10),
                      bool* eof = nullptr);
bool write_all(int fd, const std::string& data);
// Open file descriptors of this process.
size_t open_fd_count();

}  // namespace ivrel::core_test
