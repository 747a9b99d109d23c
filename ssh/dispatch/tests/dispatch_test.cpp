// Behaviour of the dispatch layer that the SSH library's lifetime rules rely
// on: serial queues, the global queue's separate pool, descriptor sources
// (activation, level triggering, suspension, cancellation) and timers.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "ssh/dispatch/dispatch.h"
#include "ssh/dispatch/dispatch_testing.h"
#include "tests/support/test_env.h"

using namespace std::chrono_literals;

namespace {

// A counter that test threads wait on while dispatch threads bump it.
class Signal {
 public:
  void notify() {
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
  }
  bool wait(int n = 1, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return count_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0) {
      a = sv[0];
      b = sv[1];
      set_nonblocking(a);
      set_nonblocking(b);
    }
  }
  ~SocketPair() {
    if (a >= 0) close(a);
    if (b >= 0) close(b);
  }
  void close_b() {
    close(b);
    b = -1;
  }
};

// Fills the send buffer of fd until the kernel refuses more.
void fill(int fd) {
  char buf[65536] = {};
  while (write(fd, buf, sizeof buf) > 0) {
  }
}

void drain(int fd) {
  char buf[65536];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// One source with the counters the tests look at.
struct Probe {
  dispatch_source_t source = nullptr;
  std::atomic<int> events{0};
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> cancels{0};
  std::atomic<int> events_after_cancel_handler{0};
  std::atomic<bool> cancel_on_target{false};
  Signal fired;
  Signal cancelled;

  // on_event runs inside the event handler after the counters are updated.
  Probe(dispatch_source_type_t type, uintptr_t handle, dispatch_queue_t queue,
        std::function<void(Probe&)> on_event = nullptr) {
    source = dispatch_source_create(type, handle, 0, queue);
    if (!source) return;
    dispatch_source_set_event_handler(source, [this, on_event] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (cancels.load() != 0) events_after_cancel_handler.fetch_add(1);
      events.fetch_add(1);
      if (on_event) on_event(*this);
      running.fetch_sub(1);
      fired.notify();
    });
    dispatch_source_set_cancel_handler(source, [this, queue] {
      if (queue)
        cancel_on_target = dispatch_queue_get_specific(queue, queue) == queue && dispatch_get_specific(queue) == queue;
      cancels.fetch_add(1);
      cancelled.notify();
    });
  }
  // Cancels and releases, then waits for the cancel handler.
  void finish() {
    dispatch_source_cancel(source);
    dispatch_release(source);
    EXPECT_TRUE(cancelled.wait());
  }
};

// Waits until everything queued on q so far has run.
void flush(dispatch_queue_t q) {
  Signal done;
  dispatch_async(q, [&] { done.notify(); });
  EXPECT_TRUE(done.wait());
}

// A serial queue that knows itself through its specific, as the SSH control
// queue does.
dispatch_queue_t make_queue(const char* label) {
  dispatch_queue_t q = dispatch_queue_create(label, DISPATCH_QUEUE_SERIAL);
  dispatch_queue_set_specific(q, q, q, nullptr);
  return q;
}

class Dispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    queues0_ = dispatch_testing_live_queues();
    sources0_ = dispatch_testing_live_sources();
  }
  // Everything a test made must be freed again, with no work left queued.
  void TearDown() override { EXPECT_TRUE(dispatch_testing_wait_counts(queues0_, sources0_, 0, 5000)); }

  long queues0_ = 0, sources0_ = 0;
};

using DispatchDeathTest = Dispatch;

// ---------------------------------------------------------------- queues ---

