// Pieces the relay and sandbox tests share: a GLib main loop on its own
// thread (where relays live), a relay made and stopped on it, and blocking
// stream clients. The targets are the rig's byte servers.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace ivrel::test {

class MainLoopThread {
 public:
  MainLoopThread();
  ~MainLoopThread();
  // Runs fn on the loop's thread and waits for it.
  void run(const std::function<void()>& fn);

 private:
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

// A loopback relay living on a MainLoopThread, stopped when it goes.
struct TestRelay {
  TestRelay(MainLoopThread& loop, const char* listen_path, int target_port, const char* target_path,
            GError** error = nullptr);
  ~TestRelay();
  // Stops it now (loopback_relay_stop) and waits until the service is gone.
  // False when it is still alive after timeout_ms.
  bool stop(int timeout_ms = 5000);

  MainLoopThread& loop;
  GSocketService* service = nullptr;
  guint16 port = 0;  // the listening port of a TCP relay
};

// Sends text and reads until the peer has sent want bytes (or closes).
std::string round_trip(int fd, const std::string& text, size_t want, int timeout_ms = 5000);
// True when the peer closes within timeout_ms (recv returns 0 or an error).
bool reads_eof(int fd, int timeout_ms);

}  // namespace ivrel::test
