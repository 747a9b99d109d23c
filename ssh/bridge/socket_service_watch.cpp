// Watches of socket presence through the pool's socket service: the calls
// that any thread may make (watch, unwatch, the two handler setters) post
// copies to the control queue; there a watch is registered with the helper,
// registered again after every restart, and its reports go to the pool's
// watch handler. The helper connection itself is socket_service.cpp's.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/socket_service_internal.h"

namespace {

constexpr char kInvalidWatchPath[] = "Invalid socket watch path.";
constexpr char kNoWatchRequest[] = "Could not allocate a socket watch request.";
constexpr char kNoWatch[] = "Could not allocate a socket watch.";

// A watch or unwatch call on its way to the control queue.
struct WatchCall {
  SessionPool* pool;
  BridgeResultCallback completion;
  void* completion_data;
  size_t length;
  char path[];
};

struct HandlerCall {
  SessionPool* pool;
  SocketServiceHandler SessionPool::*field;
  SocketServiceHandler handler;
};

void unlink_watch(SocketService* service, SocketWatch* watch) {
  for (SocketWatch** link = &service->watches; *link; link = &(*link)->next) {
    if (*link != watch) continue;
    *link = watch->next;
    watch->next = nullptr;
    return;
  }
}

// The answer of a WATCH (or the failure before it went out). A watch whose
// first WATCH was accepted survives a connection's end and is registered
// again after the next READY; otherwise a failure drops it.
void on_watch_answer(void* data, SshError error) {
  auto* watch = static_cast<SocketWatch*>(data);
  SocketService* service = watch->service;
  BridgeResultCallback completion = watch->completion;
  void* completion_data = watch->completion_data;
  if (error.kind == SSH_ERROR_NONE) {
    watch->completion = nullptr;
    watch->completion_data = nullptr;
    if (completion) completion(completion_data, error);
    return;
  }
  watch->registered = 0;
  if (!completion && !watch->removed && !service->pool->closing && !service->running) return;
  unlink_watch(service, watch);
  std::free(watch);
  if (completion) completion(completion_data, error);
}

void send_watch(void* data, SshError error) {
  auto* watch = static_cast<SocketWatch*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    on_watch_answer(watch, error);
    return;
  }
  watch->registered = 1;
  socket_service_send_request(watch->service, &watch->request, on_watch_answer, watch, BRIDGE_FRAME_WATCH,
                              watch->request.id, watch->path, watch->path_length);
}

SocketWatch* find_watch(SocketService* service, const char* path, size_t length) {
  for (SocketWatch* watch = service->watches; watch; watch = watch->next)
    if (watch->path_length == length && std::memcmp(watch->path, path, length) == 0) return watch;
  return nullptr;
}

// Unwatch, or a new watch of the same path: the helper is told, a request
// still under way ends, and the watch goes with "The SSH connection is
// closing." to a completion still pending.
void drop_watch(SocketService* service, const char* path, size_t length) {
  SocketWatch* watch = find_watch(service, path, length);
  if (!watch) return;
  watch->removed = 1;
  if (watch->registered) socket_service_send_unwatch(service, watch->request.id);
  socket_service_unlink_request(service, &watch->request);
  watch->request.completion = nullptr;
  watch->request.completion_data = nullptr;
  on_watch_answer(watch, socket_service_closing_error());
}

void finish_call(WatchCall* call, const SshError& error) {
  call->completion(call->completion_data, error);
  std::free(call);
}

void watch_on_queue(void* data) {
  auto* call = static_cast<WatchCall*>(data);
  SessionPool* pool = call->pool;
  if (pool->closing) {
    finish_call(call, socket_service_closing_error());
    return;
  }
  if (!socket_service_path_valid(call->path, call->length)) {
    finish_call(call, socket_service_error(kInvalidWatchPath, sizeof kInvalidWatchPath - 1));
    return;
  }
  SocketService* service = socket_service_get(pool);
  auto* watch = service ? static_cast<SocketWatch*>(std::calloc(1, sizeof(SocketWatch) + call->length)) : nullptr;
  if (!watch) {
    finish_call(call, socket_service_error(kNoWatch, sizeof kNoWatch - 1));
    return;
  }
  drop_watch(service, call->path, call->length);
  socket_service_take_id(service, &watch->request.id);
  watch->service = service;
  watch->completion = call->completion;
  watch->completion_data = call->completion_data;
  watch->path_length = call->length;
  std::memcpy(watch->path, call->path, call->length);
  std::free(call);
  watch->next = service->watches;
  service->watches = watch;
  if (socket_service_can_send(service))
    send_watch(watch, SshError{});
  else
    socket_service_queue(service, &watch->request, send_watch, watch);
}

