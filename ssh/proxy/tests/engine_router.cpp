/*
 * Runs a real socket engine on a serial queue and decides where each accepted client goes. The
 * engine's slots reach attach() through the forwarder record's hook, and a rule holds, refuses or
 * takes the slot or starts a connect. A connect carries a heap-allocated Route from a worker
 * thread back to the queue and through the hand-off to a pump thread, which then owns both
 * sockets. Slots are touched only on the queue, while mutex_ guards the lists shared with other
 * threads. Teardown keeps the same order: connects, queue, engine, pumps.
 */
#include "ssh/proxy/tests/engine_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>

#include "tests/support/socket_creations.h"

namespace ivrel::test {
namespace {

struct Job {
  std::function<void()> fn;
  std::promise<void> done;
};

void run_job(void* context) {
  auto* job = static_cast<Job*>(context);
  job->fn();
  job->done.set_value();
}

// Blocks until the connect ends, so it must stay off the engine's queue. The caller owns the
// descriptor it gets; -1 leaves nothing open.
int connect_target(const ForwardTarget& target) {
  SocketCreationsIgnored stand_in;  // the target's socket is the stand-in's, not the library's
  int fd = -1;
  if (target.kind == FORWARD_TARGET_SOCKET) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path needs room for its NUL, which the zeroed address supplies: with the 108-byte field
    // of Linux, 107 bytes fit and 108 are refused.
    if (target.socket_path_len >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path, target.socket_path, target.socket_path_len);
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  } else {
    // Every TCP target is reached on this machine's loopback.
    fd = connect_loopback(target.upstream_port);
    if (fd >= 0) return fd;
  }
  if (fd >= 0) close(fd);
  return -1;
}

}  // namespace

// Allocated by attach() and passed on as a raw pointer; either route_connected() or
// route_handed_off() deletes it, never both.
struct EngineRouter::Route {
  EngineRouter* self;
  ConnHandle connection;
  ForwardTarget target;
  int target_fd;
};

EngineRouter::EngineRouter() {
  queue_ = dispatch_queue_create("org.ivrelssh.control", DISPATCH_QUEUE_SERIAL);
  engine_ = socket_engine_create(queue_);
  socket_engine_use_proxy_tables(engine_);
  engine_->owner = &forwarder_;
  forwarder_.queue = queue_;
  forwarder_.engine = engine_;
  forwarder_.active = 1;
  forwarder_.route_hook = [](void* user_data, Forwarder*, ConnHandle connection, ForwardTarget target) {
    static_cast<EngineRouter*>(user_data)->attach(connection, target);
  };
  forwarder_.route_hook_user_data = this;
}

EngineRouter::~EngineRouter() {
  // Connects finish first and their results reach the queue, so nothing
  // touches the engine after its release.
  std::vector<std::thread> connects;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connects.swap(connect_threads_);
  }
  for (std::thread& thread : connects) thread.join();
  // Workers post their result before they end, so after the joins this empty job runs behind all
  // those results on the serial queue.
  if (!released_) run([] {});
  release();
  stopping_ = true;
  for (std::thread& thread : pump_threads_) thread.join();
  for (int fd : taken_) close(fd);
  dispatch_release(queue_);
}

bool EngineRouter::release() {
  if (released_) return true;
  released_ = true;
  std::promise<void> done;
  auto finished = done.get_future();
  socket_engine_release(
      engine_, [](void* user_data) { static_cast<std::promise<void>*>(user_data)->set_value(); }, &done);
  return finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

void EngineRouter::set_rule(std::function<Rule(const ForwardTarget&)> rule) {
  run([&] { rule_ = std::move(rule); });
}

// Must not be called on the queue itself, where the job would wait behind its own caller forever.
// The wait also keeps the job, which lives on this stack, alive while the queue uses it.
void EngineRouter::run(const std::function<void()>& fn) {
  Job job{fn, {}};
  auto finished = job.done.get_future();
  dispatch_async_f(queue_, &job, run_job);
  finished.wait();
}

int EngineRouter::start_socks(bool auth_required, const std::string& username, const std::string& password,
                              uint64_t time_limit_ms, std::string* error) {
  int32_t port = 0;
  run([&] {
    SshError result = socks_listener_create(engine_, &listener_, 0, &port, username.data(), username.size(),
                                            password.data(), password.size(), auth_required, time_limit_ms);
    if (result.kind != SSH_ERROR_NONE && error) error->assign(result.message, result.message_length);
  });
  forwarder_.port = port;
  return port;
}

std::vector<ConnHandle> EngineRouter::routed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routed_;
}

std::vector<ForwardTarget> EngineRouter::routed_targets() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return routed_targets_;
}

std::vector<int> EngineRouter::taken() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return taken_;
}

uint64_t EngineRouter::active_slots() {
  uint64_t count = 0;
  run([&] {
    for (uint64_t i = 0; i < engine_->connections.taken; ++i) count += engine_->connections.entries[i].active;
  });
  return count;
}

