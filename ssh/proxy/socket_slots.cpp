// Connection slots of a forwarder's socket engine: adding, probing, handing
// off, failing, closing and finishing them.
#include "ssh/proxy/socket_slots.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ssh/core/relay_inbox.h"
#include "ssh/proxy/forwarder.h"
#include "ssh/proxy/socks_server.h"

namespace {

// Does no check: index must lie inside the table. Code that starts from a handle goes through
// socket_engine_conn_at instead.
ConnectionSlot* slot_at(SocketEngine* engine, uint64_t index) { return &engine->connections.entries[index]; }

void close_listeners(SocketEngine* engine);

const SocketEngineTableOps kProxyTables = {close_listeners, socket_engine_close_all};

void close_listeners(SocketEngine* engine) {
  for (uint64_t i = 0; i < engine->listeners.taken; ++i) {
    SocksListener* listener = &engine->listeners.entries[i];
    if (listener->active) socks_listener_close(engine, ConnHandle{i, listener->generation});
  }
}

// Takes a slot and fills its common fields; none when the engine is shut
// down or the table cannot grow.
ConnectionSlot* take_slot(SocketEngine* engine, int fd, int32_t state, ConnHandle* handle) {
  uint64_t index = 0;
  if (engine->shut_down || !slot_table_take(&engine->connections, SOCKET_ENGINE_FIRST_CONNECTIONS, &index))
    return nullptr;
  ConnectionSlot* slot = slot_at(engine, index);
  // A new generation for each use of the slot makes handles from its earlier uses stale.
  slot->generation = slot_generation_next(slot->generation);
  slot->fd = fd;
  slot->state = state;
  slot->active = 1;
  *handle = ConnHandle{index, slot->generation};
  return slot;
}

// Steps 3 to 6 of finishing: the slot is cleared and its callbacks run.
void finish(SocketEngine* engine, uint64_t index) {
  ConnectionSlot* slot = slot_at(engine, index);
  // What the callbacks need is copied out first: they run after the slot is cleared and released,
  // when the same entry may already serve another connection.
  ConnHandOffCallback hand_off = slot->hand_off;
  void* hand_off_user_data = slot->hand_off_user_data;
  ConnCloseCallback close_callback = slot->close;
  void* close_user_data = slot->close_user_data;
  bool denied = slot->denied != 0;
  SocksHandshake* socks = slot->socks;
  // The inbox is null here when socket_engine_conn_take_inbox has already taken the reference.
  relay_inbox_release(slot->inbox);
  int fd = slot->fd;
  int passed = -1;
  // Both conditions matter. A slot closed while its SOCKS reply was pending has a callback but is
  // in the closing state, so its descriptor is closed and the callback gets -1.
  if (slot->state == CONN_STATE_HANDED_OFF && hand_off)
    passed = fd;
  else if (fd >= 0)
    close(fd);
  ConnHandle listener{slot->listener_index, slot->listener_generation};
  uint64_t generation = slot->generation;
  std::memset(static_cast<void*>(slot), 0, sizeof *slot);
  // The generation survives the memset so that the next take_slot counts on from it; starting
  // again from 0 could make an old handle match a new connection.
  slot->generation = generation;
  // 0 is a valid descriptor, so the cleared field needs -1 to mean none.
  slot->fd = -1;
  slot_table_release(&engine->connections, index);
  // The listener may be gone by now, hence the lookup by handle; the test for 0 keeps the unsigned
  // count from wrapping.
  if (SocksListener* accepted_by = socks_listener_at(engine, listener))
    if (accepted_by->clients > 0) --accepted_by->clients;
  if (socks) socks_state_free(socks, fd);
  // The hand-off callback runs before the close callback. With descriptor 9 handed off they get 9
  // and then (true, denied); for a closed slot they get -1 and then (false, denied).
  if (hand_off) hand_off(hand_off_user_data, passed);
  if (close_callback) close_callback(close_user_data, passed >= 0, denied);
}

// The state is set first because finish reads it to choose between closing and passing on the
// descriptor. Without outstanding sources finish runs inside this call, so the slot may be
// cleared, or even reused by a callback, on return.
void close_slot(SocketEngine* engine, uint64_t index) {
  slot_at(engine, index)->state = CONN_STATE_CLOSING;
  socket_engine_conn_finalize(engine, index);
}

// Closes every active slot that is not closing and matches; the table may
// grow under the callbacks, so its size is read again after each close.
template <typename Match>
void close_matching(SocketEngine* engine, Match match) {
  for (uint64_t i = 0; i < engine->connections.taken; ++i) {
    ConnectionSlot* slot = slot_at(engine, i);
    // Slots already closing are skipped: they only wait for their cancel handlers, and closing
    // them again would add nothing.
    if (slot->active && slot->state != CONN_STATE_CLOSING && match(*slot)) close_slot(engine, i);
  }
}

}  // namespace

