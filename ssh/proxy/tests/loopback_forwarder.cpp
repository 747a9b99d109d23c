#include "ssh/proxy/tests/loopback_forwarder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "ssh/core/session_pool.h"
#include "ssh/proxy/forward_target.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socket_slots.h"
#include "tests/support/socket_creations.h"

namespace {

void trust_any_host_key(void*, const unsigned char*, size_t, int, SshHostKeyDecide decide, void* context) {
  decide(context, SshError{});
}

// A connected socket to the target, or -1.
int connect_target(const ForwardTarget& target) {
  ivrel::test::SocketCreationsIgnored stand_in;  // the target's socket is the stand-in's, not the library's
  if (target.kind == FORWARD_TARGET_SOCKET) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (target.socket_path_len >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, target.socket_path, target.socket_path_len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    if (fd >= 0) close(fd);
    return -1;
  }
  // Tests reach loopback only.
  std::string host(target.upstream_host, target.upstream_host_len);
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(target.upstream_port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 || (ntohl(address.sin_addr.s_addr) >> 24) != 127)
    return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// Copies one direction until its end, then passes the end on.
void copy_bytes(int from, int to) {
  char buffer[65536];
  for (;;) {
    ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      ssize_t w = send(to, buffer + at, (size_t)(n - at), MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        shutdown(from, SHUT_RD);
        return;
      }
      at += w;
    }
  }
  shutdown(to, SHUT_WR);
}

struct Route {
  LoopbackPool* pool;
  Forwarder* forwarder;  // held while the route lives
  ConnHandle connection;
  ForwardTarget target;
  int target_fd;
};

// The two relay threads were counted when the route began. The engine
// hands over a non-blocking descriptor; the threads block.
void pump(LoopbackPool* pool, int fd, int target) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::thread([pool, fd, target] {
    std::thread back([fd, target, pool] {
      copy_bytes(target, fd);
      pool->relay_threads--;
    });
    copy_bytes(fd, target);
    back.join();
    close(fd);
    close(target);
    pool->relay_threads--;
  }).detach();
}

void on_handed_off(void* context, int fd) {
  auto* route = static_cast<Route*>(context);
  if (fd >= 0) {
    pump(route->pool, fd, route->target_fd);
  } else {
    close(route->target_fd);
    route->pool->relay_threads -= 2;
  }
  forwarder_release_hold(route->forwarder);
  delete route;
}

// Back on the forwarder's queue with the target connected (or not).
void on_connected(void* context) {
  auto* route = static_cast<Route*>(context);
  SocketEngine* engine = route->forwarder->engine;
  if (route->target_fd < 0 || !socket_engine_conn_lookup(engine, route->connection)) {
    if (route->target_fd >= 0) close(route->target_fd);
    socket_engine_conn_fail(engine, route->connection, CLOSE_CODE_REFUSED);
    route->pool->relay_threads -= 2;
    forwarder_release_hold(route->forwarder);
    delete route;
    return;
  }
  socket_engine_conn_hand_off(engine, route->connection, on_handed_off, route);
}

void route_here(void* user_data, Forwarder* forwarder, ConnHandle connection, ForwardTarget target) {
  auto* pool = static_cast<LoopbackPool*>(user_data);
  pool->connects_++;
  if (target.kind == FORWARD_TARGET_REFUSED ||
      (target.kind == FORWARD_TARGET_TCP && pool->denied(target.upstream_port))) {
    if (ConnectionSlot* slot = socket_engine_conn_at(forwarder->engine, connection))
      slot->denied = target.kind == FORWARD_TARGET_TCP;
    socket_engine_conn_fail(forwarder->engine, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  forwarder_hold(forwarder);
  pool->relay_threads += 2;
  auto* route = new Route{pool, forwarder, connection, target, -1};
  std::thread([route] {
    route->target_fd = connect_target(route->target);
    dispatch_async_f(route->forwarder->queue, route, on_connected);
  }).detach();
}

}  // namespace

LoopbackPool::LoopbackPool() {
  control_ = ssh_context_create();
  SessionPoolConfig config{};
  config.host = "127.0.0.1";
  config.host_length = 9;
  config.user = "nobody";
  config.user_length = 6;
  config.mode = 1;
  config.password = "";
  config.host_key_callback = trust_any_host_key;
  pool_ = ssh_pool_create(control_, &config, nullptr);
}

LoopbackPool::~LoopbackPool() {
  std::promise<void> done;
  ssh_pool_shutdown(
      pool_, [](void* p) { static_cast<std::promise<void>*>(p)->set_value(); }, &done);
  done.get_future().wait();
  ssh_context_free(control_);
}

void LoopbackPool::adopt(Forwarder* forwarder) {
  std::promise<void> done;
  dispatch_async(forwarder->queue, [&] {
    forwarder_set_route_hook(forwarder, route_here, this);
    done.set_value();
  });
  done.get_future().wait();
}

void LoopbackPool::deny_port(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  denied_.insert(port);
}

bool LoopbackPool::denied(uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  return denied_.count(port) > 0;
}

bool LoopbackPool::wait_relays_done(std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (relay_threads.load() > 0) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