TEST_F(Dispatch, SerialQueueRunsOneBlockAtATimeInOrderPerSubmitter) {
  dispatch_queue_t q = make_queue("org.test.serial");
  constexpr int kThreads = 4, kBlocks = 500;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> last_seen(kThreads, -1);  // touched only on q
  std::atomic<bool> out_of_order{false};
  Signal done;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kBlocks; ++i) {
        dispatch_async(q, [&, t, i] {
          if (running.fetch_add(1) != 0) overlapped = true;
          if (last_seen[t] != i - 1) out_of_order = true;
          last_seen[t] = i;
          running.fetch_sub(1);
          done.notify();
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(done.wait(kThreads * kBlocks, 10s));
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(out_of_order);
  dispatch_release(q);
}

TEST_F(Dispatch, SeparateSerialQueuesRunInParallel) {
  // A block on one queue waits for a block on the other: only parallel
  // queues can finish this.
  dispatch_queue_t a = make_queue("org.test.a");
  dispatch_queue_t b = make_queue("org.test.b");
  Signal b_ran, a_done;
  std::atomic<bool> a_saw_b{false};
  dispatch_async(a, [&] {
    a_saw_b = b_ran.wait(1, 5s);
    a_done.notify();
  });
  dispatch_async(b, [&] { b_ran.notify(); });
  ASSERT_TRUE(a_done.wait(1, 10s));
  EXPECT_TRUE(a_saw_b);
  dispatch_release(a);
  dispatch_release(b);
}

TEST_F(Dispatch, BlockingGlobalJobsDoNotStallSerialQueues) {
  constexpr int kJobs = 32;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  Signal started, finished;
  dispatch_queue_t global = dispatch_get_global_queue(DISPATCH_QUEUE_PRIORITY_DEFAULT, 0);
  for (int i = 0; i < kJobs; ++i) {
    dispatch_async(global, [&] {
      started.notify();
      std::unique_lock lock(gate_mu);
      gate_cv.wait_for(lock, 20s, [&] { return open; });
      finished.notify();
    });
  }
  // Every job gets a thread of its own (getaddrinfo calls must not queue up
  // behind each other), and a serial queue still runs while they block.
  EXPECT_TRUE(started.wait(kJobs, 5s));
  dispatch_queue_t q = make_queue("org.test.reactor");
  Signal ran;
  dispatch_async(q, [&] { ran.notify(); });
  EXPECT_TRUE(ran.wait(1, 2s));
  {
    std::lock_guard lock(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  EXPECT_TRUE(finished.wait(kJobs));
  dispatch_release(q);
}

TEST_F(Dispatch, SpecificsAndAssertionsFollowTheCurrentQueue) {
  dispatch_queue_t control = make_queue("org.ivrelssh.control");
  dispatch_queue_t other = make_queue("org.test.other");
  static int key2;
  int value2 = 7;
  dispatch_queue_set_specific(control, &key2, &value2, nullptr);
  EXPECT_EQ(dispatch_get_specific(control), nullptr);  // not on a queue
  EXPECT_EQ(dispatch_queue_get_specific(control, control), control);
  struct Seen {
    void* self = nullptr;
    void* second = nullptr;
    void* foreign = nullptr;
    std::string label;
  } on_control, on_other;
  Signal done;
  dispatch_async(control, [&] {
    dispatch_assert_queue(control);
    dispatch_assert_queue_not(other);
    on_control = {dispatch_get_specific(control), dispatch_get_specific(&key2), dispatch_get_specific(other),
                  dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)};
    done.notify();
  });
  dispatch_async(other, [&] {
    on_other = {dispatch_get_specific(control), dispatch_get_specific(&key2), dispatch_get_specific(other),
                dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL)};
    done.notify();
  });
  ASSERT_TRUE(done.wait(2));
  EXPECT_EQ(on_control.self, control);
  EXPECT_EQ(on_control.second, &value2);
  EXPECT_EQ(on_control.foreign, nullptr);
  EXPECT_EQ(on_control.label, "org.ivrelssh.control");
  EXPECT_EQ(on_other.self, nullptr);
  EXPECT_EQ(on_other.second, nullptr);
  EXPECT_EQ(on_other.foreign, other);
  EXPECT_EQ(on_other.label, "org.test.other");

  // Replacing or removing a value runs its destructor; so does freeing the queue.
  static std::atomic<int> destroyed;
  destroyed = 0;
  auto count = [](void*) { destroyed.fetch_add(1); };
  dispatch_queue_set_specific(other, &key2, &value2, count);
  dispatch_queue_set_specific(other, &key2, &value2, count);
  EXPECT_EQ(destroyed.load(), 1);
  dispatch_queue_set_specific(other, &key2, nullptr, nullptr);
  EXPECT_EQ(destroyed.load(), 2);
  dispatch_queue_set_specific(other, &key2, &value2, count);
  dispatch_release(control);
  dispatch_release(other);
  EXPECT_TRUE(dispatch_testing_wait_counts(queues0_, sources0_, 0, 5000));
  EXPECT_EQ(destroyed.load(), 3);
}

TEST_F(Dispatch, AsyncOrRunRunsHereOnlyOnAnIdleQueue) {
  dispatch_queue_t outer = make_queue("org.test.outer");
  dispatch_queue_t target = make_queue("org.test.target");
  struct Step {
    std::thread::id thread;
    bool on_target = false;
    bool outer_hidden = false;  // its specifics are not the current queue's
  };
  std::vector<Step> steps;  // touched only on target
  std::vector<int> order;   // the same
  Signal done;
  std::thread::id outer_thread;
  dispatch_async(outer, [&] {
    outer_thread = std::this_thread::get_id();
    // Idle: it runs here, as the target's, while outer stays held.
    dispatch_async_or_run(target, [&] {
      steps.push_back({std::this_thread::get_id(), dispatch_get_specific(target) == target,
                       dispatch_get_specific(outer) == nullptr});
      order.push_back(1);
      // Queued meanwhile: a worker runs it afterwards, in order.
      dispatch_async(target, [&] {
        order.push_back(3);
        done.notify();
      });
      order.push_back(2);
    });
    // Back on outer once the step returned.
    dispatch_assert_queue(outer);
    done.notify();
  });
  ASSERT_TRUE(done.wait(2));
  flush(target);
  ASSERT_EQ(steps.size(), 1u);
  EXPECT_EQ(steps[0].thread, outer_thread);
  EXPECT_TRUE(steps[0].on_target);
  EXPECT_TRUE(steps[0].outer_hidden);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));

  // Busy: it is queued behind what runs, never beside it.
  Signal release, busy_started, queued_ran;
  std::atomic<bool> overlapped{false};
  std::atomic<int> running{0};
  dispatch_async(target, [&] {
    running++;
    busy_started.notify();
    release.wait();
    running--;
  });
  ASSERT_TRUE(busy_started.wait());
  std::thread::id caller = std::this_thread::get_id(), ran_on;
  dispatch_async_or_run(target, [&] {
    if (running.load() != 0) overlapped = true;
    ran_on = std::this_thread::get_id();
    queued_ran.notify();
  });
  EXPECT_FALSE(queued_ran.wait(1, 100ms));
  release.notify();
  ASSERT_TRUE(queued_ran.wait());
  EXPECT_FALSE(overlapped);
  EXPECT_NE(ran_on, caller);
  dispatch_release(outer);
  dispatch_release(target);
}