void socket_engine_use_proxy_tables(SocketEngine* engine) { engine->table_ops = &kProxyTables; }

// Resolves a handle by index, active flag and generation. Handle {3, 7} stops matching as soon as
// slot 3 is finished, because active is 0, and still fails once the slot is taken again, because
// the generation has moved on. Generation 0 stands for no connection, as in the {0, 0} that
// socket_engine_add_handshake returns on failure.
ConnectionSlot* socket_engine_conn_at(SocketEngine* engine, ConnHandle handle) {
  if (!engine || handle.generation == 0 || handle.index >= engine->connections.taken) return nullptr;
  ConnectionSlot* slot = slot_at(engine, handle.index);
  return slot->active && slot->generation == handle.generation ? slot : nullptr;
}

bool socket_engine_conn_lookup(SocketEngine* engine, ConnHandle handle) {
  if (!engine) return false;
  socket_engine_assert_queue(engine);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  // A live slot in its handshake, replying, closing or waiting for its hand-off also gives false.
  return slot && slot->state == CONN_STATE_OPEN;
}

bool socket_engine_slot_source(SocketEngine* engine, ConnHandle handle, dispatch_source_type_t type, uint64_t timer_ns,
                               void (*handler)(void*), dispatch_source_t* field) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot) return false;
  SourceContext* context = socket_engine_source_ctx_new(engine, nullptr);
  if (!context) return false;
  // The context holds the handle's two parts, not a slot pointer, so a handler that runs late
  // looks the slot up again and finds out whether it is still there.
  context->conn_index = handle.index;
  context->conn_generation = handle.generation;
  uintptr_t watched = type == DISPATCH_SOURCE_TYPE_TIMER ? 0 : static_cast<uintptr_t>(slot->fd);
  dispatch_source_t source = dispatch_source_create(type, watched, 0, engine->queue);
  if (!source) {
    // Without a source no cancel handler will run, so the context is freed here; once the source
    // exists, socket_engine_on_source_cancelled frees it.
    socket_engine_source_ctx_free(context);
    return false;
  }
  context->source = source;
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, handler);
  dispatch_source_set_cancel_handler_f(source, socket_engine_on_source_cancelled);
  if (type == DISPATCH_SOURCE_TYPE_TIMER)
    dispatch_source_set_timer(source, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(timer_ns)),
                              DISPATCH_TIME_FOREVER, 0);
  // The count keeps the slot, and with it the descriptor, alive until the cancel handler has run;
  // libdispatch requires a watched descriptor to stay open that long.
  ++slot->outstanding_sources;
  *field = source;
  // The source is created inactive, so no handler runs before its context, the count and the field
  // are in place.
  dispatch_activate(source);
  return true;
}

bool socket_engine_watch_read(SocketEngine* engine, ConnHandle handle, void (*handler)(void*)) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  return slot && socket_engine_slot_source(engine, handle, DISPATCH_SOURCE_TYPE_READ, 0, handler, &slot->read_source);
}