void unwatch_on_queue(void* data) {
  auto* call = static_cast<WatchCall*>(data);
  if (call->pool->socket_service) drop_watch(call->pool->socket_service, call->path, call->length);
  finish_call(call, SshError{});
}

// Checks and copies a watch or unwatch call and posts it; failures are
// answered at once on the caller's thread.
void post_watch_call(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                     void* user_data, dispatch_function_t step) {
  if (!path || length == 0 || length > SOCKET_SERVICE_MAX_PATH) {
    completion(user_data, socket_service_error(kInvalidWatchPath, sizeof kInvalidWatchPath - 1));
    return;
  }
  auto* call = static_cast<WatchCall*>(std::malloc(sizeof(WatchCall) + length));
  if (!call) {
    completion(user_data, socket_service_error(kNoWatchRequest, sizeof kNoWatchRequest - 1));
    return;
  }
  call->pool = pool;
  call->completion = completion;
  call->completion_data = user_data;
  call->length = length;
  std::memcpy(call->path, path, length);
  dispatch_async_f(pool->queue, call, step);
}

void set_handler_on_queue(void* data) {
  auto* call = static_cast<HandlerCall*>(data);
  SocketServiceHandler previous = call->pool->*call->field;
  call->pool->*call->field = call->handler;
  std::free(call);
  if (previous.release) previous.release(previous.user_data);
}

void post_handler(SessionPool* pool, SocketServiceHandler SessionPool::*field, SocketServiceHandler handler) {
  auto* call = static_cast<HandlerCall*>(std::malloc(sizeof(HandlerCall)));
  if (!call) {
    if (handler.release) handler.release(handler.user_data);
    return;
  }
  *call = HandlerCall{pool, field, handler};
  dispatch_async_f(pool->queue, call, set_handler_on_queue);
}

}  // namespace

void socket_service_register_watches(SocketService* service) {
  for (SocketWatch* watch = service->watches; watch; watch = watch->next) {
    if (watch->registered || watch->request.listed != SOCKET_REQUEST_UNLISTED) continue;
    watch->registered = 1;
    socket_service_send_request(service, &watch->request, on_watch_answer, watch, BRIDGE_FRAME_WATCH, watch->request.id,
                                watch->path, watch->path_length);
  }
}

void socket_service_on_watch_state(SocketService* service, uint32_t id, uint8_t state) {
  SocketWatch* watch = service->watches;
  while (watch && watch->request.id != id) watch = watch->next;
  // State 2: the helper may not look at the path (any more).
  if (!watch || state > 1) return;
  SessionPool* pool = service->pool;
  auto handler = reinterpret_cast<SocketWatchHandler>(pool->watch_handler.callback);
  if (handler) handler(pool->watch_handler.user_data, watch->path, watch->path_length, state == 1);
}

bool socket_service_watch_holds_id(SocketService* service, uint32_t id) {
  for (SocketWatch* watch = service->watches; watch; watch = watch->next)
    if (watch->request.id == id) return true;
  return false;
}

void socket_service_free_watches(SocketService* service) {
  SocketWatch* watch = service->watches;
  service->watches = nullptr;
  while (watch) {
    SocketWatch* next = watch->next;
    std::free(watch);
    watch = next;
  }
}

void socket_service_watch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                          void* user_data) {
  post_watch_call(pool, path, length, completion, user_data, watch_on_queue);
}

void socket_service_unwatch(SessionPool* pool, const char* path, size_t length, BridgeResultCallback completion,
                            void* user_data) {
  post_watch_call(pool, path, length, completion, user_data, unwatch_on_queue);
}

void socket_service_set_watch_handler(SessionPool* pool, SocketWatchHandler handler, void* user_data,
                                      void (*release)(void* user_data)) {
  post_handler(pool, &SessionPool::watch_handler,
               SocketServiceHandler{reinterpret_cast<void*>(handler), user_data, release});
}

void bridge_set_pipe_identity_handler(SessionPool* pool, BridgePipeIdentityHandler handler, void* user_data,
                                      void (*release)(void* user_data)) {
  post_handler(pool, &SessionPool::pipe_identity_handler,
               SocketServiceHandler{reinterpret_cast<void*>(handler), user_data, release});
}