TEST_F(DispatchDeathTest, AssertQueueStopsTheProcessOffItsQueue) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  dispatch_queue_t q = make_queue("org.ivrelssh.SSHReactor");
  EXPECT_DEATH(dispatch_assert_queue(q), "expected to run on queue 'org.ivrelssh.SSHReactor'");
  dispatch_release(q);
}

TEST_F(Dispatch, BlockMayReleaseTheLastReferenceToItsQueue) {
  dispatch_queue_t q = dispatch_queue_create("org.test.self-release", DISPATCH_QUEUE_SERIAL);
  ASSERT_EQ(dispatch_testing_live_queues(), queues0_ + 1);
  Signal done;
  std::atomic<bool> specific_after_release{false};
  static int key;
  dispatch_queue_set_specific(q, &key, &key, nullptr);
  dispatch_async(q, [&, q] {
    dispatch_release(q);
    // The queue stays usable until the block returns.
    specific_after_release = dispatch_get_specific(&key) == &key;
  });
  dispatch_async(q, [&] { done.notify(); });  // queued behind, still runs
  EXPECT_TRUE(done.wait());
  EXPECT_TRUE(specific_after_release);
  EXPECT_TRUE(dispatch_testing_wait_counts(queues0_, sources0_, 0, 5000));
}

TEST_F(Dispatch, OnceRunsExactlyOnceAcrossThreads) {
  dispatch_once_t once = 0;
  std::atomic<int> runs{0};
  std::atomic<int> saw_result{0};
  int result = 0;  // written inside the once, read by every caller after it
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      dispatch_once(&once, [&] {
        std::this_thread::sleep_for(20ms);
        result = 42;
        runs.fetch_add(1);
      });
      if (result == 42) saw_result.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(saw_result.load(), 8);
}

TEST_F(Dispatch, TimeIsMonotonicAndSaturates) {
  uint64_t before = now_ns();
  dispatch_time_t t = dispatch_time(DISPATCH_TIME_NOW, 0);
  EXPECT_GE(t, before);
  EXPECT_LE(t, now_ns());
  EXPECT_EQ(dispatch_time(t, 5 * NSEC_PER_SEC), t + 5 * NSEC_PER_SEC);
  EXPECT_EQ(dispatch_time(t, -1000), t - 1000);
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER, -5), DISPATCH_TIME_FOREVER);
  EXPECT_EQ(dispatch_time(t, INT64_MAX), t + static_cast<uint64_t>(INT64_MAX));
  EXPECT_EQ(dispatch_time(DISPATCH_TIME_FOREVER - 10, 100), DISPATCH_TIME_FOREVER);
  EXPECT_EQ(dispatch_time(1000, INT64_MIN), 1u);
}

// ------------------------------------------------------- descriptor sources ---

TEST_F(Dispatch, SourcesStartInactiveUntilActivatedOrResumed) {
  for (bool use_resume : {false, true}) {
    SCOPED_TRACE(use_resume ? "dispatch_resume" : "dispatch_activate");
    dispatch_queue_t q = make_queue("org.test.q");
    SocketPair sp;
    ASSERT_EQ(send(sp.b, "x", 1, 0), 1);
    Probe p(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [&](Probe&) { drain(sp.a); });
    ASSERT_NE(p.source, nullptr);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(p.events.load(), 0);
    if (use_resume) {
      dispatch_resume(p.source);
    } else {
      dispatch_activate(p.source);
      dispatch_activate(p.source);  // a second activation changes nothing
    }
    EXPECT_TRUE(p.fired.wait());
    p.finish();
    dispatch_release(q);
  }
}

TEST_F(Dispatch, UndrainedDescriptorFiresAgainAndEventsNeverOverlap) {
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial queue" : "global queue");
    dispatch_queue_t q = serial ? make_queue("org.test.q") : dispatch_get_global_queue(0, 0);
    SocketPair sp;
    ASSERT_EQ(send(sp.b, "abc", 3, 0), 3);
    // The handler reads nothing and takes a while: the source must come back
    // for the same unread bytes, one handler at a time.
    Probe p(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [](Probe& self) {
      std::this_thread::sleep_for(2ms);
      if (self.events.load() == 5) dispatch_suspend(self.source);
    });
    dispatch_activate(p.source);
    ASSERT_TRUE(p.fired.wait(5));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.events.load(), 5);  // suspended from within its own handler
    EXPECT_FALSE(p.overlapped);
    char buf[4];
    EXPECT_EQ(recv(sp.a, buf, sizeof buf, 0), 3);  // still all there
    dispatch_resume(p.source);
    p.finish();
    dispatch_release(q);
  }
}

