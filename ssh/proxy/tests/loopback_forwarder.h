// A loopback configuration of the forwarder for tests of the HTTP proxy
// without SSH: the proxy's real forwarder routes each connection to this
// pool's route hook, which connects the target as this machine sees it
// (loopback TCP ports, and Unix socket paths named by socket pseudo hosts)
// and pumps bytes with two threads per connection. The session pool is a
// real one that never connects; ports listed as denied are refused as a
// server's SSH policy would refuse them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "ssh/core/context.h"

struct SessionPool;
struct Forwarder;

class LoopbackPool {
 public:
  LoopbackPool();
  ~LoopbackPool();
  LoopbackPool(const LoopbackPool&) = delete;
  LoopbackPool& operator=(const LoopbackPool&) = delete;

  SessionPool* pool() { return pool_; }
  // Routes the forwarder's connections here (call before it starts).
  void adopt(Forwarder* forwarder);
  void deny_port(uint16_t port);
  bool denied(uint16_t port);
  // Upstream connects asked for so far.
  uint64_t connects() const { return connects_.load(); }
  // Waits until every relay thread has ended.
  bool wait_relays_done(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::atomic<int> relay_threads{0};
  std::atomic<uint64_t> connects_{0};

 private:
  ControlContext* control_ = nullptr;
  SessionPool* pool_ = nullptr;
  std::mutex mutex_;
  std::set<uint16_t> denied_;
};
