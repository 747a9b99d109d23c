// Shared internals of the dispatch layer: the object header, queues and the
// hooks between the queue side (queue.cpp) and the source side (source.cpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "ssh/dispatch/dispatch.h"

namespace ivrel::dispatch {

enum class Kind : uint8_t { serial_queue, global_queue, source };

// Every object has two counts, as in libdispatch: `xrefs` are the caller's
// references (dispatch_retain/release); `refs` are internal ones (the
// callers' references together hold one, and so does every queued block,
// running drain and event that still needs the object). The object is freed
// when `refs` reaches 0.
struct Object {
  explicit Object(Kind k) : kind(k) {}
  const Kind kind;
  std::atomic<long> xrefs{1};
  std::atomic<long> refs{1};
  std::atomic<void*> context{nullptr};
};

struct WorkItem {
  dispatch_function_t fn;
  void* ctx;
};

struct Queue : Object {
  explicit Queue(Kind k) : Object(k) {}
  struct Specific {
    const void* key;
    void* value;
    dispatch_function_t destructor;
  };
  std::string label;
  std::mutex mu;               // guards the fields below
  std::deque<WorkItem> items;  // serial queues only
  bool scheduled = false;      // a drain is queued or running (holds one ref)
  std::vector<Specific> specifics;
};

struct Source;

inline Object* as_object(dispatch_object_t o) { return reinterpret_cast<Object*>(o); }
inline Queue* as_queue(dispatch_queue_t q) { return reinterpret_cast<Queue*>(q); }
inline Source* as_source(dispatch_source_t s) { return reinterpret_cast<Source*>(s); }

Queue* global_queue();

// Queue side, used by sources.
void queue_retain_internal(Queue* q);
void queue_release_internal(Queue* q);
// Queues one work item; counts it as a pending block until it has run.
void queue_enqueue(Queue* q, WorkItem w);
// Like queue_enqueue, but when the item makes an idle serial queue runnable,
// the queue is claimed for the caller instead of handed to a worker: true,
// and the caller then runs it (queue_run_claimed) or hands it on
// (queue_submit_claimed).
bool queue_enqueue_claim(Queue* q, WorkItem w);
void queue_run_claimed(Queue* q);
void queue_submit_claimed(Queue* q);
// Starts a thread that blocks the asynchronous signals (they belong to the
// program's main thread) and runs fn; aborts when no thread can be made.
void start_thread(void (*fn)(void*), void* arg);

// Source side, used by the generic object calls.
void source_last_xref(Source* s);
void source_release_internal(Source* s);
void source_activate(Source* s);
void source_suspend(Source* s);
void source_resume(Source* s);

// Counters behind dispatch_testing.h.
extern std::atomic<long> g_live_sources;
bool testing_should_fail_source();

[[noreturn]] void client_crash(const char* what);

}  // namespace ivrel::dispatch