TEST_F(Dispatch, HandlersBlockedTogetherDoNotStopEventDelivery) {
  // Every handler waits until all of them have started: the thread that
  // takes an event may run its handler itself, so this finishes only when
  // some thread always goes on waiting for the next descriptor's event, also
  // past the number of event threads the layer starts.
  constexpr int kSources = 24;
  std::vector<std::unique_ptr<SocketPair>> pairs;
  std::vector<dispatch_queue_t> queues;
  std::vector<std::unique_ptr<Probe>> probes;
  Signal started;
  std::atomic<int> saw_all{0};
  for (int i = 0; i < kSources; ++i) {
    pairs.push_back(std::make_unique<SocketPair>());
    queues.push_back(make_queue("org.test.blocked"));
    probes.push_back(
        std::make_unique<Probe>(DISPATCH_SOURCE_TYPE_READ, pairs.back()->a, queues.back(), [&](Probe& self) {
          drain(static_cast<int>(dispatch_source_get_handle(self.source)));
          started.notify();
          if (started.wait(kSources, 10s)) saw_all.fetch_add(1);
        }));
    dispatch_activate(probes.back()->source);
  }
  for (auto& pair : pairs) ASSERT_EQ(send(pair->b, "x", 1, 0), 1);
  EXPECT_TRUE(started.wait(kSources, 10s));
  for (auto& probe : probes) EXPECT_TRUE(probe->fired.wait());
  EXPECT_EQ(saw_all.load(), kSources);
  for (auto& probe : probes) {
    probe->finish();
    EXPECT_EQ(probe->events.load(), 1);
  }
  for (dispatch_queue_t q : queues) dispatch_release(q);
}

TEST_F(Dispatch, ReadAndWriteSourcesWatchOneDescriptorIndependently) {
  dispatch_queue_t q = make_queue("org.test.q");
  SocketPair sp;
  // First event: suspend, as a write pump does once it has nothing to send.
  // Second event: cancel.
  Probe w(DISPATCH_SOURCE_TYPE_WRITE, sp.a, q, [&](Probe& self) {
    if (self.events.load() == 1) {
      dispatch_suspend(self.source);
    } else {
      dispatch_source_cancel(self.source);
    }
  });
  Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [&](Probe&) { drain(sp.a); });
  dispatch_activate(w.source);
  dispatch_activate(r.source);
  ASSERT_TRUE(w.fired.wait());  // writable at once
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.events.load(), 0);  // nothing to read yet
  ASSERT_EQ(send(sp.b, "ping", 4, 0), 4);
  ASSERT_TRUE(r.fired.wait());
  EXPECT_EQ(w.events.load(), 1);  // the suspended write source stayed quiet
  // Resuming the write source again while the read source keeps watching.
  dispatch_resume(w.source);
  EXPECT_TRUE(w.fired.wait(2));
  w.finish();
  // The read source survives its sibling's cancellation.
  ASSERT_EQ(send(sp.b, "pong", 4, 0), 4);
  EXPECT_TRUE(r.fired.wait(2));
  r.finish();
  dispatch_release(q);
}

TEST_F(Dispatch, EndOfStreamHangUpAndErrorsWakeTheRightSources) {
  // Both sources on `a` are armed but idle: a's send buffer is full and
  // nothing was sent to it. Each way of ending the peer must wake them.
  struct Case {
    const char* name;
    bool expect_read;
    bool expect_write;
    std::function<void(SocketPair&)> end_peer;
  };
  const Case cases[] = {
      {"peer shuts down its writing side: end of stream for readers", true, false,
       [](SocketPair& sp) { shutdown(sp.b, SHUT_WR); }},
      {"peer closes: hang-up for both", true, true, [](SocketPair& sp) { sp.close_b(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_queue_t q = make_queue("org.test.q");
    SocketPair sp;
    fill(sp.a);
    // Each handler cancels its source, so exactly one event is seen.
    Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [](Probe& self) { dispatch_source_cancel(self.source); });
    Probe w(DISPATCH_SOURCE_TYPE_WRITE, sp.a, q, [](Probe& self) { dispatch_source_cancel(self.source); });
    dispatch_activate(r.source);
    dispatch_activate(w.source);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(r.events.load() + w.events.load(), 0);
    c.end_peer(sp);
    if (c.expect_read) {
      EXPECT_TRUE(r.fired.wait());
    }
    if (c.expect_write) {
      EXPECT_TRUE(w.fired.wait());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(r.events.load(), c.expect_read ? 1 : 0);
    EXPECT_EQ(w.events.load(), c.expect_write ? 1 : 0);
    r.finish();
    w.finish();
    dispatch_release(q);
  }
}

TEST_F(Dispatch, PipeWriterSeesItsReaderGo) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC | O_NONBLOCK), 0);
  fill(p[1]);
  dispatch_queue_t q = make_queue("org.test.q");
  Probe w(DISPATCH_SOURCE_TYPE_WRITE, p[1], q, [](Probe& self) { dispatch_source_cancel(self.source); });
  dispatch_activate(w.source);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.events.load(), 0);
  close(p[0]);
  EXPECT_TRUE(w.fired.wait());
  w.finish();
  close(p[1]);
  dispatch_release(q);
}

