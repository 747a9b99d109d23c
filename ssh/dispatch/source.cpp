// Dispatch sources: descriptor readiness (READ, WRITE) and timers, driven by
// event threads.
//
// Event threads wait in one level-triggered, one-shot epoll set. A thread
// woken by events fires their sources and runs the first serial queue they
// make runnable itself; the others go to the worker pool, so a socket event
// reaches its handler without a hand-off to another thread. One thread waits
// for events at a time, and a thread that comes back from its handlers while
// another waits parks instead: the next event of a connection whose handler
// just ran is taken by the same thread, on the same processor, rather than
// by another woken elsewhere. A handler that takes long, or waits for
// another source, still never stops event delivery: a watchdog that ticks
// while handlers run without a waiting thread behind them unparks (or
// starts, up to a cap) another waiting thread once the same run has lasted
// a tick; past the cap a woken thread hands its queue to the pool as well.
//
// Each descriptor with sources has one `FdWatch` carrying all of its sources;
// its epoll interest is the union of its *armed* sources (active, not
// suspended, not cancelled, no event handler queued or running). An event
// disarms the descriptor in the kernel, so nothing changes when the firing
// sources were its only armed ones; the interest is set again once a handler
// has returned. While the union is empty the descriptor stays disarmed, or
// leaves the set when it was armed (epoll would otherwise keep reporting
// hang-up and error). A fired source stops being armed until its handler has
// returned, which both coalesces events and makes the descriptor fire again
// afterwards if it is still ready. epoll entries carry (descriptor, watch
// generation) rather than pointers, so an event that was already collected
// when its watch went away is recognised as stale.
//
// Timers sit in an ordered set by deadline; a timerfd (absolute, monotonic)
// wakes an event thread at the earliest one. Fires that cannot be delivered
// at once accumulate in the source's data and are delivered as one event.
//
// All source state is guarded by one mutex. Handlers, cancel handlers and the
// destructors of handler callables always run without it held.

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>

#include "ssh/dispatch/dispatch_internal.h"

struct dispatch_source_type_s {
  int kind;
};

extern "C" {
const struct dispatch_source_type_s _dispatch_source_type_read = {0};
const struct dispatch_source_type_s _dispatch_source_type_write = {1};
const struct dispatch_source_type_s _dispatch_source_type_timer = {2};
}

namespace ivrel::dispatch {

enum class SourceKind { read = 0, write = 1, timer = 2 };

struct FdWatch;
using Callable = std::shared_ptr<std::function<void()>>;

struct Source : Object {
  Source(SourceKind k, int descriptor, unsigned long m, Queue* q)
      : Object(Kind::source), kind(k), fd(descriptor), mask(m), target(q) {}
  const SourceKind kind;
  const int fd;
  const unsigned long mask;
  Queue* const target;  // holds one internal reference

