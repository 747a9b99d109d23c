// Bridge streams: the stream table of a connection, stream ids, opening with
// a time limit, bytes both ways between a local socket and the helper with
// their limits (the helper's bytes into the socket owner's inbox instead,
// when it has one), half-close and close, and the back-pressure between
// local sockets and the channel. The frames themselves are read and sent by
// bridge_conn.cpp; nothing here blocks.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_conn.h"
#include "ssh/bridge/bridge_conn_internal.h"
#include "ssh/core/channel.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/relay_transform.h"
#include "ssh/transport/errors.h"

namespace {

constexpr uint64_t kFirstStreams = 4;
constexpr uint64_t kFirstIndex = 4;
constexpr uint64_t kMostLiveStreams = 4294967294ull;
constexpr size_t kFirstQueue = 4096;
constexpr uint64_t kNsPerMs = 1000000ull;
// Local reads stop this far below the send limit, so that OPEN, EOF, CLOSE
// and the answers to the helper still fit while the channel is full.
constexpr size_t kControlReserve = BRIDGE_READ_CHUNK + BRIDGE_FRAME_HEADER_SIZE;
constexpr size_t kReadLimit = BRIDGE_SEND_LIMIT - kControlReserve;

enum class SourceKind { kRead, kWrite, kOpenTimer };

}  // namespace

// The stream that reads an outbox, by its handles (a slot moves when the
// table grows); made and freed on the reactor's queue.
struct BridgeOutboxReader {
  SSHReactor* reactor;
  uint64_t connection;
  uint64_t connection_generation;
  uint64_t slot;
  uint64_t slot_generation;
};

namespace {

// The context of a stream's source; it counts as a pending callback on the
// reactor until its cancel handler has run.
struct SourceContext {
  SSHReactor* reactor;
  uint64_t connection;
  uint64_t connection_generation;
  uint64_t slot;
  uint64_t slot_generation;
  dispatch_source_t source;
  SourceKind kind;
};

uint32_t next_id(uint32_t id) { return id == UINT32_MAX ? 1 : id + 1; }

size_t unwritten(const BridgeStreamSlot* stream) { return stream->queue_end - stream->queue_start; }

// Where id is, or would be inserted, in the id-sorted index.
uint64_t index_position(const BridgeConnection* connection, uint32_t id, bool* found) {
  uint64_t low = 0, high = connection->id_count;
  while (low < high) {
    uint64_t middle = low + (high - low) / 2;
    uint32_t here = connection->streams.entries[connection->id_index[middle]].stream_id;
    if (here == id) {
      *found = true;
      return middle;
    }
    if (here < id)
      low = middle + 1;
    else
      high = middle;
  }
  *found = false;
  return low;
}

void index_remove(BridgeConnection* connection, const BridgeStreamSlot* stream) {
  bool found = false;
  uint64_t at = index_position(connection, stream->stream_id, &found);
  if (!found || connection->id_index[at] != stream->slot) return;
  std::memmove(connection->id_index + at, connection->id_index + at + 1,
               (connection->id_count - at - 1) * sizeof *connection->id_index);
  --connection->id_count;
}

bool index_reserve(BridgeConnection* connection) {
  if (connection->id_count < connection->id_capacity) return true;
  uint64_t capacity = connection->id_capacity ? connection->id_capacity * 2 : kFirstIndex;
  if (capacity > SIZE_MAX / sizeof *connection->id_index) return false;
  auto* grown = static_cast<uint64_t*>(std::realloc(connection->id_index, capacity * sizeof *connection->id_index));
  if (!grown) return false;
  connection->id_index = grown;
  connection->id_capacity = capacity;
  return true;
}

// The active stream at (slot, generation) of a connection, or none.
BridgeStreamSlot* slot_at(BridgeConnection* connection, uint64_t slot, uint64_t generation) {
  if (!connection || slot >= connection->streams.taken) return nullptr;
  BridgeStreamSlot* stream = &connection->streams.entries[slot];
  return stream->generation == generation && stream->state == BRIDGE_STREAM_ACTIVE ? stream : nullptr;
}

BridgeStreamSlot* live_stream(SSHReactor* reactor, BridgeHandle connection, uint64_t slot, uint64_t generation) {
  return slot_at(bridge_conn_get(reactor, connection.index, connection.generation), slot, generation);
}

// Gives a removed slot back; the last one of a failed connection frees it.
void recycle(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  uint64_t slot = stream->slot;
  uint64_t generation = slot_generation_next(stream->generation);
  std::memset(static_cast<void*>(stream), 0, sizeof *stream);
  stream->generation = generation;
  stream->slot = slot;
  stream->fd = -1;
  slot_table_release(&connection->streams, slot);
  --connection->streams_releasing;
  if (connection->state == BRIDGE_CONN_CLOSING && connection->streams_releasing == 0)
    bridge_conn_release(reactor, connection);
}

void on_source_cancel(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  SSHReactor* reactor = context->reactor;
  BridgeConnection* connection = bridge_conn_entry(reactor, context->connection, context->connection_generation);
  if (context->kind != SourceKind::kOpenTimer && connection && context->slot < connection->streams.taken) {
    BridgeStreamSlot* stream = &connection->streams.entries[context->slot];
    if (stream->generation == context->slot_generation && stream->live_sources > 0 && --stream->live_sources == 0) {
      ssh_log_bridge_stream_closed(stream, stream->slot, connection->index, stream->fd);
      if (stream->fd >= 0) close(stream->fd);
      stream->fd = -1;
      if (stream->state == BRIDGE_STREAM_CLOSING) recycle(reactor, connection, stream);
    }
  }
  std::free(context);
  ssh_reactor_drop_pending(reactor);  // last: it may free the reactor
}

void on_socket_event(void* data);
void on_open_timeout(void* data);

// A read or write source on the stream's socket (inactive until resumed),
// or its armed open timer.
dispatch_source_t make_source(SSHReactor* reactor, const BridgeConnection* connection, const BridgeStreamSlot* stream,
                              SourceKind kind, uint64_t delay_ns) {
  auto* context = static_cast<SourceContext*>(std::calloc(1, sizeof(SourceContext)));
  if (!context) return nullptr;
  dispatch_source_type_t type = kind == SourceKind::kRead    ? DISPATCH_SOURCE_TYPE_READ
                                : kind == SourceKind::kWrite ? DISPATCH_SOURCE_TYPE_WRITE
                                                             : DISPATCH_SOURCE_TYPE_TIMER;
  uintptr_t handle = kind == SourceKind::kOpenTimer ? 0 : static_cast<uintptr_t>(stream->fd);
  dispatch_source_t source = dispatch_source_create(type, handle, 0, ssh_reactor_queue(reactor));
  if (!source) {
    std::free(context);
    return nullptr;
  }
  *context =
      SourceContext{reactor, connection->index, connection->generation, stream->slot, stream->generation, source, kind};
  ssh_reactor_add_pending(reactor);
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, kind == SourceKind::kOpenTimer ? on_open_timeout : on_socket_event);
  dispatch_source_set_cancel_handler_f(source, on_source_cancel);
  if (kind == SourceKind::kOpenTimer) {
    dispatch_source_set_timer(source, dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay_ns)),
                              DISPATCH_TIME_FOREVER, 0);
    dispatch_activate(source);
  }
  return source;
}

