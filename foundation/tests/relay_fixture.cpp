/*
 * Gives the relay tests a GLib main loop on its own thread and creates, stops and watches relays
 * there, while the test thread uses plain blocking sockets. Work on the relay goes through
 * MainLoopThread::run(), which hands a function to the loop and blocks until it has finished. A
 * TestRelay keeps a reference to its loop and uses it in its destructor, so the loop must be
 * declared first.
 */
#include "foundation/tests/relay_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "foundation/loopback_relay.h"

namespace ivrel::test {

// The context is made the thread's default before the loop runs, so that GIO objects created
// inside run() deliver their callbacks on this thread.
MainLoopThread::MainLoopThread() {
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    // Let pending closes and frees run before the context goes.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
}

MainLoopThread::~MainLoopThread() {
  // Quitting from inside the loop matters: a quit issued before g_main_loop_run has started would
  // be lost, whereas a queued call waits for it.
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainLoopThread::run(const std::function<void()>& fn) {
  // Call lives on the caller's stack, which works because run() does not return before done is
  // set. Notifying under the lock keeps cv alive until notify_all has returned.
  struct Call {
    const std::function<void()>* fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call{&fn};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        (*c->fn)();
        std::lock_guard<std::mutex> lock(c->m);
        c->done = true;
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      &call);
  std::unique_lock<std::mutex> lock(call.m);
  call.cv.wait(lock, [&] { return call.done; });
}

// A hang-up also counts as readable, so the recv that follows can see the end of the stream.
static bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

TestRelay::TestRelay(MainLoopThread& l, const char* listen_path, int target_port, const char* target_path,
                     GError** error)
    : loop(l) {
  loop.run(
      [&] { service = loopback_relay_new(listen_path, static_cast<guint16>(target_port), target_path, &port, error); });
}

TestRelay::~TestRelay() { stop(); }

// Clears service, so the destructor's later call does nothing. The weak reference is taken before
// the stop, while the object is surely alive.
bool TestRelay::stop(int timeout_ms) {
  if (service == nullptr) return true;
  GWeakRef gone;
  loop.run([&] {
    g_weak_ref_init(&gone, service);
    loopback_relay_stop(service);
  });
  service = nullptr;
  bool finalized = false;
  for (int waited = 0; !finalized && waited <= timeout_ms; waited += 10) {
    loop.run([&] {
      // g_weak_ref_get returns a strong reference, which would itself keep the service alive if
      // not dropped.
      GObject* alive = static_cast<GObject*>(g_weak_ref_get(&gone));
      finalized = alive == nullptr;
      if (alive) g_object_unref(alive);
    });
    if (!finalized) usleep(10 * 1000);
  }
  loop.run([&] { g_weak_ref_clear(&gone); });
  return finalized;
}

// The time-out restarts with each chunk. The result can be longer than want, and is shorter when
// the peer closes or falls silent.
std::string round_trip(int fd, const std::string& text, size_t want, int timeout_ms) {
  if (!text.empty()) send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  while (got.size() < want && wait_readable(fd, timeout_ms)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

bool reads_eof(int fd, int timeout_ms) {
  char buf[256];
  while (wait_readable(fd, timeout_ms)) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

}  // namespace ivrel::test
