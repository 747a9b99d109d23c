// A stand-in for the forwarder in tests of the socket engine and the SOCKS5
// server: it owns a queue, an engine and a forwarder record, and routes each
// connection slot the engine hands it by a rule of the test: connect the
// target on this machine (TCP targets as 127.0.0.1:<port>, socket targets
// as the Unix socket path) and hand the slot off to a byte pump, refuse it
// with a close code, keep it for the test to drive, or take it over.
//
// The record is a forwarder without a session pool whose route hook is this
// router: the library's forwarder_attach_socket hands every slot over.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ssh/core/socket_engine.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socket_slots.h"

namespace ivrel::test {

class EngineRouter {
 public:
  enum class Action {
    kConnect,  // connect the target (after delay_ms, off the queue), then hand off
    kHold,     // keep the slot; the test drives it
    kFail,     // socket_engine_conn_fail with `code`
    kTake,     // socket_engine_conn_take; the descriptor goes to taken()
  };
  struct Rule {
    Action action = Action::kConnect;
    int32_t code = 0;
    int delay_ms = 0;
  };

  EngineRouter();
  ~EngineRouter();
  EngineRouter(const EngineRouter&) = delete;
  EngineRouter& operator=(const EngineRouter&) = delete;

  // The rule for each routed target (default: connect at once).
  void set_rule(std::function<Rule(const ForwardTarget&)> rule);

  // Runs fn on the engine's queue and waits for it.
  void run(const std::function<void()>& fn);

  // A SOCKS listener on 127.0.0.1 (port 0); returns the bound port, or 0
  // with the error's message in *error.
  int start_socks(bool auth_required, const std::string& username, const std::string& password,
                  uint64_t time_limit_ms = FORWARDER_SOCKS_TIME_LIMIT_MS, std::string* error = nullptr);

  // Releases the engine and waits for its completion; true when it ran.
  // Called by the destructor when the test did not.
  bool release();

  SocketEngine* engine() const { return engine_; }
  dispatch_queue_t queue() const { return queue_; }
  ConnHandle listener() const { return listener_; }

  // What was routed, in order (read on the queue or after run()).
  std::vector<ConnHandle> routed() const;
  std::vector<ForwardTarget> routed_targets() const;
  // Descriptors handed over by kTake.
  std::vector<int> taken() const;
  // Routes whose client was gone when the target had been connected.
  int abandoned() const { return abandoned_.load(); }
  // Active connection slots (run on the queue).
  uint64_t active_slots();

  // Called through the route hook on the queue.
  void attach(ConnHandle connection, const ForwardTarget& target);

 private:
  struct Route;
  static void route_connected(void* context);
  static void route_handed_off(void* context, int fd);
  void pump(int client, int target);

  dispatch_queue_t queue_ = nullptr;
  SocketEngine* engine_ = nullptr;
  Forwarder forwarder_{};
  ConnHandle listener_{};
  bool released_ = false;
  std::function<Rule(const ForwardTarget&)> rule_;
  mutable std::mutex mutex_;
  std::vector<ConnHandle> routed_;
  std::vector<ForwardTarget> routed_targets_;
  std::vector<int> taken_;
  std::vector<std::thread> connect_threads_;
  std::vector<std::thread> pump_threads_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> abandoned_{0};
};

// Raw client helpers.
int connect_loopback(int port);
// Sends all bytes; false on an error.
bool send_all(int fd, const std::string& bytes);
// Reads exactly n bytes within timeout_ms; fewer on end of stream or time-out.
std::string recv_exactly(int fd, size_t n, int timeout_ms = 5000);
// Whether the peer closes (end of stream or reset) within timeout_ms, with
// no bytes before it.
bool closed_without_bytes(int fd, int timeout_ms = 5000);

}  // namespace ivrel::test