// Adds bytes behind the unwritten ones, moving those to the front first.
bool queue_append(BridgeStreamSlot* stream, const unsigned char* bytes, size_t length) {
  size_t held = unwritten(stream);
  if (stream->queue_start > 0) {
    std::memmove(stream->queue, stream->queue + stream->queue_start, held);
    stream->queue_start = 0;
    stream->queue_end = held;
  }
  if (held + length > stream->queue_capacity) {
    size_t capacity = stream->queue_capacity ? stream->queue_capacity : kFirstQueue;
    while (capacity < held + length) capacity *= 2;
    auto* grown = static_cast<unsigned char*>(std::realloc(stream->queue, capacity));
    if (!grown) return false;
    stream->queue = grown;
    stream->queue_capacity = capacity;
  }
  std::memcpy(stream->queue + stream->queue_end, bytes, length);
  stream->queue_end += length;
  return true;
}

// What a transform emits, at most the input limit.
int append_emitted(void* target, const unsigned char* bytes, size_t length) {
  auto* buffer = static_cast<ByteBuffer*>(target);
  if (length > BRIDGE_INPUT_LIMIT - ssh_channel_buffer_size(buffer)) return SSH_ERROR_OUT_OF_BOUNDARY;
  return ssh_channel_buffer_append(buffer, bytes, length);
}