void socket_engine_add_upstream(SocketEngine* engine, int fd, ConnCloseCallback close_callback, void* user_data,
                                const ForwardTarget& target, RelayInbox* inbox) {
  socket_engine_assert_queue(engine);
  ConnHandle handle{};
  ConnectionSlot* slot = take_slot(engine, fd, CONN_STATE_OPEN, &handle);
  if (!slot) {
    // The descriptor and the inbox belong to this function from the call on, so without a slot to
    // hold them they are released here.
    close(fd);
    relay_inbox_release(inbox);
    if (close_callback) close_callback(user_data, false, false);
    return;
  }
  slot->inbox = inbox;
  slot->target = target;
  slot->close = close_callback;
  slot->close_user_data = user_data;
  if (!socket_engine_watch_read(engine, handle, socket_engine_on_conn_readable)) {
    // The fields were filled before the watch so that this path can rely on finish: it closes the
    // descriptor, releases the inbox and runs the close callback.
    close_slot(engine, handle.index);
    return;
  }
  // Routing comes last: the forwarder receives a handle to a complete, watched slot, and nothing
  // here touches the slot afterwards.
  forwarder_attach_socket(engine->owner, handle, target);
}

RelayInbox* socket_engine_conn_take_inbox(SocketEngine* engine, ConnHandle handle) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot) return nullptr;
  RelayInbox* inbox = slot->inbox;
  // Cleared so that finish does not release a reference the caller now owns.
  slot->inbox = nullptr;
  return inbox;
}

ConnHandle socket_engine_add_handshake(SocketEngine* engine, int fd) {
  socket_engine_assert_queue(engine);
  ConnHandle handle{};
  if (!take_slot(engine, fd, CONN_STATE_HANDSHAKE, &handle)) return ConnHandle{0, 0};
  return handle;
}

void socket_engine_on_conn_readable(void* context) {
  auto* source_context = static_cast<SourceContext*>(context);
  socket_engine_conn_probe(source_context->engine,
                           ConnHandle{source_context->conn_index, source_context->conn_generation});
}

void socket_engine_conn_probe(SocketEngine* engine, ConnHandle handle) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state != CONN_STATE_OPEN) return;
  for (;;) {
    char byte;
    // Peeking tells waiting data from a closed peer without taking a byte from the stream.
    ssize_t got = recv(slot->fd, &byte, 1, MSG_PEEK);
    if (got > 0) {
      // The byte stays queued for the next owner; stop watching so that an
      // early sender does not keep the queue busy.
      socket_engine_cancel_source(&slot->read_source);
      return;
    }
    // A result of 0 is an orderly end by the peer and leaves errno unset, so the error is given as
    // 0.
    int error = got == 0 ? 0 : errno;
    if (got < 0 && error == EINTR) continue;
    // Nothing has arrived after all; the read source stays active and will call again.
    if (got < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return;
    if (slot->socks)
      socks_fail_read(engine, handle, got == 0, error);
    else
      close_slot(engine, handle.index);
    return;
  }
}

// Cancels the slot's sources and finishes it now or later. With a read source and a timer
// outstanding the count is 2: this call returns, the first cancel handler brings it to 1, and the
// second brings it to 0 and calls finish. The caller sets the state beforehand, since both paths
// depend on it.
void socket_engine_conn_finalize(SocketEngine* engine, uint64_t index) {
  ConnectionSlot* slot = slot_at(engine, index);
  socket_engine_cancel_source(&slot->read_source);
  socket_engine_cancel_source(&slot->write_source);
  socket_engine_cancel_source(&slot->timer_source);
  if (slot->outstanding_sources > 0) return;  // the last cancel handler finishes it
  finish(engine, index);
}

