// Small helpers for tests of code that lives on dispatch queues: run a
// callable on a queue and wait for it, and wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "ssh/dispatch/dispatch.h"
#include "ssh/dispatch/dispatch_testing.h"

namespace ivrel::core_test {

// Runs fn on queue and waits until it has returned.
inline void run_on(dispatch_queue_t queue, const std::function<void()>& fn) {
  std::promise<void> done;
  dispatch_async(queue, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

// The value fn returns on the queue.
template <typename T>
T get_on(dispatch_queue_t queue, const std::function<T()>& fn) {
  T value{};
  run_on(queue, [&] { value = fn(); });
  return value;
}

// Polls pred until it holds or the time-out passes; returns its last value.
inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The dispatch layer's live counts before a test; everything the test made
// must be gone again at its end.
struct DispatchBaseline {
  long queues = dispatch_testing_live_queues();
  long sources = dispatch_testing_live_sources();
  bool restored() const { return dispatch_testing_wait_counts(queues, sources, 0, 10000) == 1; }
};

}  // namespace ivrel::core_test