  // Guarded by g_mu.
  dispatch_function_t event_fn = nullptr;
  dispatch_function_t cancel_fn = nullptr;
  Callable event_cb;
  Callable cancel_cb;
  bool inactive = true;
  long suspend_count = 0;
  bool cancelled = false;
  bool cancel_queued = false;
  bool pending = false;         // an event handler is queued or running
  unsigned long data = 0;       // timer fires not yet delivered
  unsigned long delivered = 0;  // what dispatch_source_get_data reports in the handler
  FdWatch* watch = nullptr;
  uint64_t interval = DISPATCH_TIME_FOREVER;
  uint64_t deadline = DISPATCH_TIME_FOREVER;
  bool in_timer_set = false;
};

struct FdWatch {
  int fd;
  uint32_t generation;
  std::vector<Source*> sources;
  uint32_t registered = 0;  // events armed in the epoll set, when in_epoll (0: disarmed by an event)
  bool in_epoll = false;
  bool always_ready = false;  // epoll refused the descriptor (regular file)
};

namespace {

constexpr uint64_t kTimerTag = ~0ull;
constexpr int kMaxEventThreads = 16;
constexpr uint32_t kReadEvents = EPOLLIN | EPOLLRDHUP;
constexpr uint32_t kReadWake = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr uint32_t kWriteWake = EPOLLOUT | EPOLLHUP | EPOLLERR;

struct EventLoop {
  std::mutex mu;  // g_mu: guards every source, watch and the timer set
  int epfd = -1;
  int tfd = -1;
  std::unordered_map<int, FdWatch*> watches;
  uint32_t next_generation = 1;
  std::set<std::pair<uint64_t, Source*>> timers;
  uint64_t programmed = DISPATCH_TIME_FOREVER;
  std::atomic<int> threads{0};  // event threads started (changed under mu)
  std::atomic<int> waiting{0};  // event threads in, or on their way to, epoll_wait
  // Handlers run by event threads while no other thread waited, and a count
  // of such runs begun, by which the watchdog tells a run that lasts.
  std::atomic<int> unwatched_runs{0};
  std::atomic<uint64_t> runs_begun{0};
  std::atomic<bool> watchdog_resting{false};  // waits without a tick until a run begins
  std::mutex watchdog_mu;
  std::condition_variable watchdog_cv;
  std::atomic<int> parked{0};  // event threads waiting to be unparked
  std::mutex park_mu;
  std::condition_variable park_cv;
  int unparks = 0;  // guarded by park_mu
};

void event_thread(void* arg);
void watchdog_thread(void* arg);
void collect_events(EventLoop& l, const epoll_event* events, int n);
bool add_listener(EventLoop& l);

EventLoop& loop() {
  static EventLoop* l = [] {
    auto* e = new EventLoop;
    e->epfd = epoll_create1(EPOLL_CLOEXEC);
    e->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (e->epfd < 0 || e->tfd < 0) client_crash("the dispatch event thread cannot create its epoll set");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = kTimerTag;
    if (epoll_ctl(e->epfd, EPOLL_CTL_ADD, e->tfd, &ev) != 0) client_crash("timerfd cannot be watched");
    e->threads = 1;
    e->waiting = 1;
    start_thread(event_thread, e);
    start_thread(watchdog_thread, e);
    return e;
  }();
  return *l;
}

bool deliverable(const Source* s) { return !s->inactive && s->suspend_count == 0 && !s->cancelled && !s->pending; }

uint64_t now_ns() { return dispatch_time(DISPATCH_TIME_NOW, 0); }

void source_invoke(void* p);
void source_cancel_invoke(void* p);

// Set on the event thread while it holds the lock: its fires are queued
// after the unlock, so that waking workers never wait for the lock.
thread_local std::vector<Source*>* t_fired = nullptr;

// Queues the event handler of a deliverable source.
void fire(Source* s) {
  s->pending = true;
  s->refs.fetch_add(1);
  if (t_fired)
    t_fired->push_back(s);
  else
    queue_enqueue(s->target, WorkItem{source_invoke, s});
}

// Brings the epoll registration of a descriptor in line with its armed sources.
void update_watch(EventLoop& l, FdWatch* w) {
  uint32_t want = 0;
  for (Source* s : w->sources) {
    if (deliverable(s)) want |= s->kind == SourceKind::read ? kReadEvents : EPOLLOUT;
  }
  if (w->always_ready) {
    for (Source* s : w->sources) {
      if (deliverable(s)) fire(s);
    }
    return;
  }
  epoll_event ev{};
  ev.events = want | EPOLLONESHOT;
  ev.data.u64 = (static_cast<uint64_t>(w->generation) << 32) | static_cast<uint32_t>(w->fd);
  if (want == 0) {
    // A descriptor an event has disarmed reports nothing more; an armed one
    // leaves the set.
    if (w->in_epoll && w->registered != 0) {
      epoll_ctl(l.epfd, EPOLL_CTL_DEL, w->fd, nullptr);
      w->in_epoll = false;
    }
    return;
  }
  if (w->in_epoll && want == w->registered) return;
  int rc = -1;
  if (w->in_epoll) {
    rc = epoll_ctl(l.epfd, EPOLL_CTL_MOD, w->fd, &ev);
    if (rc != 0 && errno == ENOENT) w->in_epoll = false;  // closed and reopened under us
  }
  if (!w->in_epoll) rc = epoll_ctl(l.epfd, EPOLL_CTL_ADD, w->fd, &ev);
  if (rc == 0) {
    w->in_epoll = true;
    w->registered = want;
    return;
  }
  // epoll refuses regular files and directories (always ready for I/O) and
  // bad descriptors; let the handler find out with its own read or write.
  w->in_epoll = false;
  w->always_ready = true;
  update_watch(l, w);
}

// Sets the timerfd for the earliest deadline. A deadline later than the one
// the timerfd holds leaves it as it is: it then fires early, finds nothing
// due and is set again (a timer moved on every read of a socket would
// otherwise cost two timerfd calls each time).
void program_timerfd(EventLoop& l) {
  uint64_t first = l.timers.empty() ? DISPATCH_TIME_FOREVER : l.timers.begin()->first;
  if (first >= l.programmed) return;
  l.programmed = first;
  uint64_t at = first == 0 ? 1 : first;
  itimerspec its{};
  its.it_value.tv_sec = static_cast<time_t>(at / NSEC_PER_SEC);
  its.it_value.tv_nsec = static_cast<long>(at % NSEC_PER_SEC);
  timerfd_settime(l.tfd, TFD_TIMER_ABSTIME, &its, nullptr);
}

void timer_unschedule(EventLoop& l, Source* s) {
  if (!s->in_timer_set) return;
  l.timers.erase({s->deadline, s});
  s->in_timer_set = false;
  program_timerfd(l);
}

void timer_schedule(EventLoop& l, Source* s, uint64_t deadline) {
  s->deadline = deadline;
  s->in_timer_set = true;
  l.timers.insert({deadline, s});
  program_timerfd(l);
}

void run_due_timers(EventLoop& l) {
  uint64_t now = now_ns();
  while (!l.timers.empty() && l.timers.begin()->first <= now) {
    Source* s = l.timers.begin()->second;
    l.timers.erase(l.timers.begin());
    s->in_timer_set = false;
    unsigned long fires = 1;
    if (s->interval != DISPATCH_TIME_FOREVER) {
      uint64_t missed = (now - s->deadline) / s->interval;
      fires += static_cast<unsigned long>(missed);
      uint64_t step = (missed + 1) * s->interval;
      uint64_t next = s->deadline >= DISPATCH_TIME_FOREVER - step ? DISPATCH_TIME_FOREVER : s->deadline + step;
      if (next != DISPATCH_TIME_FOREVER) {
        s->deadline = next;
        s->in_timer_set = true;
        l.timers.insert({next, s});
      }
    }
    s->data += fires;
    if (deliverable(s)) fire(s);
  }
  program_timerfd(l);
}

// The watchdog's tick: the longest a handler that waits for something can
// hold up event delivery is about two of them. After this many quiet ticks
// it rests until the next run begins.
constexpr auto kWatchdogTick = std::chrono::milliseconds(5);
constexpr int kQuietTicks = 10;

// Runs the claimed queue on this thread; with no other thread waiting for
// events, under the watchdog's eye.
void run_here(EventLoop& l, Queue* own) {
  if (l.waiting.load() > 0) {
    queue_run_claimed(own);
    return;
  }
  l.unwatched_runs.fetch_add(1);
  l.runs_begun.fetch_add(1);
  if (l.watchdog_resting.load()) {
    std::lock_guard lock(l.watchdog_mu);
    l.watchdog_resting.store(false);
    l.watchdog_cv.notify_one();
  }
  queue_run_claimed(own);
  l.unwatched_runs.fetch_sub(1);
}

// Whether a thread can be made to wait for events while this one runs
// handlers: one waits, is parked, or may still be started.
bool listener_possible(EventLoop& l) {
  return l.waiting.load() > 0 || l.parked.load() > 0 || l.threads.load() < kMaxEventThreads;
}

// A thread back from its handlers while another waits for events parks
// until the watchdog needs it (it then comes back counted as waiting).
void park(EventLoop& l) {
  std::unique_lock lock(l.park_mu);
  l.parked.fetch_add(1);
  l.park_cv.wait(lock, [&] { return l.unparks > 0; });
  --l.unparks;
  l.parked.fetch_sub(1);
}

void event_thread(void* arg) {
  auto& l = *static_cast<EventLoop*>(arg);
  epoll_event events[128];
  std::vector<Source*> fired;
  fired.reserve(128);
  for (;;) {
    int n = epoll_wait(l.epfd, events, 128, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      client_crash("epoll_wait failed in the dispatch event thread");
    }
    l.waiting.fetch_sub(1);
    {
      std::lock_guard lock(l.mu);
      t_fired = &fired;
      collect_events(l, events, n);
      t_fired = nullptr;
    }
    Queue* own = nullptr;
    for (Source* s : fired) {
      if (!queue_enqueue_claim(s->target, WorkItem{source_invoke, s})) continue;
      if (own)
        queue_submit_claimed(s->target);
      else
        own = s->target;
    }
    fired.clear();
    if (own) {
      if (listener_possible(l))
        run_here(l, own);
      else
        queue_submit_claimed(own);
    }
    // One thread waiting for events is enough.
    if (l.waiting.fetch_add(1) > 0) {
      l.waiting.fetch_sub(1);
      park(l);
    }
  }
}

// Makes one more thread wait for events: a parked one, or a new one below
// the cap. True when there is one.
bool add_listener(EventLoop& l) {
  {
    std::lock_guard lock(l.park_mu);
    if (l.parked.load() > l.unparks) {
      l.waiting.fetch_add(1);
      ++l.unparks;
      l.park_cv.notify_one();
      return true;
    }
  }
  std::lock_guard lock(l.mu);
  if (l.threads >= kMaxEventThreads) return false;
  ++l.threads;
  l.waiting.fetch_add(1);
  start_thread(event_thread, &l);
  return true;
}

// Ticks while handlers run with no thread waiting for events behind them;
// when the same runs have lasted a whole tick, another thread is made to
// wait. Rests once no such run has been seen for a while.
void watchdog_thread(void* arg) {
  auto& l = *static_cast<EventLoop*>(arg);
  uint64_t seen = 0;
  int quiet = 0;
  for (;;) {
    {
      std::unique_lock lock(l.watchdog_mu);
      if (quiet >= kQuietTicks) {
        l.watchdog_resting.store(true);
        l.watchdog_cv.wait(lock, [&] { return !l.watchdog_resting.load() || l.unwatched_runs.load() > 0; });
        l.watchdog_resting.store(false);
        quiet = 0;
      } else {
        l.watchdog_cv.wait_for(lock, kWatchdogTick);
      }
    }
    uint64_t begun = l.runs_begun.load();
    if (l.unwatched_runs.load() == 0) {
      ++quiet;
    } else {
      quiet = 0;
      if (begun == seen && l.waiting.load() == 0) add_listener(l);
    }
    seen = begun;
  }
}

// Fires the sources of the collected events and the due timers; called
// with the lock held.
void collect_events(EventLoop& l, const epoll_event* events, int n) {
  bool timers_due = false;
  for (int i = 0; i < n; ++i) {
    uint64_t tag = events[i].data.u64;
    if (tag == kTimerTag) {
      uint64_t expirations;
      while (read(l.tfd, &expirations, sizeof expirations) > 0) {
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLONESHOT;
      ev.data.u64 = kTimerTag;
      epoll_ctl(l.epfd, EPOLL_CTL_MOD, l.tfd, &ev);
      l.programmed = DISPATCH_TIME_FOREVER;  // it expired, so it holds nothing now
      timers_due = true;
      continue;
    }
    int fd = static_cast<int>(tag & 0xffffffffu);
    auto it = l.watches.find(fd);
    if (it == l.watches.end()) continue;
    FdWatch* w = it->second;
    if (w->generation != static_cast<uint32_t>(tag >> 32) || !w->in_epoll) continue;  // stale
    uint32_t bits = events[i].events;
    w->registered = 0;  // the event disarmed it
    for (Source* s : w->sources) {
      uint32_t wake = s->kind == SourceKind::read ? kReadWake : kWriteWake;
      if ((bits & wake) && deliverable(s)) fire(s);
    }
    update_watch(l, w);
  }
  if (timers_due || (!l.timers.empty() && l.timers.begin()->first <= now_ns())) run_due_timers(l);
}

// Queues the cancel handler once the source may complete its cancellation:
// cancelled, active, not suspended, and no event handler queued or running.
void maybe_queue_cancel(Source* s) {
  if (!s->cancelled || s->cancel_queued || s->inactive || s->suspend_count > 0 || s->pending) return;
  s->cancel_queued = true;
  s->refs.fetch_add(1);
  queue_enqueue(s->target, WorkItem{source_cancel_invoke, s});
}

// The source became active and unsuspended (or finished a handler): watch its
// descriptor again, deliver coalesced timer fires, or finish a cancellation.
void rearm(EventLoop& l, Source* s) {
  if (s->cancelled) {
    maybe_queue_cancel(s);
    return;
  }
  if (!deliverable(s)) return;
  if (s->watch) {
    update_watch(l, s->watch);
  } else if (s->data > 0) {
    fire(s);
  }
}

void cancel_locked(EventLoop& l, Source* s) {
  if (s->cancelled) return;
  s->cancelled = true;
  if (FdWatch* w = s->watch) {
    s->watch = nullptr;
    std::erase(w->sources, s);
    if (w->sources.empty()) {
      if (w->in_epoll) epoll_ctl(l.epfd, EPOLL_CTL_DEL, w->fd, nullptr);
      l.watches.erase(w->fd);
      delete w;
    } else {
      update_watch(l, w);
    }
  }
  timer_unschedule(l, s);
  s->data = 0;
  maybe_queue_cancel(s);
}

void call(dispatch_function_t fn, const Callable& cb, void* context) {
  if (cb) {
    (*cb)();
  } else if (fn) {
    fn(context);
  }
}

void source_invoke(void* p) {
  auto* s = static_cast<Source*>(p);
  auto& l = loop();
  dispatch_function_t fn = nullptr;
  Callable cb;
  bool run;
  {
    std::lock_guard lock(l.mu);
    run = !s->cancelled && !s->inactive && s->suspend_count == 0;
    if (run && s->kind == SourceKind::timer) {
      s->delivered = s->data;
      s->data = 0;
      run = s->delivered > 0;  // a new schedule dropped the fires
    } else {
      s->delivered = 1;
    }
    if (run) {
      fn = s->event_fn;
      cb = s->event_cb;
    } else {
      // Cancelled, or suspended after the event was queued (resuming re-arms).
      s->pending = false;
      rearm(l, s);
    }
  }
  if (run) {
    call(fn, cb, s->context.load());
    cb.reset();
    std::lock_guard lock(l.mu);
    s->pending = false;
    rearm(l, s);
  }
  source_release_internal(s);
}

void source_cancel_invoke(void* p) {
  auto* s = static_cast<Source*>(p);
  auto& l = loop();
  dispatch_function_t fn;
  Callable cb, event_cb;
  {
    std::lock_guard lock(l.mu);
    fn = s->cancel_fn;
    cb = std::move(s->cancel_cb);
    event_cb = std::move(s->event_cb);
    s->cancel_fn = nullptr;
    s->event_fn = nullptr;
  }
  event_cb.reset();
  call(fn, cb, s->context.load());
  cb.reset();
  // One reference for this work item and the one the source held for its
  // life until cancellation completed.
  source_release_internal(s);
  source_release_internal(s);
}

// Installs a handler: a function of the context, or a callable. The handler
// it replaces is destroyed after the lock is released.
void set_handler(Source* s, bool cancel, dispatch_function_t fn, Callable cb) {
  Callable old;
  std::lock_guard lock(loop().mu);
  (cancel ? s->cancel_fn : s->event_fn) = fn;
  old = std::exchange(cancel ? s->cancel_cb : s->event_cb, std::move(cb));
}

}  // namespace

void source_release_internal(Source* s) {
  if (s->refs.fetch_sub(1) != 1) return;
  Queue* target = s->target;
  delete s;
  g_live_sources.fetch_sub(1);
  queue_release_internal(target);
}

void source_last_xref(Source* s) {
  auto& l = loop();
  {
    std::lock_guard lock(l.mu);
    if (s->inactive) client_crash("release of an inactive source");
    if (s->suspend_count > 0) client_crash("release of a suspended source");
    cancel_locked(l, s);
  }
  source_release_internal(s);
}

void source_activate(Source* s) {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  if (!s->inactive) return;
  s->inactive = false;
  if (s->suspend_count == 0) rearm(l, s);
}

void source_suspend(Source* s) {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  ++s->suspend_count;
  if (s->watch && s->suspend_count == 1) update_watch(l, s->watch);
}

void source_resume(Source* s) {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  if (s->suspend_count > 0) {
    --s->suspend_count;
  } else if (s->inactive) {
    s->inactive = false;
  } else {
    client_crash("over-resume of a source");
  }
  if (!s->inactive && s->suspend_count == 0) rearm(l, s);
}

}  // namespace ivrel::dispatch

using namespace ivrel::dispatch;

extern "C" {

void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  set_handler(as_source(source), false, handler, nullptr);
}

void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler) {
  set_handler(as_source(source), true, handler, nullptr);
}

dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long mask,
                                         dispatch_queue_t queue) {
  if (!type) return nullptr;
  auto kind = static_cast<SourceKind>(type->kind);
  if (kind != SourceKind::timer && handle > 0x7fffffffu) return nullptr;
  if (testing_should_fail_source()) return nullptr;
  Queue* target = queue ? as_queue(queue) : global_queue();
  int fd = kind == SourceKind::timer ? -1 : static_cast<int>(handle);
  auto* s = new (std::nothrow) Source(kind, fd, mask, target);
  if (!s) return nullptr;
  // The life reference, given back once the cancel handler has run.
  s->refs.fetch_add(1);
  queue_retain_internal(target);
  g_live_sources.fetch_add(1);
  if (kind != SourceKind::timer) {
    auto& l = loop();
    std::lock_guard lock(l.mu);
    FdWatch*& w = l.watches[fd];
    if (!w) w = new FdWatch{fd, l.next_generation++, {}};
    w->sources.push_back(s);
    s->watch = w;
  }
  return reinterpret_cast<dispatch_source_t>(s);
}

void dispatch_source_cancel(dispatch_source_t source) {
  auto& l = loop();
  std::lock_guard lock(l.mu);
  cancel_locked(l, as_source(source));
}

long dispatch_source_testcancel(dispatch_source_t source) {
  std::lock_guard lock(loop().mu);
  return as_source(source)->cancelled ? 1 : 0;
}

