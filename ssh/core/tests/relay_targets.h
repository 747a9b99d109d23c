// Targets for relay tests that a byte server cannot play: a listener on
// 127.0.0.1 or a Unix socket path that runs a script on each accepted
// connection (on a thread of its own), and a listener whose accept queue is kept full so that new
// connects never complete.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ivrel::core_test {

class ScriptedTarget {
 public:
  struct Record {
    std::string received;
  };
  using Script = std::function<void(int fd, Record& record)>;

  // On 127.0.0.1 with a free port, or on `unix_path` when given.
  explicit ScriptedTarget(Script script, const std::string& unix_path = "");
  ~ScriptedTarget();
  int port() const { return port_; }  // 0 on a Unix socket
  // True once the script of the first connection has returned.
  bool wait_done(std::chrono::milliseconds limit);
  Record record();

 private:
  void serve();
  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
  Record first_;
  std::atomic<bool> first_done_{false};
};

// Listens with a full accept queue that it never serves: a connect to it
// hangs (the kernel drops the SYNs). fill() queues the connections that
// fill it; before that, connects still complete into the queue.
class StallingListener {
 public:
  StallingListener();
  ~StallingListener();
  int port() const { return port_; }
  // Fills the accept queue up; true when a further connect no longer
  // completes.
  bool fill();

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace ivrel::core_test
