// Queues, worker pools and the generic object calls of the dispatch layer.
//
// A serial queue is a locked deque of work items plus a "scheduled" flag.
// The first item queued on an idle queue puts the queue on the serial pool's
// run list; a pool thread then drains it (a bounded batch at a time, so busy
// queues take turns) with the thread-local current queue set, and clears the
// flag when the deque is empty. Items of the global queue go to a second
// pool directly, one item per run. Both pools grow when work is waiting and
// no thread is idle, up to a cap, and shrink after a few idle seconds.

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "ssh/dispatch/dispatch_internal.h"
#include "ssh/dispatch/dispatch_testing.h"

namespace ivrel::dispatch {

namespace {

std::atomic<long> g_live_queues{0};
std::atomic<long> g_pending_blocks{0};
std::atomic<unsigned long> g_fail_source_nth{0};
std::atomic<unsigned long> g_fail_queue_nth{0};

thread_local Queue* t_current_queue = nullptr;

constexpr int kDrainBatch = 32;
constexpr auto kIdleExit = std::chrono::seconds(5);

// Counts an armed fault switch down; true on the call that should fail.
bool countdown_hits(std::atomic<unsigned long>& nth) {
  unsigned long c = nth.load();
  while (c > 0 && !nth.compare_exchange_weak(c, c - 1)) {
  }
  return c == 1;
}

struct Runnable {
  Queue* queue;  // serial queue to drain, or null: run `item` on the global queue
  WorkItem item;
};

void run_drain(Queue* q);

class Pool {
 public:
  explicit Pool(int max_threads) : max_threads_(max_threads) {}

  void submit(const Runnable& r) {
    std::unique_lock lock(mu_);
    run_list_.push_back(r);
    if (static_cast<long>(run_list_.size()) > idle_ && threads_ < max_threads_) {
      ++threads_;
      start_thread([](void* p) { static_cast<Pool*>(p)->work(); }, this);
      return;
    }
    // Woken after the unlock, an idle thread does not block on the lock at
    // once.
    lock.unlock();
    cv_.notify_one();
  }

 private:
  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (run_list_.empty()) {
        ++idle_;
        bool timed_out = cv_.wait_for(lock, kIdleExit) == std::cv_status::timeout;
        --idle_;
        if (timed_out && run_list_.empty()) {
          --threads_;
          return;
        }
      }
      Runnable r = run_list_.front();
      run_list_.pop_front();
      lock.unlock();
      if (r.queue) {
        run_drain(r.queue);
      } else {
        t_current_queue = global_queue();
        r.item.fn(r.item.ctx);
        t_current_queue = nullptr;
        g_pending_blocks.fetch_sub(1);
      }
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Runnable> run_list_;
  long idle_ = 0;
  int threads_ = 0;
  const int max_threads_;
};

// The pools and the global queue live for the whole process: pool threads
// may still be waiting on them while static destructors run.
Pool& serial_pool() {
  static Pool* pool = new Pool(static_cast<int>(std::max(16u, 4 * std::thread::hardware_concurrency())));
  return *pool;
}

Pool& global_pool() {
  static Pool* pool = new Pool(64);
  return *pool;
}

void run_drain(Queue* q) {
  t_current_queue = q;
  for (int n = 0;; ++n) {
    std::unique_lock lock(q->mu);
    if (q->items.empty()) {
      q->scheduled = false;
      break;
    }
    if (n == kDrainBatch) {
      // Let other queues run; the drain keeps its reference.
      lock.unlock();
      t_current_queue = nullptr;
      serial_pool().submit(Runnable{q, {}});
      return;
    }
    WorkItem w = q->items.front();
    q->items.pop_front();
    lock.unlock();
    w.fn(w.ctx);
    g_pending_blocks.fetch_sub(1);
  }
  t_current_queue = nullptr;
  queue_release_internal(q);
}

uint64_t monotonic_now() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) client_crash("CLOCK_MONOTONIC is not readable");
  return static_cast<uint64_t>(ts.tv_sec) * NSEC_PER_SEC + static_cast<uint64_t>(ts.tv_nsec);
}

void call_function(void* p) {
  auto* fn = static_cast<std::function<void()>*>(p);
  (*fn)();
  delete fn;
}

}  // namespace

std::atomic<long> g_live_sources{0};

