// Drives one SSHReactor the way the session pool does: a transport on a
// connected loopback socket, the reactor, the handshake, an optional start of
// the connected phase, and the teardown, with the completion results
// recorded for the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ssh/core/reactor.h"

namespace ivrel::core_test {

// A TCP socket connected to 127.0.0.1:port, non-blocking and close-on-exec;
// -1 on failure.
int connect_loopback(int port);

class ReactorHarness {
 public:
  // Makes the transport on fd (configure may set method preferences) and
  // the reactor; created() tells whether the reactor exists.
  explicit ReactorHarness(int fd, const std::function<void(SshTransport*)>& configure = {});
  ~ReactorHarness();
  ReactorHarness(const ReactorHarness&) = delete;
  ReactorHarness& operator=(const ReactorHarness&) = delete;

  bool created() const { return reactor_ != nullptr; }
  SSHReactor* reactor() const { return reactor_; }
  int fd() const { return fd_; }

  void start_handshake();
  // The handshake's result once its completion ran, or nullopt.
  std::optional<int> wait_handshake(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  int handshake_calls();
  // Label of the queue the completion ran on.
  std::string completion_queue() { return completion_queue_; }

  // Runs fn on the reactor's queue and waits.
  void on_queue(const std::function<void()>& fn);
  // The negotiated method of a type (ssh_transport_method_name), "" for none.
  std::string method(int type);
  // The owner's error text for a handshake result, and its detail.
  std::string result_message(int code) { return result_texts(code).first; }
  std::pair<std::string, std::string> result_texts(int code);

  // Posts the teardown and waits for its completion (the reactor freed).
  // probe, when given, runs on the reactor's queue right after the teardown
  // step, before the cancel handlers of the sources it cancelled.
  bool teardown(std::chrono::milliseconds timeout = std::chrono::seconds(20),
                const std::function<void(SSHReactor*)>& probe = {});
  // Posts the teardown twice from the reactor's queue, so the second post
  // finds the reactor torn down while its sources are still cancelling;
  // waits for the free and returns how often the completion ran (0 when it
  // did not within the time-out).
  int teardown_posted_twice(std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  static void on_handshake_done(void* argument, int32_t result);

  int fd_;
  SSHReactor* reactor_ = nullptr;
  SshTransport* transport_ = nullptr;  // the caller's until the reactor exists
  bool torn_down_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  int calls_ = 0;
  int result_ = 0;
  std::string completion_queue_;
};

}  // namespace ivrel::core_test
