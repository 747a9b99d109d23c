#include "ssh/proxy/tests/loopback_forwarder.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "ssh/proxy/forward_target.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/http_proxy_types.h"
#include "ssh/proxy/socket_slots.h"

namespace {

LoopbackPool *current_pool = nullptr;

void trust_any_host_key(void *, const unsigned char *, size_t, int, SshHostKeyDecide decide, void *context) {
  decide(context, SshError{});
}

}  // namespace

namespace {

uint64_t next_generation(SessionPool *pool) {
  pool->forwarder_generation += pool->forwarder_generation + 1 == 0 ? 2 : 1;
  return pool->forwarder_generation;
}

// The engine goes first; the forwarder is freed by its completion.
void forwarder_free_now(void *context) {
  Forwarder *forwarder = static_cast<Forwarder *>(context);
  if (forwarder->denied_release) forwarder->denied_release(forwarder->denied_user_data);
  if (forwarder->bridge_release) forwarder->bridge_release(forwarder->bridge_user_data);
  void (*done)(void *) = forwarder->done;
  void *user_data = forwarder->done_user_data;
  dispatch_queue_t queue = forwarder->queue;
  free(forwarder->username);
  free(forwarder->password);
  delete forwarder;
  if (done) done(user_data);
  dispatch_release(queue);
}

void forwarder_free(Forwarder *forwarder) { socket_engine_release(forwarder->engine, forwarder_free_now, forwarder); }

void drop_pending(Forwarder *forwarder) {
  if (--forwarder->pending == 0 && forwarder->stopping) forwarder_free(forwarder);
}

// A connected socket to the target, or -1.
int connect_target(const ForwardTarget &target) {
  if (target.kind == FORWARD_TARGET_SOCKET) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (target.socket_path_len >= sizeof address.sun_path) return -1;
    memcpy(address.sun_path, target.socket_path, target.socket_path_len);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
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
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0) return fd;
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

struct Connect {
  Forwarder *forwarder;
  int fd;
  ForwardTarget target;
  ForwarderConnectCompletion completion;
  void *user_data;
};

void connect_done(void *context) { drop_pending(static_cast<Forwarder *>(context)); }

void run_connect(Connect *request) {
  LoopbackPool *pool = current_pool;
  bool denied = request->target.kind == FORWARD_TARGET_TCP && pool->denied(request->target.upstream_port);
  int target = request->target.kind == FORWARD_TARGET_REFUSED || denied ? -1 : connect_target(request->target);
  int fd = request->fd;
  request->completion(request->user_data, target >= 0, denied);
  dispatch_async_f(request->forwarder->queue, request->forwarder, connect_done);
  delete request;
  if (target < 0) {
    close(fd);
    pool->relay_threads -= 2;
    return;
  }
  std::thread back([fd, target, pool] {
    copy_bytes(target, fd);
    pool->relay_threads--;
  });
  copy_bytes(fd, target);
  back.join();
  close(fd);
  close(target);
  pool->relay_threads--;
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
  current_pool = this;
}

LoopbackPool::~LoopbackPool() {
  current_pool = nullptr;
  std::promise<void> done;
  ssh_pool_shutdown(pool_, [](void *p) { static_cast<std::promise<void> *>(p)->set_value(); }, &done);
  done.get_future().wait();
  ssh_context_free(control_);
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

Forwarder *forwarder_create(SessionPool *pool, bool auth_required, const ProxyCredentials *credentials,
                            SshError *error) {
  if (error) *error = SshError{};
  if (credentials != nullptr && (!auth_required || !proxy_credentials_valid(credentials))) {
    if (error) ssh_error_local(error, SSH_LOCAL_PROXY_SETUP, "Invalid forwarding credentials.", 31, 0);
    return nullptr;
  }
  Forwarder *forwarder = new Forwarder{};
  forwarder->pool = pool;
  forwarder->queue = pool->queue;
  dispatch_retain(forwarder->queue);
  forwarder->auth_required = auth_required;
  if (credentials != nullptr) {
    forwarder->username = strndup(credentials->username, credentials->username_len);
    forwarder->password = strndup(credentials->password, credentials->password_len);
  } else {
    forwarder->username = auth_required ? ssh_context_random_hex(16, nullptr) : strdup("");
    forwarder->password = auth_required ? ssh_context_random_hex(16, nullptr) : strdup("");
  }
  forwarder->username_length = strlen(forwarder->username);
  forwarder->password_length = strlen(forwarder->password);
  forwarder->generation = next_generation(pool);
  forwarder->engine = socket_engine_create(forwarder->queue);
  socket_engine_use_proxy_tables(forwarder->engine);
  forwarder->engine->owner = forwarder;
  return forwarder;
}

void forwarder_set_denied_handler(Forwarder *forwarder, ForwarderDeniedHandler, void *user_data,
                                  ForwarderRelease release) {
  forwarder->denied_release = release;
  forwarder->denied_user_data = user_data;
}

void forwarder_set_bridge_handler(Forwarder *forwarder, ForwarderBridgeHandler, void *user_data,
                                  ForwarderRelease release) {
  forwarder->bridge_release = release;
  forwarder->bridge_user_data = user_data;
}

void forwarder_connect_upstream(Forwarder *forwarder, int fd, const char *host, uint16_t port,
                                ForwarderConnectCompletion completion, void *user_data) {
  ForwardRequest request;
  if (!forwarder->active || forwarder->stopping || !forward_request_make(host, strlen(host), port, &request)) {
    close(fd);
    completion(user_data, false, false);
    return;
  }
  forwarder->pending++;
  current_pool->connects_++;
  current_pool->relay_threads += 2;
  Connect *connect = new Connect{forwarder, fd, forward_target_classify(request), completion, user_data};
  std::thread(run_connect, connect).detach();
}

void forwarder_hold(Forwarder *forwarder) { forwarder->pending++; }
void forwarder_release_hold(Forwarder *forwarder) { drop_pending(forwarder); }

void forwarder_release(Forwarder *forwarder, void (*done)(void *), void *user_data) {
  forwarder->done = done;
  forwarder->done_user_data = user_data;
  if (forwarder->active && !forwarder->http_front) socks_listener_close(forwarder->engine, forwarder->socks_listener);
  forwarder->active = false;
  forwarder->stopping = true;
  if (forwarder->pending == 0) forwarder_free(forwarder);
}

void forwarder_activate(Forwarder *forwarder, int32_t port) {
  forwarder->port = port;
  if (!forwarder->active) {
    forwarder->generation = next_generation(forwarder->pool);
    forwarder->active = true;
  }
}

void forwarder_set_socks_hook(Forwarder *forwarder, ForwarderSocksHook hook, void *user_data) {
  forwarder->socks_hook = hook;
  forwarder->socks_hook_user_data = user_data;
}

void forwarder_attach_socket(Forwarder *forwarder, ConnHandle connection, ForwardTarget target) {
  if (!forwarder->active || forwarder->socks_hook == nullptr) {
    socket_engine_conn_fail(forwarder->engine, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  forwarder->socks_hook(forwarder->socks_hook_user_data, connection, target);
}

void forwarder_start(Forwarder *forwarder, int32_t port, ForwarderStartCompletion completion, void *user_data) {
  dispatch_async(forwarder->queue, [=] {
    SshError error{};
    int32_t bound = forwarder->port;
    if (!forwarder->active) {
      error = socks_listener_create(forwarder->engine, &forwarder->socks_listener, port, &bound, forwarder->username,
                                    forwarder->username_length, forwarder->password, forwarder->password_length,
                                    forwarder->auth_required, FORWARDER_SOCKS_TIME_LIMIT_MS);
      if (error.kind == SSH_ERROR_NONE) forwarder_activate(forwarder, bound);
    }
    HttpProxyStarted started{bound, forwarder->username, forwarder->username_length, forwarder->password,
                             forwarder->password_length};
    completion(user_data, error.kind == SSH_ERROR_NONE ? &started : nullptr, error);
  });
}