[[noreturn]] void client_crash(const char* what) {
  std::fprintf(stderr, "BUG IN CLIENT OF DISPATCH: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

void start_thread(void (*fn)(void*), void* arg) {
  sigset_t all, old;
  sigfillset(&all);
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS}) sigdelset(&all, sig);
  pthread_sigmask(SIG_BLOCK, &all, &old);
  try {
    std::thread([fn, arg] { fn(arg); }).detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    client_crash("no thread could be started for the dispatch worker pool");
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

Queue* global_queue() {
  static Queue* q = [] {
    auto* g = new Queue(Kind::global_queue);
    g->label = "org.ivrelssh.global";
    return g;
  }();
  return q;
}

bool testing_should_fail_source() { return countdown_hits(g_fail_source_nth); }

void queue_retain_internal(Queue* q) {
  if (q->kind == Kind::serial_queue) q->refs.fetch_add(1);
}

void queue_release_internal(Queue* q) {
  if (q->kind != Kind::serial_queue || q->refs.fetch_sub(1) != 1) return;
  // Last reference: no drain runs and nothing is queued any more.
  for (auto& s : q->specifics) {
    if (s.destructor) s.destructor(s.value);
  }
  delete q;
  g_live_queues.fetch_sub(1);
}

bool queue_enqueue_claim(Queue* q, WorkItem w) {
  g_pending_blocks.fetch_add(1);
  if (q->kind == Kind::global_queue) {
    global_pool().submit(Runnable{nullptr, w});
    return false;
  }
  bool schedule;
  {
    std::lock_guard lock(q->mu);
    q->items.push_back(w);
    schedule = !q->scheduled;
    q->scheduled = true;
  }
  if (schedule) queue_retain_internal(q);
  return schedule;
}

void queue_enqueue(Queue* q, WorkItem w) {
  if (queue_enqueue_claim(q, w)) queue_submit_claimed(q);
}

void queue_run_claimed(Queue* q) { run_drain(q); }

void queue_submit_claimed(Queue* q) { serial_pool().submit(Runnable{q, {}}); }

}  // namespace ivrel::dispatch

using namespace ivrel::dispatch;

extern "C" {

void dispatch_retain(dispatch_object_t object) {
  Object* o = as_object(object);
  if (o->kind == Kind::global_queue) return;
  if (o->xrefs.fetch_add(1) <= 0) client_crash("dispatch_retain of a released object");
}

void dispatch_release(dispatch_object_t object) {
  Object* o = as_object(object);
  if (o->kind == Kind::global_queue) return;
  long before = o->xrefs.fetch_sub(1);
  if (before > 1) return;
  if (before < 1) client_crash("over-release of an object");
  if (o->kind == Kind::source) {
    source_last_xref(reinterpret_cast<Source*>(o));
  } else {
    queue_release_internal(static_cast<Queue*>(o));
  }
}

void dispatch_set_context(dispatch_object_t object, void* context) {
  Object* o = as_object(object);
  if (o->kind == Kind::global_queue) return;
  o->context.store(context);
}

void dispatch_activate(dispatch_object_t object) {
  Object* o = as_object(object);
  if (o->kind == Kind::source) source_activate(reinterpret_cast<Source*>(o));
  // Queues are created active.
}

void dispatch_suspend(dispatch_object_t object) {
  Object* o = as_object(object);
  if (o->kind != Kind::source) client_crash("queues cannot be suspended in this dispatch layer");
  source_suspend(reinterpret_cast<Source*>(o));
}

void dispatch_resume(dispatch_object_t object) {
  Object* o = as_object(object);
  if (o->kind != Kind::source) client_crash("queues cannot be resumed in this dispatch layer");
  source_resume(reinterpret_cast<Source*>(o));
}

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr) {
  if (attr != DISPATCH_QUEUE_SERIAL) client_crash("only serial queues can be created");
  if (countdown_hits(g_fail_queue_nth)) return nullptr;
  auto* q = new (std::nothrow) Queue(Kind::serial_queue);
  if (!q) return nullptr;
  if (label) q->label = label;
  g_live_queues.fetch_add(1);
  return reinterpret_cast<dispatch_queue_t>(q);
}

dispatch_queue_t dispatch_get_global_queue(long, unsigned long) {
  return reinterpret_cast<dispatch_queue_t>(global_queue());
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  Queue* q = queue ? as_queue(queue) : t_current_queue;
  return q ? q->label.c_str() : "";
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  queue_enqueue(as_queue(queue), WorkItem{work, context});
}

}  // extern "C"

namespace ivrel::dispatch {
namespace {

// Runs `work` on this thread as the queue's when the serial queue is idle,
// else queues it. With `drain`, what was queued behind it meanwhile runs here
// too (a batch at most); without, it goes to a worker.
void run_here_if_idle(dispatch_queue_t queue, void* context, dispatch_function_t work, bool drain) {
  Queue* q = as_queue(queue);
  bool run_here = false;
  if (q->kind == Kind::serial_queue && t_current_queue != q) {
    std::lock_guard lock(q->mu);
    if (!q->scheduled) {
      q->scheduled = true;  // claimed: nothing else runs on it meanwhile
      run_here = true;
    }
  }
  if (!run_here) {
    dispatch_async_f(queue, context, work);
    return;
  }
  queue_retain_internal(q);
  Queue* outer = t_current_queue;
  t_current_queue = q;
  work(context);
  if (drain) {
    run_drain(q);  // ends the claim, or passes it to a worker after a batch
    t_current_queue = outer;
    return;
  }
  t_current_queue = outer;
  bool more;
  {
    std::lock_guard lock(q->mu);
    more = !q->items.empty();
    if (!more) q->scheduled = false;
  }
  if (more)
    queue_submit_claimed(q);  // the drain keeps the claim's reference
  else
    queue_release_internal(q);
}

}  // namespace
}  // namespace ivrel::dispatch

