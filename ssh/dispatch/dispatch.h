// Dispatch queues and sources: the small libdispatch-compatible layer the SSH
// library runs on. Names, types and behaviour follow libdispatch for the
// subset below, so code written against libdispatch runs unchanged here.
//
// Objects
//   Queues and sources are reference counted (dispatch_retain/release). The
//   global concurrent queue is never freed. Releasing the last reference of a
//   source that is inactive or suspended aborts the process (its cancel
//   handler could never run); releasing the last reference of an active,
//   uncancelled source cancels it.
//
// Queues
//   - A serial queue (dispatch_queue_create) runs one block at a time, in the
//     order the blocks were submitted; different serial queues run in
//     parallel. Submitting a block happens-before it runs, and a block
//     happens-before the next block of the same queue.
//   - Serial queues and the global concurrent queue have separate worker
//     pools, both growing on demand: blocking jobs on the global queue
//     (name resolution, agent talks, key decryption) never hold up a serial
//     queue.
//   - A block may release the last reference to the queue it runs on; the
//     queue is freed after the block returns (and after any blocks still
//     queued behind it).
//   - dispatch_get_specific and dispatch_assert_queue look at the queue the
//     calling thread is draining right now.
//
// Sources (READ and WRITE on a descriptor, TIMER)
//   - A new source is inactive and delivers nothing until dispatch_activate,
//     or dispatch_resume, which activates an inactive source whose suspend
//     count is 0. Suspend/resume are counted; resuming a source that is
//     neither suspended nor inactive aborts the process.
//   - Readiness is level-triggered and coalesced: at most one event handler
//     of a source is queued or running at a time; when it returns and the
//     source is still active and not suspended, a descriptor that is still
//     ready fires again, whether or not the handler drained it. End of file,
//     hang-up and error conditions wake both the READ and the WRITE source of
//     a descriptor (so a failed non-blocking connect wakes its WRITE source).
//     A READ and a WRITE source may watch one descriptor at the same time.
//   - A suspended source starts no new event handler; a handler already
//     running finishes.
//   - dispatch_source_cancel: no new event handler starts afterwards; the
//     descriptor stops being watched before dispatch_source_cancel returns, so
//     the cancel handler may close it (descriptor numbers are reused). The
//     cancel handler runs exactly once, on the target queue, after the last
//     event handler has returned, and only once the source is active and not
//     suspended: a suspended source must be resumed before its cancellation
//     completes.
//   - Timers run on CLOCK_MONOTONIC and never fire before their deadline
//     (the leeway argument is accepted and not used: a timer fires as soon
//     after its deadline as the event thread wakes).
//     An interval of DISPATCH_TIME_FOREVER (or 0) makes a one-shot timer; a
//     start of DISPATCH_TIME_FOREVER leaves the timer disarmed. A fired timer
//     stays alive until cancelled. dispatch_source_set_timer on a live timer
//     replaces its schedule and drops fires not yet delivered. Fires that
//     happen while the handler is queued, running or suspended are coalesced
//     into one event; dispatch_source_get_data tells how many.
//   - Handlers may suspend, resume or cancel their own and other sources,
//     create new ones, free their context and release their queue.
//
// Not provided: dispatch_sync, dispatch_after, groups, semaphores, barriers,
// target-queue changes, QoS, dispatch_data/io, signal/proc/vnode sources,
// suspension of queues, concurrent queues other than the global one.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <functional>
#include <type_traits>
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*dispatch_function_t)(void*);
typedef uint64_t dispatch_time_t;
typedef long dispatch_once_t;

#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
#define NSEC_PER_SEC 1000000000ull
#define NSEC_PER_MSEC 1000000ull
#define USEC_PER_SEC 1000000ull
#define NSEC_PER_USEC 1000ull

#define DISPATCH_QUEUE_PRIORITY_HIGH 2
#define DISPATCH_QUEUE_PRIORITY_DEFAULT 0
#define DISPATCH_QUEUE_PRIORITY_LOW (-2)
#define DISPATCH_QUEUE_PRIORITY_BACKGROUND (-32768)

// Object handles. In C++ the queue and source types convert to
// dispatch_object_t by inheritance, in C through a transparent union, as in
// libdispatch.
#ifdef __cplusplus
struct dispatch_object_s {};
typedef struct dispatch_object_s* dispatch_object_t;
typedef struct dispatch_queue_s : public dispatch_object_s{} * dispatch_queue_t;
typedef struct dispatch_source_s : public dispatch_object_s{} * dispatch_source_t;
#else
struct dispatch_object_s;
struct dispatch_queue_s;
struct dispatch_source_s;
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_source_s* dispatch_source_t;
typedef union {
  struct dispatch_object_s* _do;
  struct dispatch_queue_s* _dq;
  struct dispatch_source_s* _ds;
} dispatch_object_t __attribute__((__transparent_union__));
#endif

typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
#define DISPATCH_QUEUE_SERIAL ((dispatch_queue_attr_t)0)
#define DISPATCH_CURRENT_QUEUE_LABEL ((dispatch_queue_t)0)

typedef const struct dispatch_source_type_s* dispatch_source_type_t;
extern const struct dispatch_source_type_s _dispatch_source_type_read;
extern const struct dispatch_source_type_s _dispatch_source_type_write;
extern const struct dispatch_source_type_s _dispatch_source_type_timer;
#define DISPATCH_SOURCE_TYPE_READ (&_dispatch_source_type_read)
#define DISPATCH_SOURCE_TYPE_WRITE (&_dispatch_source_type_write)
#define DISPATCH_SOURCE_TYPE_TIMER (&_dispatch_source_type_timer)

// Objects in general.
void dispatch_retain(dispatch_object_t object);
void dispatch_release(dispatch_object_t object);
void dispatch_set_context(dispatch_object_t object, void* context);
void dispatch_activate(dispatch_object_t object);
void dispatch_suspend(dispatch_object_t object);  // sources only
void dispatch_resume(dispatch_object_t object);   // sources only

// Queues. A null label is allowed. Returns null when the queue cannot be made.
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
dispatch_queue_t dispatch_get_global_queue(long identifier, unsigned long flags);
const char* dispatch_queue_get_label(dispatch_queue_t queue);
void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Not in libdispatch: like dispatch_async_f, but when the serial queue is
// idle the work runs at once on the calling thread, as the queue's (the
// caller's own queue, if any, stays held meanwhile), instead of waking a
// worker for it; work queued behind it meanwhile goes to a worker as usual.
// For a short step whose caller waits for nothing the queue's work may
// need: it saves the wake-up and the hand-over of the data between threads.
void dispatch_async_or_run_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// The same, but what the work queues on that queue meanwhile (a write it
// leaves for a pass behind it) also runs here before the call returns.
void dispatch_async_or_drain_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor);
void* dispatch_queue_get_specific(dispatch_queue_t queue, const void* key);
void* dispatch_get_specific(const void* key);
void dispatch_assert_queue(dispatch_queue_t queue);      // aborts when not on it
void dispatch_assert_queue_not(dispatch_queue_t queue);  // aborts when on it

void dispatch_once_f(dispatch_once_t* predicate, void* context, dispatch_function_t function);

// Monotonic nanoseconds: `when` (DISPATCH_TIME_NOW for the current time)
// plus delta; saturates at DISPATCH_TIME_FOREVER.
dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);

// Sources. handle is the descriptor for READ/WRITE and 0 for TIMER; mask 0.
// A null queue means the global queue. Returns null when the source cannot
// be made.
dispatch_source_t dispatch_source_create(dispatch_source_type_t type, uintptr_t handle, unsigned long mask,
                                         dispatch_queue_t queue);
void dispatch_source_set_event_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_set_cancel_handler_f(dispatch_source_t source, dispatch_function_t handler);
void dispatch_source_cancel(dispatch_source_t source);
long dispatch_source_testcancel(dispatch_source_t source);
uintptr_t dispatch_source_get_handle(dispatch_source_t source);
// Inside an event handler: for a timer, the number of fires coalesced into
// this event; for READ and WRITE sources, 1.
unsigned long dispatch_source_get_data(dispatch_source_t source);
void dispatch_source_set_timer(dispatch_source_t source, dispatch_time_t start, uint64_t interval, uint64_t leeway);

#ifdef __cplusplus
}  // extern "C"

// C++ callables in place of libdispatch's blocks.
void dispatch_async(dispatch_queue_t queue, std::function<void()> work);
void dispatch_async_or_run(dispatch_queue_t queue, std::function<void()> work);
void dispatch_source_set_event_handler(dispatch_source_t source, std::function<void()> handler);
void dispatch_source_set_cancel_handler(dispatch_source_t source, std::function<void()> handler);

template <typename F>
inline void dispatch_once(dispatch_once_t* predicate, F&& function) {
  using Fn = std::remove_reference_t<F>;
  if (__atomic_load_n(predicate, __ATOMIC_ACQUIRE) == ~0l) return;
  dispatch_once_f(predicate, const_cast<void*>(static_cast<const void*>(&function)),
                  [](void* f) { (*static_cast<Fn*>(f))(); });
}
#endif