TEST_F(Dispatch, FailedNonBlockingConnectWakesTheWriteSource) {
  int port = ivrel::test::free_tcp_port();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rc = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  ASSERT_TRUE(rc == 0 || errno == EINPROGRESS || errno == ECONNREFUSED);
  dispatch_queue_t q = make_queue("org.test.q");
  std::atomic<int> so_error{-1};
  Probe w(DISPATCH_SOURCE_TYPE_WRITE, fd, q, [&](Probe& self) {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    so_error = err;
    dispatch_source_cancel(self.source);
  });
  dispatch_activate(w.source);
  ASSERT_TRUE(w.fired.wait());
  EXPECT_EQ(so_error.load(), ECONNREFUSED);
  w.finish();
  close(fd);
  dispatch_release(q);
}

TEST_F(Dispatch, SuspensionIsCountedAndASuspendedSourceDeliversNothing) {
  dispatch_queue_t q = make_queue("org.test.q");
  SocketPair sp;
  Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [&](Probe&) { drain(sp.a); });
  dispatch_suspend(r.source);  // suspended while inactive
  dispatch_resume(r.source);   // undoes the suspension only: still inactive
  ASSERT_EQ(send(sp.b, "x", 1, 0), 1);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.events.load(), 0);
  dispatch_activate(r.source);
  ASSERT_TRUE(r.fired.wait());

  dispatch_suspend(r.source);
  dispatch_suspend(r.source);
  ASSERT_EQ(send(sp.b, "y", 1, 0), 1);
  std::this_thread::sleep_for(50ms);
  dispatch_resume(r.source);  // one suspension left
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(r.events.load(), 1);
  dispatch_resume(r.source);
  EXPECT_TRUE(r.fired.wait(2));
  r.finish();
  dispatch_release(q);
}