// Removes the stream, sending CLOSE first when asked and the helper has not
// closed it itself. 1 when removed; 0 when the CLOSE could not be queued
// (the connection's failure has removed it then).
int close_stream(SSHReactor* reactor, BridgeHandle handle, BridgeStreamSlot* stream, bool send_close) {
  uint64_t slot = stream->slot, generation = stream->generation;
  if (send_close && !stream->helper_closed) {
    if (!bridge_conn_send(reactor, handle.index, handle.generation, BRIDGE_FRAME_CLOSE, stream->stream_id, nullptr, 0))
      return 0;
    stream = live_stream(reactor, handle, slot, generation);
    if (!stream) return 0;
  }
  BridgeConnection* connection = bridge_conn_get(reactor, handle.index, handle.generation);
  bridge_stream_remove(reactor, connection, stream);
  bridge_conn_ack_consumed_now(reactor, connection);
  return 1;
}

// Bytes read from the local socket (or its end) to the helper as DATA.
// False when the stream or the connection ended meanwhile.
bool send_data(SSHReactor* reactor, BridgeHandle handle, BridgeStreamSlot* stream, const unsigned char* bytes,
               size_t length, bool end) {
  uint32_t id = stream->stream_id;
  if (!stream->transform)
    return end || bridge_conn_send(reactor, handle.index, handle.generation, BRIDGE_FRAME_DATA, id, bytes, length);
  ByteBuffer emitted{};
  RelayEmitContext emit{0, append_emitted, &emitted};
  if (end)
    relay_transform_finish_outgoing(stream->transform, relay_transform_emit, &emit);
  else
    relay_transform_outgoing(stream->transform, bytes, length, relay_transform_emit, &emit);
  bool sent = true;
  if (emit.status != 0) {
    bridge_conn_fail_protocol(reactor, bridge_conn_get(reactor, handle.index, handle.generation),
                              BRIDGE_TEXT_STREAM_BUFFER);
    sent = false;
  } else if (ssh_channel_buffer_size(&emitted) > 0) {
    sent = bridge_conn_send(reactor, handle.index, handle.generation, BRIDGE_FRAME_DATA, id,
                            emitted.data + emitted.start, ssh_channel_buffer_size(&emitted));
  }
  ssh_channel_buffer_free(&emitted);
  return sent;
}

// A stream waiting for room in its inbox, named by the context of the
// inbox's waiter; the reactor is held by a pending callback meanwhile.
struct InboxRoom {
  SSHReactor* reactor;
  BridgeHandle connection;
  BridgeHandle stream;
};

void on_writable(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream);

// The inbox has room again (or its owner closed it): the queue goes on.
void on_inbox_room(void* context) {
  auto* room = static_cast<InboxRoom*>(context);
  SSHReactor* reactor = room->reactor;
  BridgeConnection* connection = bridge_conn_get(reactor, room->connection.index, room->connection.generation);
  BridgeStreamSlot* stream = slot_at(connection, room->stream.index, room->stream.generation);
  if (stream && stream->inbox_waiting) {
    stream->inbox_waiting = false;
    if (ssh_reactor_is_active(reactor)) on_writable(reactor, connection, stream);
  }
  std::free(room);
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

void drop_pending_on_queue(void* context) { ssh_reactor_drop_pending(static_cast<SSHReactor*>(context)); }

// Takes back a waiter that has not run; its hold on the reactor goes on the
// queue, not here in the middle of the reactor's own work.
void stop_inbox_wait(SSHReactor* reactor, BridgeStreamSlot* stream) {
  if (!stream->inbox_waiting) return;
  stream->inbox_waiting = false;
  if (void* room = relay_inbox_cancel_waiter(stream->inbox)) {
    std::free(room);
    dispatch_async_f(ssh_reactor_queue(reactor), reactor, drop_pending_on_queue);
  }
}

enum class Put { kAll, kWaiting, kFailed };

// Moves the queue into the stream's inbox. kWaiting: the inbox is full and
// the stream waits for room, or there was no memory for the waiter and
// nothing moved (the helper's next bytes try again); kFailed: the owner has
// closed the inbox, as a socket whose reader is gone.
Put put_in_inbox(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  auto* room = static_cast<InboxRoom*>(std::malloc(sizeof(InboxRoom)));
  if (!room) return Put::kWaiting;
  *room = InboxRoom{reactor, BridgeHandle{connection->index, connection->generation},
                    BridgeHandle{stream->slot, stream->generation}};
  ByteBuffer queue{stream->queue, stream->queue_end, stream->queue_start, stream->queue_capacity};
  size_t moved = 0;
  RelayInboxPut put = relay_inbox_put(stream->inbox, &queue, &moved, ssh_reactor_queue(reactor), on_inbox_room, room);
  // An empty inbox may have taken the whole block, giving back its own.
  stream->queue = queue.data;
  stream->queue_end = queue.end;
  stream->queue_start = queue.start;
  stream->queue_capacity = queue.capacity;
  connection->queued_to_sockets -= std::min<uint64_t>(connection->queued_to_sockets, moved);
  if (put == RELAY_INBOX_FULL) {
    stream->inbox_waiting = true;
    ssh_reactor_add_pending(reactor);
    return Put::kWaiting;
  }
  std::free(room);
  return put == RELAY_INBOX_CLOSED ? Put::kFailed : Put::kAll;
}

void on_writable(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  BridgeHandle handle{connection->index, connection->generation};
  uint64_t slot = stream->slot, generation = stream->generation;
  if (stream->inbox && stream->queue_start < stream->queue_end) {
    if (stream->inbox_waiting) return;
    Put put = put_in_inbox(reactor, connection, stream);
    if (put == Put::kFailed) {
      ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "Socket bridge stream write failed errno=%{public}d stream=%{public}u",
              EPIPE, stream->stream_id);
      close_stream(reactor, handle, stream, true);
      return;
    }
    if (put == Put::kWaiting) {
      bridge_conn_ack_consumed_now(reactor, connection);
      return;
    }
  }
  while (stream->queue_start < stream->queue_end) {
    ssize_t n = send(stream->fd, stream->queue + stream->queue_start, unwritten(stream), MSG_NOSIGNAL);
    if (n > 0) {
      stream->queue_start += static_cast<size_t>(n);
      connection->queued_to_sockets -= std::min<uint64_t>(connection->queued_to_sockets, static_cast<uint64_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
      bridge_conn_ack_consumed_now(reactor, connection);
      return;
    }
    ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "Socket bridge stream write failed errno=%{public}d stream=%{public}u", errno,
            stream->stream_id);
    close_stream(reactor, handle, stream, true);
    return;
  }
  stream->queue_start = stream->queue_end = 0;
  ssh_reactor_set_source_active(reactor, stream->write_source, false, &stream->write_active);
  bridge_conn_ack_consumed_now(reactor, connection);
  stream = live_stream(reactor, handle, slot, generation);
  if (!stream || stream->helper_open) return;
  relay_inbox_end_and_shut(stream->inbox, stream->fd);
  if (!stream->local_open) close_stream(reactor, handle, stream, true);
}

