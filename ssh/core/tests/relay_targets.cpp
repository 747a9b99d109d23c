/*
 * Runs a script on every connection accepted on a loopback or Unix socket, and separately holds a
 * loopback port whose accept queue can be filled. The acceptor thread starts once the listener is
 * ready, polls in 100 ms slices until the destructor raises the stop flag, and gives each
 * connection a worker thread. A mutex guards the worker list and the first connection's record,
 * and an atomic flag tells a waiting test that this record is in place.
 */
#include "ssh/core/tests/relay_targets.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "tests/support/test_env.h"

namespace ivrel::core_test {

namespace {

using ivrel::test::listen_loopback;

// A non-blocking connect to the port: the socket, and whether it completed
// within the wait.
int connect_loopback(int port, std::chrono::milliseconds wait, bool* completed) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  int result = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  *completed = result == 0;
  // A socket also becomes writable when its connect fails, so the poll alone proves nothing and
  // SO_ERROR must be zero too.
  if (result != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    *completed = poll(&p, 1, static_cast<int>(wait.count())) == 1 &&
                 getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  return fd;
}

}  // namespace

ScriptedTarget::ScriptedTarget(Script script, const std::string& unix_path) : script_(std::move(script)) {
  if (unix_path.empty()) {
    listener_ = listen_loopback(64, &port_);
  } else {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path exactly as long as sun_path is refused because the copy below includes the
    // terminating null.
    if (listener_ < 0 || unix_path.size() >= sizeof address.sun_path)
      throw std::runtime_error("cannot listen on " + unix_path);
    std::memcpy(address.sun_path, unix_path.c_str(), unix_path.size() + 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener_, 256) != 0)
      throw std::runtime_error("cannot listen on " + unix_path);
  }
  acceptor_ = std::thread([this] { serve(); });
}

ScriptedTarget::~ScriptedTarget() {
  // The acceptor is joined before the listener closes, so it never polls a closed descriptor, and
  // before the workers are joined, so nothing is added to the list meanwhile. A script that is
  // still running holds up the destructor.
  stopping_ = true;
  shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  close(listener_);
  for (std::thread& worker : workers_) worker.join();
}

void ScriptedTarget::serve() {
  bool first = true;
  while (!stopping_) {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    bool is_first = first;
    first = false;
    std::lock_guard lock(mutex_);
    workers_.emplace_back([this, fd, is_first] {
      Record record;
      script_(fd, record);
      close(fd);
      if (is_first) {
        std::lock_guard lock(mutex_);
        // The record is stored before the flag is set, so a test that has seen wait_done() succeed
        // reads a complete record.
        first_ = record;
        first_done_ = true;
      }
    });
  }
}

bool ScriptedTarget::wait_done(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!first_done_ && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return first_done_;
}

ScriptedTarget::Record ScriptedTarget::record() {
  std::lock_guard lock(mutex_);
  return first_;
}

StallingListener::StallingListener() { listener_ = listen_loopback(0, &port_); }

StallingListener::~StallingListener() {
  for (int fd : fillers_) close(fd);
  if (listener_ >= 0) close(listener_);
}

bool StallingListener::fill() {
  for (int i = 0; i < 16; ++i) {
    bool completed = false;
    int fd = connect_loopback(port_, std::chrono::milliseconds(300), &completed);
    // Descriptors stay open until the destructor, since closing them here would give up the hold
    // on the queue.
    fillers_.push_back(fd);
    if (!completed) return true;
  }
  return false;
}

}  // namespace ivrel::core_test