void EngineRouter::attach(ConnHandle connection, const ForwardTarget& target) {
  {
    // Recorded before the rule acts, so refused and held slots are listed too. The lock ends with
    // this block because the take callback locks the same mutex and would deadlock if it ran
    // inside the call.
    std::lock_guard<std::mutex> lock(mutex_);
    routed_.push_back(connection);
    routed_targets_.push_back(target);
  }
  // Without a rule the default applies, a connect with no delay. No lock is needed, as set_rule()
  // replaces the rule on this same queue.
  Rule rule = rule_ ? rule_(target) : Rule{};
  switch (rule.action) {
    case Action::kHold:
      return;
    case Action::kFail:
      socket_engine_conn_fail(engine_, connection, rule.code);
      return;
    case Action::kTake:
      socket_engine_conn_take(
          engine_, connection,
          [](void* user_data, int fd) {
            auto* self = static_cast<EngineRouter*>(user_data);
            std::lock_guard<std::mutex> lock(self->mutex_);
            if (fd >= 0) self->taken_.push_back(fd);
          },
          this);
      return;
    case Action::kConnect:
      break;
  }
  auto* route = new Route{this, connection, target, -1};
  std::lock_guard<std::mutex> lock(mutex_);
  // The delay and the blocking connect run on a thread so that the queue keeps serving clients.
  // The lock is held because the destructor swaps this list out.
  connect_threads_.emplace_back([route, delay = rule.delay_ms] {
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    route->target_fd = connect_target(route->target);
    dispatch_async_f(route->self->queue_, route, route_connected);
  });
}

void EngineRouter::route_connected(void* context) {
  auto* route = static_cast<Route*>(context);
  EngineRouter* self = route->self;
  if (route->target_fd < 0) {
    socket_engine_conn_fail(self->engine_, route->connection, CLOSE_CODE_REFUSED);
    delete route;
    return;
  }
  // The client may have gone during the connect. This check and the hand-off share one job on the
  // serial queue, so no other job there can come between them.
  if (!socket_engine_conn_lookup(self->engine_, route->connection)) {
    ++self->abandoned_;
    close(route->target_fd);
    delete route;
    return;
  }
  socket_engine_conn_hand_off(self->engine_, route->connection, route_handed_off, route);
}

void EngineRouter::route_handed_off(void* context, int fd) {
  auto* route = static_cast<Route*>(context);
  EngineRouter* self = route->self;
  int target = route->target_fd;
  delete route;
  if (fd < 0) {
    close(target);
    return;
  }
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->pump_threads_.emplace_back([self, fd, target] { self->pump(fd, target); });
}

// Copies bytes both ways, passing half-closes on, until both directions
// ended or the forwarder is destroyed.
void EngineRouter::pump(int client, int target) {
  // Side 0 reads the client and writes the target, side 1 the reverse, so 1 - side is the
  // receiving end.
  int fds[2] = {client, target};
  bool open[2] = {true, true};
  char buffer[65536];
  while ((open[0] || open[1]) && !stopping_) {
    pollfd watch[2] = {{client, static_cast<short>(open[0] ? POLLIN : 0), 0},
                       {target, static_cast<short>(open[1] ? POLLIN : 0), 0}};
    if (poll(watch, 2, 100) < 0 && errno != EINTR) break;
    for (int side = 0; side < 2; ++side) {
      // poll reports a hang-up even when no events were asked for, so an ended side is skipped
      // here. On an open side a hang-up still goes to recv, which delivers waiting bytes before
      // the end.
      if (!open[side] || !(watch[side].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = recv(fds[side], buffer, sizeof buffer, MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        open[side] = false;
        // Only this direction ends: the other socket sees end of stream but can still send its
        // answer back.
        shutdown(fds[1 - side], SHUT_WR);
        continue;
      }
      std::string chunk(buffer, static_cast<size_t>(got));
      if (!send_all(fds[1 - side], chunk)) open[side] = false;
    }
  }
  close(client);
  close(target);
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const std::string& bytes) {
  size_t done = 0;
  // send may take only a part: if 4 of 10 bytes go out, the next call starts at byte 4 with 6
  // left.
  while (done < bytes.size()) {
    ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno == EAGAIN) {
      pollfd watch{fd, POLLOUT, 0};
      poll(&watch, 1, 100);
      continue;
    }
    if (sent <= 0) return false;
    done += static_cast<size_t>(sent);
  }
  return true;
}

std::string recv_exactly(int fd, size_t n, int timeout_ms) {
  std::string out;
  // One deadline covers all reads: with 5000 ms allowed and 2000 ms spent, the next poll waits at
  // most 3000 ms.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd watch{fd, POLLIN, 0};
    if (poll(&watch, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[4096];
    // The limit leaves bytes past n in the socket for the next call: for n = 5000 the first read
    // asks for 4096 bytes and, if it gets them, the second for 904.
    ssize_t got = recv(fd, buffer, std::min(sizeof buffer, n - out.size()), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    out.append(buffer, static_cast<size_t>(got));
  }
  return out;
}

bool closed_without_bytes(int fd, int timeout_ms) {
  pollfd watch{fd, POLLIN, 0};
  if (poll(&watch, 1, timeout_ms) <= 0) return false;
  char byte;
  ssize_t got = recv(fd, &byte, 1, MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

}  // namespace ivrel::test