// The pass behind a read: every attached stream whose queue waits for its
// inbox, in table order. The inbox's owner takes the bytes on its own
// queue, beside the reactor, which goes on reading the helper's frames.
void flush_streams_on_queue(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  reactor->bridge_flush_queued = false;
  for (uint64_t index = 0; index < reactor->bridges.taken; ++index) {
    if (!reactor->bridges.entries[index].flush_queued) continue;
    reactor->bridges.entries[index].flush_queued = false;
    // Writing may end streams and the connection: both are looked up again
    // for every slot.
    for (uint64_t slot = 0; slot < reactor->bridges.entries[index].streams.taken; ++slot) {
      BridgeConnection* connection = &reactor->bridges.entries[index];
      BridgeStreamSlot* stream = &connection->streams.entries[slot];
      if (!stream->flush_queued) continue;
      stream->flush_queued = false;
      if (connection->state == BRIDGE_CONN_ACTIVE && stream->state == BRIDGE_STREAM_ACTIVE && stream->fd >= 0 &&
          ssh_reactor_is_active(reactor))
        on_writable(reactor, connection, stream);
    }
  }
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

// Sends the queue on: into the inbox by a pass behind the current work, or
// into the socket once it is writable.
void want_write(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  if (!stream->inbox) {
    if (stream->write_source) ssh_reactor_set_source_active(reactor, stream->write_source, true, &stream->write_active);
    return;
  }
  if (stream->fd < 0 || stream->inbox_waiting || stream->flush_queued) return;
  stream->flush_queued = true;
  connection->flush_queued = true;
  if (reactor->bridge_flush_queued) return;
  reactor->bridge_flush_queued = true;
  ssh_reactor_add_pending(reactor);
  dispatch_async_f(ssh_reactor_queue(reactor), reactor, flush_streams_on_queue);
}

void on_readable(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream,
                 bool outbox_only = false) {
  if (!stream->local_open) return;
  if (!reactor->bridge_read_buffer) {
    reactor->bridge_read_buffer = static_cast<unsigned char*>(std::malloc(BRIDGE_READ_CHUNK));
    if (!reactor->bridge_read_buffer) {
      bridge_conn_fail_protocol(reactor, connection, BRIDGE_TEXT_READ_BUFFER);
      return;
    }
  }
  BridgeHandle handle{connection->index, connection->generation};
  uint64_t slot = stream->slot, generation = stream->generation;
  for (;;) {
    size_t pending = bridge_conn_pending_output(reactor, connection);
    if (pending >= kReadLimit) {
      // bridge_conn_resume_reads starts reading again once the channel has
      // written everything.
      ssh_reactor_set_source_active(reactor, stream->read_source, false, &stream->read_active);
      return;
    }
    size_t want = std::min(BRIDGE_READ_CHUNK, kReadLimit - pending);
    // The owner's bytes, and their end, wait in the outbox when it has one;
    // a read told of them leaves the socket alone.
    ssize_t n = relay_inbox_recv(stream->outbox, stream->fd, reactor->bridge_read_buffer, want, outbox_only);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n < 0) {
      ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "Socket bridge stream read failed errno=%{public}d stream=%{public}u",
              errno, stream->stream_id);
      close_stream(reactor, handle, stream, true);
      return;
    }
    if (n == 0) break;
    if (!send_data(reactor, handle, stream, reactor->bridge_read_buffer, static_cast<size_t>(n), false)) return;
    connection = bridge_conn_get(reactor, handle.index, handle.generation);
    stream = slot_at(connection, slot, generation);
    if (!stream || !stream->local_open) return;
  }
  stream->local_open = false;
  ssh_reactor_set_source_active(reactor, stream->read_source, false, &stream->read_active);
  if (!send_data(reactor, handle, stream, nullptr, 0, true)) return;
  stream = live_stream(reactor, handle, slot, generation);
  if (!stream) return;
  if (!bridge_conn_send(reactor, handle.index, handle.generation, BRIDGE_FRAME_EOF, stream->stream_id, nullptr, 0))
    return;
  stream = live_stream(reactor, handle, slot, generation);
  if (stream && !stream->helper_open && unwritten(stream) == 0) close_stream(reactor, handle, stream, true);
}