void socket_engine_on_source_cancelled(void* context) {
  auto* source_context = static_cast<SourceContext*>(context);
  SocketEngine* engine = source_context->engine;
  ConnectionSlot* slot =
      socket_engine_conn_at(engine, ConnHandle{source_context->conn_index, source_context->conn_generation});
  if (slot && slot->outstanding_sources > 0) {
    --slot->outstanding_sources;
    // The count can also reach 0 on an open slot, when the probe has stopped watching an early
    // sender. That slot must stay, so only a closing or handed-off one is finished.
    if (slot->outstanding_sources == 0 && (slot->state == CONN_STATE_CLOSING || slot->state == CONN_STATE_HANDED_OFF))
      finish(engine, source_context->conn_index);
  }
  // Freed last, because finish takes its index from the context, and also when the slot is no
  // longer found.
  socket_engine_source_ctx_free(source_context);
}

void socket_engine_conn_hand_off(SocketEngine* engine, ConnHandle handle, ConnHandOffCallback callback,
                                 void* user_data) {
  socket_engine_assert_queue(engine);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state != CONN_STATE_OPEN || slot->target.requested.host_len == 0 || slot->hand_off) {
    if (callback) callback(user_data, -1);
    return;
  }
  // Recorded before the reply is sent, so that finish can report -1 if the connection ends first.
  // It also makes a second hand-off request fail the check above.
  slot->hand_off = callback;
  slot->hand_off_user_data = user_data;
  if (slot->socks) {
    socks_send_success(engine, handle);
    return;
  }
  // finish passes the descriptor on only in this state. The callback runs before this function
  // returns when no source is outstanding, otherwise from the last cancel handler.
  slot->state = CONN_STATE_HANDED_OFF;
  socket_engine_conn_finalize(engine, handle.index);
}

void socket_engine_conn_take(SocketEngine* engine, ConnHandle handle, ConnHandOffCallback callback, void* user_data) {
  socket_engine_assert_queue(engine);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state != CONN_STATE_OPEN || slot->hand_off) {
    if (callback) callback(user_data, -1);
    return;
  }
  // For a SOCKS slot the handshake state stays in place until finish frees it.
  slot->hand_off = callback;
  slot->hand_off_user_data = user_data;
  slot->state = CONN_STATE_HANDED_OFF;
  socket_engine_conn_finalize(engine, handle.index);
}

bool socket_engine_conn_fail(SocketEngine* engine, ConnHandle handle, int32_t code) {
  if (!engine) return false;
  socket_engine_assert_queue(engine);
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  if (!slot || slot->state != CONN_STATE_OPEN) return false;
  if (slot->socks) return socks_send_failure(engine, handle, code);
  // A socket-pair end has no reply to carry the code, so the code is dropped and the peer just
  // sees the connection close.
  close_slot(engine, handle.index);
  return true;
}

void socket_engine_conn_close(SocketEngine* engine, ConnHandle handle) {
  ConnectionSlot* slot = socket_engine_conn_at(engine, handle);
  // A slot handed off but still waiting for its cancel handlers can be closed too: the state
  // changes to closing, and its hand-off callback gets -1.
  if (slot && slot->state != CONN_STATE_CLOSING) close_slot(engine, handle.index);
}

void socket_engine_conn_set_owner(SocketEngine* engine, ConnHandle handle, SessionPool* pool, uint64_t generation) {
  if (ConnectionSlot* slot = socket_engine_conn_at(engine, handle)) {
    slot->owner_pool = pool;
    slot->owner_generation = generation;
  }
}

void socket_engine_close_owner(SocketEngine* engine, SessionPool* pool, uint64_t generation) {
  close_matching(engine, [&](const ConnectionSlot& slot) {
    // Both parts of the key must match, so connections recorded under another generation of the
    // same pool stay open.
    return slot.owner_pool == pool && slot.owner_generation == generation;
  });
}

void socket_engine_close_all(SocketEngine* engine) {
  close_matching(engine, [](const ConnectionSlot&) { return true; });
}

void socket_engine_close_listener_clients(SocketEngine* engine, ConnHandle listener) {
  close_matching(engine, [&](const ConnectionSlot& slot) {
    return slot.listener_index == listener.index && slot.listener_generation == listener.generation;
  });
}