TEST_F(DispatchDeathTest, MisusedSuspensionStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* message;
    void (*misuse)(dispatch_source_t);
  };
  const Case cases[] = {
      {"over-resume", "over-resume",
       [](dispatch_source_t s) {
         dispatch_activate(s);
         dispatch_resume(s);
       }},
      {"release while suspended", "release of a suspended source",
       [](dispatch_source_t s) {
         dispatch_activate(s);
         dispatch_suspend(s);
         dispatch_source_cancel(s);
         dispatch_release(s);
       }},
      {"release while inactive", "release of an inactive source", [](dispatch_source_t s) { dispatch_release(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DEATH(
        {
          dispatch_queue_t q = dispatch_queue_create("org.test.q", DISPATCH_QUEUE_SERIAL);
          dispatch_source_t s = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
          c.misuse(s);
        },
        c.message);
  }
}

TEST_F(Dispatch, CancelHandlerRunsOnceOnTheTargetQueueAfterTheLastEventHandler) {
  // On the concurrent global queue only the source itself keeps its handlers
  // apart, so both kinds of target are checked.
  for (bool serial : {true, false}) {
    SCOPED_TRACE(serial ? "serial queue" : "global queue");
    dispatch_queue_t q = serial ? make_queue("org.test.q") : dispatch_get_global_queue(0, 0);
    std::string label = dispatch_queue_get_label(q);
    SocketPair sp;
    Signal in_handler, cancel_issued;
    std::atomic<bool> handler_returned{false};
    std::atomic<bool> cancel_saw_handler_done{false};
    Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q, [&](Probe&) {
      in_handler.notify();
      cancel_issued.wait();  // the cancel arrives while the handler runs
      std::this_thread::sleep_for(20ms);
      handler_returned = true;
    });
    dispatch_source_set_cancel_handler(r.source, [&] {
      cancel_saw_handler_done = handler_returned.load();
      r.cancel_on_target = dispatch_queue_get_label(DISPATCH_CURRENT_QUEUE_LABEL) == label;
      r.cancels.fetch_add(1);
      r.cancelled.notify();
    });
    dispatch_activate(r.source);
    ASSERT_EQ(send(sp.b, "x", 1, 0), 1);  // never read: would fire forever
    ASSERT_TRUE(in_handler.wait());
    dispatch_source_cancel(r.source);
    dispatch_source_cancel(r.source);  // a second cancel changes nothing
    EXPECT_EQ(dispatch_source_testcancel(r.source), 1);
    dispatch_release(r.source);
    cancel_issued.notify();
    ASSERT_TRUE(r.cancelled.wait());
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(cancel_saw_handler_done);
    EXPECT_TRUE(r.cancel_on_target);
    EXPECT_FALSE(r.overlapped);
    EXPECT_EQ(r.events.load(), 1);  // no new event handler after the cancel
    EXPECT_EQ(r.cancels.load(), 1);
    dispatch_release(q);
  }
}

TEST_F(Dispatch, CancellationCompletesOnlyOnceTheSourceRuns) {
  // Cancelling a suspended or never-activated source leaves its cancel
  // handler waiting (and the source alive) until it is resumed or activated.
  struct Case {
    const char* name;
    void (*prepare)(dispatch_source_t);
    void (*release)(dispatch_source_t);
  };
  const Case cases[] = {
      {"suspended, then resumed",
       [](dispatch_source_t s) {
         dispatch_activate(s);
         dispatch_suspend(s);
       },
       [](dispatch_source_t s) { dispatch_resume(s); }},
      {"inactive, then activated", [](dispatch_source_t) {}, [](dispatch_source_t s) { dispatch_activate(s); }},
      {"inactive, then resumed", [](dispatch_source_t) {}, [](dispatch_source_t s) { dispatch_resume(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dispatch_queue_t q = make_queue("org.test.q");
    SocketPair sp;
    ASSERT_EQ(send(sp.b, "x", 1, 0), 1);
    Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q);
    c.prepare(r.source);
    dispatch_source_cancel(r.source);
    EXPECT_FALSE(r.cancelled.wait(1, 150ms));
    EXPECT_EQ(dispatch_testing_live_sources(), sources0_ + 1);
    c.release(r.source);
    dispatch_release(r.source);
    EXPECT_TRUE(r.cancelled.wait());
    EXPECT_EQ(r.events.load(), 0);
    EXPECT_EQ(r.cancels.load(), 1);
    EXPECT_TRUE(r.cancel_on_target);
    dispatch_release(q);
    EXPECT_TRUE(dispatch_testing_wait_counts(queues0_, sources0_, 0, 5000));
  }
}

TEST_F(Dispatch, CancelStopsWatchingTheDescriptorBeforeItIsReused) {
  dispatch_queue_t q = make_queue("org.test.q");
  SocketPair first;
  int fd = first.a;
  Probe old_source(DISPATCH_SOURCE_TYPE_READ, fd, q);
  dispatch_activate(old_source.source);
  // Cancel, then close the descriptor in the cancel handler, as the relays do.
  dispatch_source_set_cancel_handler(old_source.source, [&] {
    close(fd);
    old_source.cancelled.notify();
  });
  dispatch_source_cancel(old_source.source);
  dispatch_release(old_source.source);
  ASSERT_TRUE(old_source.cancelled.wait());
  first.a = -1;
  // The next socket gets the same number; only its own source may fire.
  SocketPair second;
  ASSERT_EQ(second.a, fd);
  Probe new_source(DISPATCH_SOURCE_TYPE_READ, second.a, q, [&](Probe&) { drain(second.a); });
  dispatch_activate(new_source.source);
  ASSERT_EQ(send(second.b, "x", 1, 0), 1);
  EXPECT_TRUE(new_source.fired.wait());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(old_source.events.load(), 0);
  new_source.finish();
  dispatch_release(q);
}

TEST_F(Dispatch, ReleasingTheLastReferenceOfAnActiveSourceCancelsIt) {
  dispatch_queue_t q = make_queue("org.test.q");
  SocketPair sp;
  Probe r(DISPATCH_SOURCE_TYPE_READ, sp.a, q);
  dispatch_activate(r.source);
  dispatch_retain(r.source);
  dispatch_release(r.source);
  EXPECT_FALSE(r.cancelled.wait(1, 50ms));
  dispatch_release(r.source);
  EXPECT_TRUE(r.cancelled.wait());
  dispatch_release(q);
}

TEST_F(Dispatch, HandlersMayManageSourcesQueuesAndTheirContexts) {
  // From inside one event handler: cancel and release its own source and a
  // sibling on the same descriptor, free its context, create and activate a
  // new source, and drop the last reference to its own queue.
  struct Context {
    SocketPair sp;
    dispatch_queue_t q = nullptr;
    dispatch_source_t read = nullptr, write = nullptr, timer = nullptr;
  };
  // The handlers are plain functions; they find the test's signals here.
  struct Signals {
    Signal read_cancelled, write_cancelled, timer_fired, timer_cancelled;
    std::atomic<bool> context_freed{false};
  };
  static Signals* sig;
  Signals signals;
  sig = &signals;
  auto* ctx = new Context;
  ctx->q = dispatch_queue_create("org.test.self", DISPATCH_QUEUE_SERIAL);
  ctx->read = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, ctx->sp.a, 0, ctx->q);
  ctx->write = dispatch_source_create(DISPATCH_SOURCE_TYPE_WRITE, ctx->sp.a, 0, ctx->q);
  dispatch_set_context(ctx->read, ctx);
  dispatch_set_context(ctx->write, ctx);
  dispatch_source_set_cancel_handler_f(ctx->read, [](void*) { sig->read_cancelled.notify(); });
  dispatch_source_set_cancel_handler_f(ctx->write, [](void*) { sig->write_cancelled.notify(); });
  dispatch_source_set_event_handler_f(ctx->write, [](void*) {});
  dispatch_source_set_event_handler_f(ctx->read, [](void* p) {
    auto* c = static_cast<Context*>(p);
    dispatch_assert_queue(c->q);
    dispatch_source_cancel(c->read);
    dispatch_release(c->read);
    dispatch_source_cancel(c->write);
    dispatch_release(c->write);
    dispatch_source_t t = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, c->q);
    dispatch_source_set_timer(t, dispatch_time(DISPATCH_TIME_NOW, 0), DISPATCH_TIME_FOREVER, 0);
    dispatch_set_context(t, t);
    dispatch_source_set_event_handler_f(t, [](void* self) {
      sig->timer_fired.notify();
      dispatch_source_cancel(static_cast<dispatch_source_t>(self));
      dispatch_release(static_cast<dispatch_source_t>(self));
    });
    dispatch_source_set_cancel_handler_f(t, [](void*) { sig->timer_cancelled.notify(); });
    dispatch_activate(t);
    dispatch_release(c->q);  // the sources still hold the queue
    delete c;
    sig->context_freed = true;
  });
  dispatch_activate(ctx->write);
  dispatch_activate(ctx->read);
  ASSERT_EQ(send(ctx->sp.b, "go", 2, 0), 2);
  EXPECT_TRUE(signals.read_cancelled.wait());
  EXPECT_TRUE(signals.write_cancelled.wait());
  EXPECT_TRUE(signals.timer_fired.wait());
  EXPECT_TRUE(signals.timer_cancelled.wait());
  EXPECT_TRUE(signals.context_freed);
}

// ------------------------------------------------------------------ timers ---

TEST_F(Dispatch, OneShotTimerFiresOnceNotEarlyAndStaysAliveUntilCancelled) {
  dispatch_queue_t q = make_queue("org.test.q");
  std::atomic<uint64_t> fired_at{0};
  Probe t(DISPATCH_SOURCE_TYPE_TIMER, 0, q, [&](Probe&) { fired_at = now_ns(); });
  uint64_t start = dispatch_time(DISPATCH_TIME_NOW, 50 * NSEC_PER_MSEC);
  dispatch_source_set_timer(t.source, start, DISPATCH_TIME_FOREVER, 0);
  dispatch_activate(t.source);
  ASSERT_TRUE(t.fired.wait());
  EXPECT_GE(fired_at.load(), start);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(t.events.load(), 1);
  EXPECT_EQ(dispatch_source_testcancel(t.source), 0);
  // Re-arming the fired timer makes it fire again.
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), DISPATCH_TIME_FOREVER, 0);
  EXPECT_TRUE(t.fired.wait(2));
  t.finish();
  dispatch_release(q);
}

