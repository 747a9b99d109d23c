// Pieces the relay and sandbox tests share: a GLib main loop on its own
// thread (where relays live) and a small stream server on loopback or a
// Unix socket.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace ivrel::test {

class MainLoopThread {
 public:
  MainLoopThread();
  ~MainLoopThread();
  // Runs fn on the loop's thread and waits for it.
  void run(const std::function<void()> &fn);

 private:
  GMainContext *context_;
  GMainLoop *loop_;
  std::thread thread_;
};

// Accepts connections and serves each on its own thread.
class StreamServer {
 public:
  enum Mode {
    kEcho,             // echoes everything back
    kReplyAfterEof,    // reads to end of stream, then answers "got <n>: <data>"
    kHttpHello,        // answers "hello: <first line>" after the first line
    kNeverAccept,      // listens with a full backlog and never accepts
  };
  StreamServer(Mode mode, const std::string &unix_path = "");
  ~StreamServer();
  int port() const { return port_; }

 private:
  void serve(int fd);
  Mode mode_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::string path_;
  std::vector<int> backlog_fds_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  std::vector<std::thread> workers_;
};

// Blocking client helpers; -1 on failure.
int connect_tcp(int port);
int connect_unix(const std::string &path);
// Sends text and reads until the peer has sent want bytes (or closes).
std::string round_trip(int fd, const std::string &text, size_t want, int timeout_ms = 5000);
// True when the peer closes within timeout_ms (recv returns 0 or an error).
bool reads_eof(int fd, int timeout_ms);

}  // namespace ivrel::test