void on_socket_event(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  SSHReactor* reactor = context->reactor;
  BridgeConnection* connection = bridge_conn_get(reactor, context->connection, context->connection_generation);
  BridgeStreamSlot* stream = slot_at(connection, context->slot, context->slot_generation);
  if (!stream) return;
  if (context->kind == SourceKind::kWrite)
    on_writable(reactor, connection, stream);
  else
    on_readable(reactor, connection, stream);
}

// The outbox has new bytes (or bytes left when reading paused): a read of
// the stream bound to it.
void on_outbox_ready(void* context) {
  auto* outbox = static_cast<RelayInbox*>(context);
  if (auto* reader = static_cast<BridgeOutboxReader*>(relay_inbox_reader_here(outbox))) {
    BridgeConnection* connection = bridge_conn_get(reader->reactor, reader->connection, reader->connection_generation);
    BridgeStreamSlot* stream = slot_at(connection, reader->slot, reader->slot_generation);
    if (stream && stream->outbox == outbox) on_readable(reader->reactor, connection, stream, true);
  }
  relay_inbox_release(outbox);
}

// Makes the stream the reader of its owner's outbox, when the owner claimed
// one for it; false without memory.
bool bind_outbox(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  RelayInbox* outbox = relay_inbox_outbox(stream->inbox);
  if (!relay_inbox_claimed(outbox)) return true;
  auto* reader = static_cast<BridgeOutboxReader*>(std::malloc(sizeof(BridgeOutboxReader)));
  if (!reader) return false;
  *reader = BridgeOutboxReader{reactor, connection->index, connection->generation, stream->slot, stream->generation};
  relay_inbox_retain(outbox);
  stream->outbox = outbox;
  stream->outbox_reader = reader;
  // The owner's put runs the read on its own thread when the reactor is
  // idle, with the channel write it queues.
  relay_inbox_bind_reader(outbox, ssh_reactor_queue(reactor), on_outbox_ready, reader);
  return true;
}

// Nothing more is taken from the outbox: the owner's next bytes fail as on
// a socket whose reader is gone.
void unbind_outbox(BridgeStreamSlot* stream) {
  if (stream->outbox) {
    relay_inbox_unbind_reader(stream->outbox, stream->outbox_reader);
    relay_inbox_close(stream->outbox);
    relay_inbox_release(stream->outbox);
    stream->outbox = nullptr;
  }
  std::free(stream->outbox_reader);
  stream->outbox_reader = nullptr;
}

