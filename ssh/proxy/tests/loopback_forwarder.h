// A stand-in forwarder for tests of the HTTP proxy without SSH: each upstream
// socket pair is connected straight to the target as this machine sees it
// (loopback TCP ports, and Unix socket paths named by socket pseudo hosts),
// with two relay threads per connection. The "pool" is a control queue and
// a closing flag; ports listed as denied are refused as a server's SSH
// policy would refuse them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>

#include "ssh/core/context.h"

struct SessionPool;

struct LoopbackPool {
  LoopbackPool();
  ~LoopbackPool();
  SessionPool *pool() { return reinterpret_cast<SessionPool *>(this); }
  static LoopbackPool *of(SessionPool *pool) { return reinterpret_cast<LoopbackPool *>(pool); }

  void deny_port(uint16_t port);
  bool denied(uint16_t port);
  // Relays still copying bytes; waits until none is left.
  bool wait_relays_done(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  uint64_t connects() const { return connects_; }

  ControlContext *control = nullptr;
  bool closing = false;
  uint64_t forwarder_generation = 0;
  std::atomic<int> relay_threads{0};
  std::atomic<uint64_t> connects_{0};

 private:
  std::mutex mutex_;
  std::set<uint16_t> denied_;
};
