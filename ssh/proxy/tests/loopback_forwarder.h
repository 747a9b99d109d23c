// A stand-in forwarder for tests of the HTTP proxy without SSH: each upstream
// socket pair is connected straight to the target as this machine sees it
// (loopback TCP ports, and Unix socket paths named by socket pseudo hosts),
// with two relay threads per connection. The session pool is a real one that
// never connects; ports listed as denied are refused as a server's SSH
// policy would refuse them.
//
// It defines the forwarder functions the HTTP proxy calls, so only one
// LoopbackPool may exist at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "ssh/core/context.h"

struct SessionPool;

class LoopbackPool {
 public:
  LoopbackPool();
  ~LoopbackPool();
  LoopbackPool(const LoopbackPool &) = delete;
  LoopbackPool &operator=(const LoopbackPool &) = delete;

  SessionPool *pool() { return pool_; }
  void deny_port(uint16_t port);
  bool denied(uint16_t port);
  // Upstream connects asked for so far.
  uint64_t connects() const { return connects_.load(); }
  // Waits until every relay thread has ended.
  bool wait_relays_done(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  std::atomic<int> relay_threads{0};
  std::atomic<uint64_t> connects_{0};

 private:
  ControlContext *control_ = nullptr;
  SessionPool *pool_ = nullptr;
  std::mutex mutex_;
  std::set<uint16_t> denied_;
};