void on_open_timeout(void* data) {
  auto* context = static_cast<SourceContext*>(data);
  SSHReactor* reactor = context->reactor;
  BridgeHandle handle{context->connection, context->connection_generation};
  BridgeStreamSlot* stream = live_stream(reactor, handle, context->slot, context->slot_generation);
  if (!stream || !stream->opener || stream->open_timer != context->source) return;
  ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR, "Socket bridge stream open timed out stream=%{public}u", stream->stream_id);
  bridge_stream_open_done(reactor, handle, stream->slot, BRIDGE_STREAM_TIMED_OUT, nullptr, 0, true);
}

}  // namespace

BridgeStreamSlot* bridge_stream_find(BridgeConnection* connection, uint32_t stream_id) {
  if (!connection) return nullptr;
  bool found = false;
  uint64_t at = index_position(connection, stream_id, &found);
  if (!found) return nullptr;
  BridgeStreamSlot* stream = &connection->streams.entries[connection->id_index[at]];
  return stream->state == BRIDGE_STREAM_ACTIVE ? stream : nullptr;
}

int bridge_stream_open(SSHReactor* reactor, uint64_t index, uint64_t generation, BridgeHandle* stream_out,
                       BridgeStreamOpener* opener, RelayTransform* transform, uint64_t open_timeout_ms) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection || !ssh_reactor_is_active(reactor) || !stream_out || !opener || !opener->on_open ||
      open_timeout_ms == 0 || open_timeout_ms > SSH_MAX_TIMEOUT_MS || !connection->ready || connection->on_frame)
    return SSH_ERROR_INVAL;
  if (connection->id_count >= kMostLiveStreams || !index_reserve(connection)) return SSH_ERROR_ALLOC;
  uint64_t slot;
  if (!slot_table_take(&connection->streams, kFirstStreams, &slot)) return SSH_ERROR_ALLOC;
  BridgeStreamSlot* stream = &connection->streams.entries[slot];
  uint64_t stream_generation = slot_generation_next(stream->generation);
  std::memset(static_cast<void*>(stream), 0, sizeof *stream);
  stream->generation = stream_generation;
  stream->slot = slot;
  stream->fd = -1;
  bool taken = false;
  uint32_t id = connection->next_stream_id ? connection->next_stream_id : 1;
  uint64_t at = index_position(connection, id, &taken);
  while (taken) {
    id = next_id(id);
    at = index_position(connection, id, &taken);
  }
  connection->next_stream_id = next_id(id);
  stream->stream_id = id;
  stream->opener = opener;
  stream->local_open = stream->helper_open = true;
  stream->state = BRIDGE_STREAM_ACTIVE;
  std::memmove(connection->id_index + at + 1, connection->id_index + at,
               (connection->id_count - at) * sizeof *connection->id_index);
  connection->id_index[at] = slot;
  ++connection->id_count;
  stream->open_timer = make_source(reactor, connection, stream, SourceKind::kOpenTimer, open_timeout_ms * kNsPerMs);
  if (!stream->open_timer) {
    index_remove(connection, stream);
    std::memset(static_cast<void*>(stream), 0, sizeof *stream);
    stream->generation = stream_generation;
    stream->fd = -1;
    slot_table_release(&connection->streams, slot);
    return SSH_ERROR_ALLOC;
  }
  stream->transform = relay_transform_retain(transform);
  *stream_out = BridgeHandle{slot, stream_generation};
  BridgeHandle handle{index, generation};
  if (!bridge_conn_send(reactor, index, generation, BRIDGE_FRAME_OPEN, id, nullptr, 0)) {
    // The send's failure may have ended the connection, and answered the
    // opener with it, already.
    stream = live_stream(reactor, handle, slot, stream_generation);
    if (stream && stream->opener)
      bridge_stream_open_done(reactor, handle, slot, BRIDGE_STREAM_FAILED, nullptr, 0, false);
  }
  return 0;
}

void bridge_stream_open_done(SSHReactor* reactor, BridgeHandle handle, uint64_t slot, int32_t result,
                             const unsigned char* payload, size_t length, bool send_close) {
  BridgeConnection* connection = bridge_conn_get(reactor, handle.index, handle.generation);
  if (!connection || slot >= connection->streams.taken) return;
  BridgeStreamSlot* stream = &connection->streams.entries[slot];
  BridgeStreamOpener* opener = stream->opener;
  if (stream->state != BRIDGE_STREAM_ACTIVE || !opener) return;
  stream->opener = nullptr;
  ssh_reactor_cancel_source(&stream->open_timer);
  BridgeHandle stream_handle{slot, stream->generation};
  if (result == BRIDGE_STREAM_OPENED) {
    opener->on_open(opener, reactor, handle, stream_handle, result, payload, length);
    return;
  }
  uint32_t id = stream->stream_id;
  bridge_stream_remove(reactor, connection, stream);
  // Only opens that end without a payload send CLOSE: a failed send frees
  // the frame buffer a payload points into. For the same reason the window
  // is reported once the opener has had the payload.
  if (send_close) bridge_conn_send(reactor, handle.index, handle.generation, BRIDGE_FRAME_CLOSE, id, nullptr, 0);
  opener->on_open(opener, reactor, handle, stream_handle, result, payload, length);
  bridge_conn_ack_consumed(reactor, handle.index, handle.generation);
}