extern "C" {

void dispatch_async_or_run_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  run_here_if_idle(queue, context, work, false);
}

void dispatch_async_or_drain_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  run_here_if_idle(queue, context, work, true);
}

void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor) {
  Queue* q = as_queue(queue);
  if (!key || q->kind == Kind::global_queue) return;
  Queue::Specific old{nullptr, nullptr, nullptr};
  {
    std::lock_guard lock(q->mu);
    auto it = q->specifics.begin();
    while (it != q->specifics.end() && it->key != key) ++it;
    if (it != q->specifics.end()) {
      old = *it;
      if (context) {
        *it = Queue::Specific{key, context, destructor};
      } else {
        q->specifics.erase(it);
      }
    } else if (context) {
      q->specifics.push_back(Queue::Specific{key, context, destructor});
    }
  }
  if (old.destructor) old.destructor(old.value);
}

void* dispatch_queue_get_specific(dispatch_queue_t queue, const void* key) {
  Queue* q = as_queue(queue);
  std::lock_guard lock(q->mu);
  for (auto& s : q->specifics) {
    if (s.key == key) return s.value;
  }
  return nullptr;
}

void* dispatch_get_specific(const void* key) {
  Queue* q = t_current_queue;
  return q ? dispatch_queue_get_specific(reinterpret_cast<dispatch_queue_t>(q), key) : nullptr;
}

void dispatch_assert_queue(dispatch_queue_t queue) {
  if (t_current_queue == as_queue(queue)) return;
  std::fprintf(stderr, "dispatch_assert_queue: expected to run on queue '%s', running on '%s'\n",
               as_queue(queue)->label.c_str(), t_current_queue ? t_current_queue->label.c_str() : "no queue");
  client_crash("block was expected to execute on another queue");
}

void dispatch_assert_queue_not(dispatch_queue_t queue) {
  if (t_current_queue != as_queue(queue)) return;
  std::fprintf(stderr, "dispatch_assert_queue_not: running on queue '%s'\n", as_queue(queue)->label.c_str());
  client_crash("block was expected not to execute on this queue");
}

void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function) {
  constexpr long kDone = ~0l;
  if (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) == kDone) return;
  static std::mutex* mu = new std::mutex;
  static std::condition_variable* cv = new std::condition_variable;
  std::unique_lock lock(*mu);
  for (;;) {
    long v = __atomic_load_n(predicate, __ATOMIC_ACQUIRE);
    if (v == kDone) return;
    if (v == 0) break;
    cv->wait(lock);  // another thread runs the function
  }
  __atomic_store_n(predicate, 1l, __ATOMIC_RELAXED);
  lock.unlock();
  function(context);
  lock.lock();
  __atomic_store_n(predicate, kDone, __ATOMIC_RELEASE);
  cv->notify_all();
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  if (when == DISPATCH_TIME_FOREVER) return DISPATCH_TIME_FOREVER;
  uint64_t base = when == DISPATCH_TIME_NOW ? monotonic_now() : when;
  if (delta >= 0) {
    uint64_t d = static_cast<uint64_t>(delta);
    return base >= DISPATCH_TIME_FOREVER - d ? DISPATCH_TIME_FOREVER : base + d;
  }
  uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
  return base > d ? base - d : 1;
}

long dispatch_testing_live_queues(void) { return g_live_queues.load(); }
long dispatch_testing_live_sources(void) { return g_live_sources.load(); }
long dispatch_testing_pending_blocks(void) { return g_pending_blocks.load(); }

int dispatch_testing_wait_counts(long queues, long sources, long pending_blocks, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (g_live_queues.load() == queues && g_live_sources.load() == sources && g_pending_blocks.load() == pending_blocks)
      return 1;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void dispatch_testing_fail_source_create(unsigned long nth) { g_fail_source_nth.store(nth); }
void dispatch_testing_fail_queue_create(unsigned long nth) { g_fail_queue_nth.store(nth); }

}  // extern "C"

void dispatch_async(dispatch_queue_t queue, std::function<void()> work) {
  dispatch_async_f(queue, new std::function<void()>(std::move(work)), call_function);
}

void dispatch_async_or_run(dispatch_queue_t queue, std::function<void()> work) {
  dispatch_async_or_run_f(queue, new std::function<void()>(std::move(work)), call_function);
}
