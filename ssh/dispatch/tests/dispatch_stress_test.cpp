// Stress run of the dispatch layer, built with ThreadSanitizer: queues that
// hand plain data to each other (some steps run on the posting thread), descriptor sources suspended, resumed and
// cancelled from other threads while their handlers run, and timers re-armed
// while they fire. Data owned by one queue is deliberately not atomic, so a
// missing happens-before edge in the layer shows up as a reported race.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "ssh/dispatch/dispatch.h"
#include "ssh/dispatch/dispatch_testing.h"

extern "C" const char* __tsan_default_options() { return "halt_on_error=1:second_deadlock_stack=1"; }

using namespace std::chrono_literals;

namespace {

bool wait_until(const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(DispatchStress, BlocksHandPlainDataAcrossQueues) {
  constexpr int kQueues = 8, kHops = 4000;
  struct Lane {
    dispatch_queue_t q;
    long counter = 0;  // touched only on q
  };
  std::vector<Lane> lanes(kQueues);
  for (int i = 0; i < kQueues; ++i) lanes[i].q = dispatch_queue_create("org.test.lane", DISPATCH_QUEUE_SERIAL);
  struct Token {
    std::vector<int> payload;  // written before each post, read after it
    int hops = 0;
  };
  std::atomic<int> finished{0};
  std::function<void(Token*, int)> hop = [&](Token* t, int lane) {
    auto step = [&, t, lane] {
      lanes[lane].counter += static_cast<long>(t->payload.size());
      t->payload.push_back(lane);
      if (++t->hops == kHops) {
        delete t;
        finished.fetch_add(1);
        return;
      }
      // Every few hops go through the global queue as well.
      if (t->hops % 7 == 0) {
        dispatch_async(dispatch_get_global_queue(0, 0), [&, t, lane] {
          t->payload.resize(t->payload.size() / 2);
          hop(t, (lane + 3) % kQueues);
        });
      } else {
        hop(t, (lane + 1) % kQueues);
      }
    };
    // Every few hops run on the posting thread when the lane is idle.
    if (t->hops % 5 == 4)
      dispatch_async_or_run(lanes[lane].q, step);
    else
      dispatch_async(lanes[lane].q, step);
  };
  constexpr int kTokens = 16;
  for (int i = 0; i < kTokens; ++i) hop(new Token, i % kQueues);
  ASSERT_TRUE(wait_until([&] { return finished.load() == kTokens; }));
  for (auto& lane : lanes) dispatch_release(lane.q);
  EXPECT_TRUE(dispatch_testing_wait_counts(0, 0, 0, 10000));
}

TEST(DispatchStress, SourcesChurnUnderCrossThreadControl) {
  constexpr int kRounds = 150, kQueues = 4;
  std::vector<dispatch_queue_t> queues;
  for (int i = 0; i < kQueues; ++i) queues.push_back(dispatch_queue_create("org.test.reactor", DISPATCH_QUEUE_SERIAL));

  // One connection: a socket pair with read and write sources on end a and a
  // repeating timer, all on one queue. `received` and `sent` belong to that queue.
  struct Conn {
    int a = -1, b = -1;
    dispatch_queue_t q = nullptr;
    dispatch_source_t read = nullptr, write = nullptr, timer = nullptr;
    size_t received = 0, sent = 0, ticks = 0;
    std::atomic<int> cancels{0};
  };
  std::atomic<int> done{0};
  std::mt19937 rng(12345);
  std::vector<Conn*> conns;
  for (int round = 0; round < kRounds; ++round) {
    auto* c = new Conn;
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    c->a = sv[0];
    c->b = sv[1];
    c->q = queues[round % kQueues];
    c->read = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, c->a, 0, c->q);
    c->write = dispatch_source_create(DISPATCH_SOURCE_TYPE_WRITE, c->a, 0, c->q);
    c->timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, c->q);
    ASSERT_TRUE(c->read && c->write && c->timer);
    dispatch_source_set_event_handler(c->read, [c] {
      char buf[4096];
      ssize_t n;
      while ((n = recv(c->a, buf, sizeof buf, 0)) > 0) c->received += static_cast<size_t>(n);
    });
    dispatch_source_set_event_handler(c->write, [c] {
      char buf[512] = {};
      ssize_t n = send(c->a, buf, sizeof buf, MSG_NOSIGNAL);
      if (n > 0) c->sent += static_cast<size_t>(n);
    });
    dispatch_source_set_event_handler(c->timer, [c] { ++c->ticks; });
    auto on_cancel = [c, &done] {
      if (c->cancels.fetch_add(1) == 2) {
        close(c->a);  // all three sources are gone: the descriptor may go
        done.fetch_add(1);
      }
    };
    for (dispatch_source_t s : {c->read, c->write, c->timer}) dispatch_source_set_cancel_handler(s, on_cancel);
    dispatch_source_set_timer(c->timer, dispatch_time(DISPATCH_TIME_NOW, 0), 1 * NSEC_PER_MSEC, 0);
    dispatch_activate(c->read);
    dispatch_activate(c->write);
    dispatch_activate(c->timer);
    conns.push_back(c);
  }

