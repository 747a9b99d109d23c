// The socket engine record, its source contexts and its release.
#include "ssh/core/socket_engine.h"

#include <unistd.h>

#include <cstdlib>

#include "ssh/core/tcp_connect.h"

namespace {

void release_step(void* context) {
  auto* engine = static_cast<SocketEngine*>(context);
  dispatch_queue_t queue = engine->queue;  // the hand-over's own reference
  if (!engine->shut_down) {
    engine->shut_down = 1;
    if (engine->table_ops && engine->table_ops->close_listeners) engine->table_ops->close_listeners(engine);
    slot_table_free(&engine->listeners);
    tcp_connect_cancel_all(engine);
    if (engine->table_ops && engine->table_ops->close_connections) engine->table_ops->close_connections(engine);
  }
  // Marked only now, so that nothing finishing synchronously during the
  // shutdown above can free the engine under it.
  engine->release_requested = 1;
  socket_engine_try_free(engine);
  dispatch_release(queue);
}

}  // namespace

SocketEngine* socket_engine_create(dispatch_queue_t queue) {
  if (!queue) return nullptr;
  auto* engine = static_cast<SocketEngine*>(std::calloc(1, sizeof(SocketEngine)));
  if (!engine) return nullptr;
  dispatch_retain(queue);
  engine->queue = queue;
  return engine;
}

void socket_engine_release(SocketEngine* engine, void (*completion)(void*), void* user_data) {
  if (!engine) return;
  // Written before the post, read only by the release step on the queue.
  engine->release_completion = completion;
  engine->release_user_data = user_data;
  // The engine keeps its own reference until it is freed; this one keeps the
  // queue alive across the hand-over even when the engine is freed inside.
  dispatch_retain(engine->queue);
  dispatch_async_f(engine->queue, engine, release_step);
}

void socket_engine_assert_queue(const SocketEngine* engine) { dispatch_assert_queue(engine->queue); }

SourceContext* socket_engine_source_ctx_new(SocketEngine* engine, void* user_pointer) {
  socket_engine_assert_queue(engine);
  auto* context = static_cast<SourceContext*>(std::calloc(1, sizeof(SourceContext)));
  if (!context) return nullptr;
  context->engine = engine;
  context->source = user_pointer;
  context->fd = -1;
  ++engine->outstanding_contexts;
  return context;
}

void socket_engine_source_ctx_free(SourceContext* context) {
  if (!context) return;
  SocketEngine* engine = context->engine;
  socket_engine_assert_queue(engine);
  if (context->fd >= 0) close(context->fd);
  void (*done)(void*) = context->done;
  void* done_user_data = context->done_user_data;
  std::free(context);
  if (done) done(done_user_data);
  --engine->outstanding_contexts;
  socket_engine_try_free(engine);
}

void socket_engine_cancel_source(dispatch_source_t* field) {
  if (!*field) return;
  dispatch_source_cancel(*field);
  dispatch_release(*field);
  *field = nullptr;
}

void socket_engine_try_free(SocketEngine* engine) {
  socket_engine_assert_queue(engine);
  if (!engine->release_requested || engine->outstanding_contexts != 0 || engine->outstanding_resolutions != 0) return;
  dispatch_queue_t queue = engine->queue;
  engine->queue = nullptr;
  void (*completion)(void*) = engine->release_completion;
  void* user_data = engine->release_user_data;
  slot_table_free(&engine->connections);
  slot_table_free(&engine->listeners);
  slot_table_free(&engine->tcp_connects);
  std::free(engine);
  if (completion) completion(user_data);
  dispatch_release(queue);
}