TEST_F(Dispatch, RepeatingTimerCoalescesFiresItCouldNotDeliver) {
  dispatch_queue_t q = make_queue("org.test.q");
  std::vector<unsigned long> data;  // touched only on q
  Probe t(DISPATCH_SOURCE_TYPE_TIMER, 0, q,
          [&](Probe& self) { data.push_back(dispatch_source_get_data(self.source)); });
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 0), 5 * NSEC_PER_MSEC, 0);
  dispatch_activate(t.source);
  ASSERT_TRUE(t.fired.wait(3));
  dispatch_suspend(t.source);
  flush(q);  // a handler that was already running has finished
  int before = t.events.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(t.events.load(), before);  // suspended: nothing delivered
  dispatch_resume(t.source);
  ASSERT_TRUE(t.fired.wait(before + 1));
  dispatch_suspend(t.source);
  flush(q);
  ASSERT_GT(data.size(), static_cast<size_t>(before));
  // The fires of the pause (about 30; fewer when the machine is so busy that
  // the event thread saw only some of them before the resume) come as one.
  EXPECT_GT(data[before], 1u);
  dispatch_resume(t.source);
  t.finish();
  dispatch_release(q);
}

TEST_F(Dispatch, SetTimerReplacesTheScheduleAndForeverDisarms) {
  dispatch_queue_t q = make_queue("org.test.q");
  Probe t(DISPATCH_SOURCE_TYPE_TIMER, 0, q);
  // Never armed: a timer without a schedule, or with start FOREVER, is quiet.
  dispatch_activate(t.source);
  EXPECT_FALSE(t.fired.wait(1, 100ms));
  dispatch_source_set_timer(t.source, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
  EXPECT_FALSE(t.fired.wait(1, 100ms));
  // A near deadline replaced by a far one does not fire at the near one,
  // even when the near one had passed (while suspended) before the change.
  dispatch_suspend(t.source);
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), DISPATCH_TIME_FOREVER, 0);
  std::this_thread::sleep_for(30ms);
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_SEC), DISPATCH_TIME_FOREVER, 0);
  dispatch_resume(t.source);
  EXPECT_FALSE(t.fired.wait(1, 150ms));
  // And a far deadline replaced by a near one fires soon.
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), DISPATCH_TIME_FOREVER, 0);
  EXPECT_TRUE(t.fired.wait(1, 2s));
  // A timer cancelled before its deadline never fires, even when its
  // cancellation completes after the deadline.
  Probe doomed(DISPATCH_SOURCE_TYPE_TIMER, 0, q);
  dispatch_source_set_timer(doomed.source, dispatch_time(DISPATCH_TIME_NOW, 10 * NSEC_PER_MSEC), DISPATCH_TIME_FOREVER,
                            0);
  dispatch_source_cancel(doomed.source);
  std::this_thread::sleep_for(30ms);
  dispatch_activate(doomed.source);
  doomed.finish();
  EXPECT_EQ(doomed.events.load(), 0);
  // Disarming a repeating timer stops it.
  dispatch_source_set_timer(t.source, dispatch_time(DISPATCH_TIME_NOW, 0), 5 * NSEC_PER_MSEC, 0);
  EXPECT_TRUE(t.fired.wait(3));
  dispatch_source_set_timer(t.source, DISPATCH_TIME_FOREVER, DISPATCH_TIME_FOREVER, 0);
  flush(q);
  int n = t.events.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(t.events.load(), n);
  t.finish();
  dispatch_release(q);
}