bool bridge_stream_deliver(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream,
                           const unsigned char* bytes, size_t length, bool end, uint64_t frame_size) {
  uint64_t held = bridge_frame_buffer_size(&connection->frames) + connection->queued_to_sockets;
  uint64_t load = held > frame_size ? held - frame_size : 0;
  const unsigned char* adding = end ? nullptr : bytes;
  size_t adding_length = end ? 0 : length;
  ByteBuffer emitted{};
  bool ok = load <= BRIDGE_INPUT_LIMIT;
  if (ok && stream->transform) {
    RelayEmitContext emit{0, append_emitted, &emitted};
    if (end)
      relay_transform_finish_incoming(stream->transform, relay_transform_emit, &emit);
    else
      relay_transform_incoming(stream->transform, bytes, length, relay_transform_emit, &emit);
    ok = emit.status == 0;
    adding = emitted.data + emitted.start;
    adding_length = ssh_channel_buffer_size(&emitted);
  }
  if (ok && adding_length > 0) {
    ok = adding_length <= BRIDGE_INPUT_LIMIT - load && unwritten(stream) + adding_length <= BRIDGE_INPUT_LIMIT &&
         connection->queued_to_sockets + adding_length <= BRIDGE_INPUT_LIMIT &&
         queue_append(stream, adding, adding_length);
    if (ok) connection->queued_to_sockets += adding_length;
  }
  ssh_channel_buffer_free(&emitted);
  if (!ok) {
    bridge_conn_fail_protocol(reactor, connection, BRIDGE_TEXT_STREAM_BUFFER);
    return false;
  }
  if (!end) {
    if (unwritten(stream) > 0) want_write(reactor, connection, stream);
    return true;
  }
  stream->helper_open = false;
  if (unwritten(stream) > 0) {
    want_write(reactor, connection, stream);
    return true;
  }
  if (stream->fd >= 0) relay_inbox_end_and_shut(stream->inbox, stream->fd);
  if (!stream->local_open) {
    bridge_stream_remove(reactor, connection, stream);
    bridge_conn_ack_consumed_now(reactor, connection);
  }
  return true;
}

void bridge_stream_on_helper_close(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  stream->local_open = false;
  stream->helper_open = false;
  stream->helper_closed = true;
  ssh_reactor_set_source_active(reactor, stream->read_source, false, &stream->read_active);
  if (unwritten(stream) == 0) {
    bridge_stream_remove(reactor, connection, stream);
    bridge_conn_ack_consumed_now(reactor, connection);
    return;
  }
  // What the helper sent before its CLOSE still reaches the socket; the
  // stream goes once it is written.
  want_write(reactor, connection, stream);
}

void bridge_stream_remove(SSHReactor* reactor, BridgeConnection* connection, BridgeStreamSlot* stream) {
  index_remove(connection, stream);
  connection->queued_to_sockets -= std::min<uint64_t>(connection->queued_to_sockets, unwritten(stream));
  ssh_reactor_cancel_source(&stream->open_timer);
  uint32_t sources = (stream->read_source ? 1u : 0u) + (stream->write_source ? 1u : 0u);
  stream->live_sources = sources;
  ssh_reactor_cancel_tracked_source(reactor, &stream->read_source, &stream->read_active);
  ssh_reactor_cancel_tracked_source(reactor, &stream->write_source, &stream->write_active);
  stop_inbox_wait(reactor, stream);
  unbind_outbox(stream);
  relay_inbox_release(stream->inbox);
  stream->inbox = nullptr;
  stream->flush_queued = false;
  relay_transform_release(stream->transform);
  stream->transform = nullptr;
  std::free(stream->queue);
  stream->queue = nullptr;
  stream->queue_start = stream->queue_end = stream->queue_capacity = 0;
  stream->opener = nullptr;
  stream->local_open = stream->helper_open = false;
  stream->state = BRIDGE_STREAM_CLOSING;
  ++connection->streams_releasing;
  if (sources > 0) return;  // the last cancel handler closes the socket
  if (stream->fd >= 0) close(stream->fd);
  stream->fd = -1;
  recycle(reactor, connection, stream);
}