uintptr_t dispatch_source_get_handle(dispatch_source_t source) {
  Source* s = as_source(source);
  return s->kind == SourceKind::timer ? 0 : static_cast<uintptr_t>(s->fd);
}

unsigned long dispatch_source_get_data(dispatch_source_t source) {
  std::lock_guard lock(loop().mu);
  return as_source(source)->delivered;
}

void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t) {
  Source* s = as_source(source);
  if (s->kind != SourceKind::timer) return;
  auto& l = loop();
  std::lock_guard lock(l.mu);
  if (s->cancelled) return;
  timer_unschedule(l, s);
  s->data = 0;
  s->interval = interval == 0 ? DISPATCH_TIME_FOREVER : interval;
  if (start == DISPATCH_TIME_FOREVER) return;
  timer_schedule(l, s, start == DISPATCH_TIME_NOW ? now_ns() : start);
}

}  // extern "C"

void dispatch_source_set_event_handler(dispatch_source_t source, std::function<void()> handler) {
  set_handler(as_source(source), false, nullptr, std::make_shared<std::function<void()>>(std::move(handler)));
}

void dispatch_source_set_cancel_handler(dispatch_source_t source, std::function<void()> handler) {
  set_handler(as_source(source), true, nullptr, std::make_shared<std::function<void()>>(std::move(handler)));
}