TEST_F(Dispatch, TimerMovedLaterOnEveryStepFiresOnceAtItsLastDeadline) {
  // As a handshake or idle limit is moved on every read: each move puts the
  // deadline later than the one the layer is waiting for. The timer must
  // fire once, not before its last deadline, and a second timer on its own
  // schedule meanwhile keeps its time. A move that comes only after the
  // deadline it replaces (this thread held up on a loaded machine) lets the
  // timer fire rightly: such a try proves nothing and is made again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    dispatch_queue_t q = make_queue("org.test.q");
    std::atomic<uint64_t> fired_at{0};
    Probe moved(DISPATCH_SOURCE_TYPE_TIMER, 0, q, [&](Probe&) { fired_at = now_ns(); });
    Probe steady(DISPATCH_SOURCE_TYPE_TIMER, 0, q);
    dispatch_activate(moved.source);
    dispatch_activate(steady.source);
    uint64_t steady_deadline = dispatch_time(DISPATCH_TIME_NOW, 60 * NSEC_PER_MSEC);
    dispatch_source_set_timer(steady.source, steady_deadline, DISPATCH_TIME_FOREVER, 0);
    uint64_t last = 0;
    bool late = false;
    for (int i = 0; i < 20; ++i) {
      if (last != 0 && now_ns() + 2 * NSEC_PER_MSEC >= last) late = true;
      last = dispatch_time(DISPATCH_TIME_NOW, 20 * NSEC_PER_MSEC);
      dispatch_source_set_timer(moved.source, last, DISPATCH_TIME_FOREVER, 0);
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(steady.fired.wait(1, 2s));
    ASSERT_TRUE(moved.fired.wait(1, 2s));
    std::this_thread::sleep_for(50ms);
    if (!late) {
      EXPECT_GE(fired_at.load(), last);
      EXPECT_EQ(moved.events.load(), 1);
      EXPECT_EQ(steady.events.load(), 1);
    }
    moved.finish();
    steady.finish();
    dispatch_release(q);
    if (!late) return;
  }
  GTEST_SKIP() << "every try was held up past a deadline it was to move";
}

TEST_F(Dispatch, TimersNeverFireEarly) {
  dispatch_queue_t q = make_queue("org.test.q");
  constexpr int kTimers = 40;
  struct Item {
    dispatch_source_t source;
    uint64_t deadline;
    std::atomic<uint64_t> fired_at{0};
  };
  std::vector<Item> items(kTimers);
  Signal fired;
  for (int i = 0; i < kTimers; ++i) {
    Item& it = items[i];
    it.deadline = dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>((i * 7919 % 40 + 1) * NSEC_PER_MSEC));
    it.source = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
    dispatch_source_set_timer(it.source, it.deadline, DISPATCH_TIME_FOREVER, 0);
    dispatch_source_set_event_handler(it.source, [&it, &fired] {
      it.fired_at = now_ns();
      fired.notify();
    });
    dispatch_activate(it.source);
  }
  ASSERT_TRUE(fired.wait(kTimers));
  for (Item& it : items) {
    EXPECT_GE(it.fired_at.load(), it.deadline);
    dispatch_source_cancel(it.source);
    dispatch_release(it.source);
  }
  dispatch_release(q);
}

// ------------------------------------------------------------ test hooks ---

TEST_F(Dispatch, CountersTrackLiveObjectsAndFaultsFailTheNthCreation) {
  dispatch_queue_t q = dispatch_queue_create("org.test.q", DISPATCH_QUEUE_SERIAL);
  EXPECT_EQ(dispatch_testing_live_queues(), queues0_ + 1);

  // Queued blocks count as pending until they have run.
  std::mutex gate;
  gate.lock();
  Signal done;
  for (int i = 0; i < 3; ++i) {
    dispatch_async(q, [&] {
      std::lock_guard hold(gate);
      done.notify();
    });
  }
  EXPECT_EQ(dispatch_testing_pending_blocks(), 3);
  gate.unlock();
  ASSERT_TRUE(done.wait(3));
  EXPECT_TRUE(dispatch_testing_wait_counts(queues0_ + 1, sources0_, 0, 5000));

  dispatch_testing_fail_source_create(2);
  dispatch_source_t first = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
  dispatch_source_t second = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
  dispatch_source_t third = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, q);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(dispatch_testing_live_sources(), sources0_ + 2);
  for (dispatch_source_t s : {first, third}) {
    dispatch_activate(s);
    dispatch_source_cancel(s);
    dispatch_release(s);
  }

  dispatch_testing_fail_queue_create(1);
  EXPECT_EQ(dispatch_queue_create("org.test.fails", DISPATCH_QUEUE_SERIAL), nullptr);
  dispatch_queue_t again = dispatch_queue_create("org.test.works", DISPATCH_QUEUE_SERIAL);
  EXPECT_NE(again, nullptr);
  dispatch_release(again);
  dispatch_release(q);
}

}  // namespace