void bridge_streams_end_all(SSHReactor* reactor, uint64_t index, uint64_t generation, int32_t result,
                            const char* message, size_t message_length) {
  for (uint64_t slot = 0;; ++slot) {
    BridgeConnection* connection = bridge_conn_entry(reactor, index, generation);
    if (!connection || slot >= connection->streams.taken) return;
    BridgeStreamSlot* stream = &connection->streams.entries[slot];
    if (stream->state != BRIDGE_STREAM_ACTIVE) continue;
    BridgeStreamOpener* opener = stream->opener;
    BridgeHandle stream_handle{slot, stream->generation};
    bridge_stream_remove(reactor, connection, stream);
    if (opener)
      opener->on_open(opener, reactor, BridgeHandle{index, generation}, stream_handle, result,
                      reinterpret_cast<const unsigned char*>(message), message_length);
  }
}

void bridge_streams_free(BridgeConnection* connection) {
  std::free(connection->id_index);
  connection->id_index = nullptr;
  connection->id_count = connection->id_capacity = 0;
  slot_table_free(&connection->streams);
}

bool bridge_stream_attach_fd(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t slot,
                             uint64_t slot_generation, int fd, uint64_t owner_key, RelayInbox* inbox) {
  BridgeHandle handle{index, generation};
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  BridgeStreamSlot* stream = slot_at(connection, slot, slot_generation);
  if (!stream) {
    if (fd >= 0) close(fd);
    relay_inbox_give_up(inbox);
    return false;
  }
  if (fd < 0 || stream->opener || stream->fd >= 0 || stream->read_source || stream->write_source ||
      !ssh_reactor_prepare_fd(fd)) {
    if (fd >= 0) close(fd);
    relay_inbox_give_up(inbox);
    close_stream(reactor, handle, stream, true);
    return false;
  }
  stream->owner_key = owner_key;
  stream->fd = fd;
  stream->inbox = inbox;
  stream->read_source = make_source(reactor, connection, stream, SourceKind::kRead, 0);
  stream->write_source = make_source(reactor, connection, stream, SourceKind::kWrite, 0);
  if (!stream->read_source || !stream->write_source || !bind_outbox(reactor, connection, stream)) {
    relay_inbox_close_outbox(inbox);
    // Removing the stream activates and cancels the source that was made;
    // its cancel handler, or the removal itself, closes the socket.
    close_stream(reactor, handle, stream, true);
    return false;
  }
  stream->live_sources = 2;
  // An owner's outbox carries its bytes and their end, and tells of them:
  // its socket is not watched for reading.
  if (stream->local_open && !stream->outbox)
    ssh_reactor_set_source_active(reactor, stream->read_source, true, &stream->read_active);
  if (unwritten(stream) > 0)
    want_write(reactor, connection, stream);
  else if (!stream->helper_open)
    relay_inbox_end_and_shut(stream->inbox, fd);
  return true;
}

int bridge_stream_close_by_id(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t stream_id,
                              bool send_close) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  BridgeStreamSlot* stream = bridge_stream_find(connection, stream_id);
  if (!stream) return 0;
  if (stream->opener) {
    bridge_stream_open_done(reactor, BridgeHandle{index, generation}, stream->slot, BRIDGE_STREAM_CANCELLED, nullptr, 0,
                            send_close);
    return 1;
  }
  return close_stream(reactor, BridgeHandle{index, generation}, stream, send_close);
}

void bridge_stream_cancel(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t slot,
                          uint64_t slot_generation) {
  BridgeHandle handle{index, generation};
  BridgeStreamSlot* stream = live_stream(reactor, handle, slot, slot_generation);
  if (!stream) return;
  if (stream->opener)
    bridge_stream_open_done(reactor, handle, slot, BRIDGE_STREAM_CANCELLED, nullptr, 0, true);
  else
    close_stream(reactor, handle, stream, true);
}

void bridge_conn_resume_reads(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection) return;
  for (uint64_t slot = 0; slot < connection->streams.taken; ++slot) {
    BridgeStreamSlot* stream = &connection->streams.entries[slot];
    if (stream->state == BRIDGE_STREAM_ACTIVE && stream->local_open && stream->read_source) {
      if (stream->outbox)
        relay_inbox_tell_held(stream->outbox);
      else
        ssh_reactor_set_source_active(reactor, stream->read_source, true, &stream->read_active);
    }
  }
}
