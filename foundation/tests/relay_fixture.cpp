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

namespace ivrel::test {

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
  run([this] { g_main_loop_quit(loop_); });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void MainLoopThread::run(const std::function<void()> &fn) {
  struct Call {
    const std::function<void()> *fn;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  } call{&fn};
  g_main_context_invoke(
      context_,
      [](gpointer data) -> gboolean {
        auto *c = static_cast<Call *>(data);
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

static bool wait_readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) > 0;
}

StreamServer::StreamServer(Mode mode, const std::string &unix_path) : mode_(mode), path_(unix_path) {
  if (!path_.empty()) {
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
  } else {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  if (mode_ == kNeverAccept) {
    // Backlog 0 holds one pending connection; fill it so further SYNs are
    // dropped and connects to this port hang.
    listen(listen_fd_, 0);
    for (int i = 0; i < 2; i++) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
      backlog_fds_.push_back(fd);
    }
    usleep(100 * 1000);
    return;
  }
  listen(listen_fd_, 256);
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      if (!wait_readable(listen_fd_, 100)) continue;
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

StreamServer::~StreamServer() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  for (auto &w : workers_) w.join();
  for (int fd : backlog_fds_) close(fd);
  close(listen_fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

void StreamServer::serve(int fd) {
  std::string got;
  char buf[4096];
  while (!stop_) {
    if (!wait_readable(fd, 100)) continue;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (mode_ == kEcho) {
      send(fd, buf, n, MSG_NOSIGNAL);
      continue;
    }
    got.append(buf, n);
    if (mode_ == kHttpHello && got.find('\n') != std::string::npos) {
      std::string reply = "hello: " + got.substr(0, got.find('\n'));
      send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
      break;
    }
  }
  if (mode_ == kReplyAfterEof && !stop_) {
    std::string reply = "got " + std::to_string(got.size()) + ": " + got;
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
  }
  close(fd);
}

int connect_tcp(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int connect_unix(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string round_trip(int fd, const std::string &text, size_t want, int timeout_ms) {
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