  // Peers push bytes at the read sources while control threads suspend,
  // resume, re-arm and finally cancel the sources from outside their queue.
  std::atomic<bool> stop{false};
  std::thread peer([&] {
    char buf[1024] = {};
    while (!stop.load()) {
      for (Conn* c : conns) {
        send(c->b, buf, sizeof buf, MSG_NOSIGNAL);
        char sink[4096];
        while (recv(c->b, sink, sizeof sink, 0) > 0) {
        }
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> controllers;
  for (int t = 0; t < 3; ++t) {
    controllers.emplace_back([&, t] {
      std::mt19937 r(static_cast<unsigned>(t));
      auto end = std::chrono::steady_clock::now() + 1500ms;
      while (std::chrono::steady_clock::now() < end) {
        Conn* c = conns[r() % conns.size()];
        switch (r() % 3) {
          case 0:
            dispatch_suspend(c->write);
            std::this_thread::yield();
            dispatch_resume(c->write);
            break;
          case 1:
            dispatch_suspend(c->read);
            dispatch_resume(c->read);
            break;
          default:
            dispatch_source_set_timer(c->timer, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(r() % 3000)),
                                      1 * NSEC_PER_MSEC, 0);
        }
      }
    });
  }
  for (auto& th : controllers) th.join();
  // Cancel half from this thread and half from blocks on another queue.
  dispatch_queue_t canceller = dispatch_queue_create("org.test.canceller", DISPATCH_QUEUE_SERIAL);
  for (size_t i = 0; i < conns.size(); ++i) {
    Conn* c = conns[i];
    auto cancel = [c] {
      for (dispatch_source_t s : {c->read, c->write, c->timer}) {
        dispatch_source_cancel(s);
        dispatch_release(s);
      }
    };
    if (i % 2) {
      dispatch_async(canceller, cancel);
    } else {
      cancel();
    }
  }
  ASSERT_TRUE(wait_until([&] { return done.load() == kRounds; }));
  stop = true;
  peer.join();
  size_t total_received = 0, total_sent = 0, total_ticks = 0;
  for (Conn* c : conns) {
    // Reading queue-owned counters after the cancel handlers is ordered by
    // the `done` counter the last cancel handler bumped.
    total_received += c->received;
    total_sent += c->sent;
    total_ticks += c->ticks;
    close(c->b);
    delete c;
  }
  EXPECT_GT(total_received, 0u);
  EXPECT_GT(total_sent, 0u);
  EXPECT_GT(total_ticks, 0u);
  dispatch_release(canceller);
  for (dispatch_queue_t q : queues) dispatch_release(q);
  EXPECT_TRUE(dispatch_testing_wait_counts(0, 0, 0, 10000));
}

TEST(DispatchStress, DescriptorNumbersReusedRightAfterCancel) {
  // Sources cancelled and their descriptors closed in the cancel handler,
  // while new sources appear on the same numbers from another queue.
  dispatch_queue_t q1 = dispatch_queue_create("org.test.q1", DISPATCH_QUEUE_SERIAL);
  dispatch_queue_t q2 = dispatch_queue_create("org.test.q2", DISPATCH_QUEUE_SERIAL);
  std::atomic<int> closed{0}, stray{0};
  constexpr int kRounds = 400;
  for (int i = 0; i < kRounds; ++i) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    send(sv[1], "x", 1, MSG_NOSIGNAL);
    dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, sv[0], 0, i % 2 ? q1 : q2);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    dispatch_source_set_event_handler(s, [cancelled, &stray] {
      if (cancelled->load()) stray.fetch_add(1);
    });
    int fd0 = sv[0], fd1 = sv[1];
    dispatch_source_set_cancel_handler(s, [fd0, fd1, cancelled, &closed] {
      cancelled->store(true);
      close(fd0);
      close(fd1);
      closed.fetch_add(1);
    });
    dispatch_activate(s);
    if (i % 3 == 0) std::this_thread::yield();
    dispatch_source_cancel(s);
    dispatch_release(s);
  }
  ASSERT_TRUE(wait_until([&] { return closed.load() == kRounds; }));
  EXPECT_EQ(stray.load(), 0);
  dispatch_release(q1);
  dispatch_release(q2);
  EXPECT_TRUE(dispatch_testing_wait_counts(0, 0, 0, 10000));
}

}  // namespace
