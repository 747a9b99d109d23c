// The bytes of a relay: the local socket's read and write events, the
// server's bytes, end of stream and close as the channel layer reports
// them, the source rules, and the RelayStream record itself.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ssh/core/channel_owners.h"
#include "ssh/core/log.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/relay_internal.h"
#include "ssh/core/relay_transform.h"
#include "ssh/transport/errors.h"

namespace {

// Below this much free room at the end of the to-channel buffer, bytes
// already sent are dropped from its front before the next read.
constexpr size_t kCompactRoom = 0x10000;

// Bytes the server sends for an idle local socket are written by one pass
// after the reactor has handled every packet of the current read, so that a
// bulk transfer takes one local write per read rather than one per packet.
// A relay holding this much is written at once.
constexpr size_t kLocalWriteBatch = 0x40000;

RelaySlot* slot_of(RelaySourceContext* context) {
  return ssh_relay_slot(context->reactor, context->index, context->generation);
}

// The stream's channel, when it is still this stream's, in use and not
// closing.
ChannelSlot* live_channel(SSHReactor* reactor, RelaySlot* slot) {
  ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
  if (!channel || !channel->in_use || channel->stream != slot->stream || channel->closing) return nullptr;
  return channel;
}

// Where outgoing bytes go: the to-channel buffer, with DATA queued.
struct OutgoingTarget {
  SSHReactor* reactor;
  RelaySlot* slot;
};

int append_outgoing(void* target, const unsigned char* bytes, size_t length) {
  auto* out = static_cast<OutgoingTarget*>(target);
  if (!live_channel(out->reactor, out->slot)) return SSH_ERROR_INVAL;
  if (length == 0) return 0;
  int result = ssh_channel_buffer_append(&out->slot->stream->to_channel, bytes, length);
  if (result != 0) return result;
  return ssh_channel_queue_data(out->reactor, out->slot->channel_token);
}

void log_relay(int level, const char* format, const RelaySlot* slot, uint64_t index) {
  ssh_log(SSH_LOG_RELAY, level, format, static_cast<size_t>(index), relay_ull(slot->generation),
          relay_ull(slot->channel_token));
}

// The local socket has no more to give (end of stream or a read error):
// finish-outgoing, then EOF after the buffered bytes. 0 or a code.
int end_of_input(SSHReactor* reactor, RelaySlot* slot) {
  RelayStream* stream = slot->stream;
  if (stream->transform) {
    OutgoingTarget target{reactor, slot};
    RelayEmitContext emit{0, append_outgoing, &target};
    relay_transform_finish_outgoing(stream->transform, relay_transform_emit, &emit);
    if (emit.status != 0) return emit.status;
  }
  ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
  if (!channel || !channel->in_use || channel->stream != stream) return SSH_ERROR_INVAL;
  if (channel->closing) return 0;
  stream->local_open = 0;
  return ssh_channel_send_eof(reactor, channel, slot->channel_token);
}

// A to-channel block still of its first size carried a request, and most
// connections then only receive for the rest of their life: once it holds
// nothing it goes back. One that grew carries an upload and is kept for
// its next bytes.
void release_request_block(RelayStream* stream) {
  if (stream->to_channel.capacity <= SSH_RELAY_FIRST_BLOCK) ssh_channel_buffer_release_drained(&stream->to_channel, 0);
}

// Reads from the local socket while the to-channel buffer has room. 0, or a
// code that fails the reactor.
int read_local(SSHReactor* reactor, RelaySlot* slot, uint64_t index, bool outbox_only = false) {
  RelayStream* stream = slot->stream;
  ByteBuffer* buffer = &stream->to_channel;
  for (;;) {
    size_t held = ssh_channel_buffer_size(buffer);
    if (!stream->local_open || held >= stream->to_channel_limit) return 0;
    unsigned char* into;
    size_t size = stream->to_channel_limit - held;
    if (stream->transform) {
      into = reactor->relay_buffer;
      if (size > reactor->relay_buffer_size) size = reactor->relay_buffer_size;
    } else {
      // Straight into the buffer: no copy through the shared buffer.
      if (buffer->capacity - buffer->end < kCompactRoom && buffer->start > 0) {
        std::memmove(buffer->data, buffer->data + buffer->start, held);
        buffer->start = 0;
        buffer->end = held;
      }
      if (buffer->end == buffer->capacity && buffer->capacity < stream->to_channel_limit) {
        size_t grown = std::min(std::max(buffer->capacity * 2, SSH_RELAY_FIRST_BLOCK), stream->to_channel_limit);
        auto* data = static_cast<unsigned char*>(std::realloc(buffer->data, grown));
        if (!data) return SSH_ERROR_ALLOC;
        buffer->data = data;
        buffer->capacity = grown;
      }
      if (size > buffer->capacity - buffer->end) size = buffer->capacity - buffer->end;
      into = buffer->data + buffer->end;
    }
    if (size == 0) return 0;
    // The owner's bytes wait in the outbox, when it has one, and so does
    // their end (or it comes on the socket when the owner's outbox was
    // never claimed).
    ssize_t n = relay_inbox_recv(stream->outbox, slot->fd, into, size, outbox_only);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      release_request_block(stream);
      return 0;
    }
    if (n > 0) {
      int result;
      if (stream->transform) {
        OutgoingTarget target{reactor, slot};
        RelayEmitContext emit{0, append_outgoing, &target};
        relay_transform_outgoing(stream->transform, into, static_cast<size_t>(n), relay_transform_emit, &emit);
        result = emit.status;
      } else if (!live_channel(reactor, slot)) {
        result = SSH_ERROR_INVAL;
      } else {
        buffer->end += static_cast<size_t>(n);
        result = ssh_channel_queue_data(reactor, slot->channel_token);
      }
      if (result != 0) return result;
      ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
              "Read %{public}zd bytes from local socket for relay index=%{public}zu generation=%{public}llu "
              "channel=%{public}llu",
              n, static_cast<size_t>(index), relay_ull(slot->generation), relay_ull(slot->channel_token));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      log_relay(SSH_LOG_DEBUG,
                "Local socket EOF for relay index=%{public}zu generation=%{public}llu channel=%{public}llu", slot,
                index);
    } else {
      int error = errno;
      ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR,
              "Local socket read failed for relay index=%{public}zu generation=%{public}llu channel=%{public}llu "
              "errno=%{public}d (%{public}s)",
              static_cast<size_t>(index), relay_ull(slot->generation), relay_ull(slot->channel_token), error,
              std::strerror(error));
    }
    return end_of_input(reactor, slot);
  }
}

// A relay waiting for room in its stream's inbox, named by the context of
// the inbox's waiter; the reactor is held by a pending callback meanwhile.
struct InboxRoom {
  SSHReactor* reactor;
  uint64_t index;
  uint64_t generation;
};

int write_and_settle(SSHReactor* reactor, RelaySlot* slot, uint64_t index, bool owner_here = false);

void drop_pending_on_queue(void* context) { ssh_reactor_drop_pending(static_cast<SSHReactor*>(context)); }

// The inbox has room again (or its owner closed it): the held bytes go on.
void on_inbox_room(void* context) {
  auto* room = static_cast<InboxRoom*>(context);
  SSHReactor* reactor = room->reactor;
  RelaySlot* slot = ssh_relay_slot(reactor, room->index, room->generation);
  if (slot && slot->inbox_waiting) {
    slot->inbox_waiting = false;
    if (slot->stream && slot->socket_phase == RELAY_SOCKET_ATTACHED && ssh_reactor_is_active(reactor)) {
      int result = write_and_settle(reactor, slot, room->index);
      if (result != 0)
        ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
      else
        ssh_reactor_update_write_source(reactor);
    }
  }
  std::free(room);
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

// Puts the to-socket bytes into the stream's inbox: how many went (-1 when
// the owner has closed it). A full inbox leaves the relay waiting. With
// owner_here, an owner to be told takes the bytes on this thread when its
// queue is idle.
ssize_t put_in_inbox(SSHReactor* reactor, RelaySlot* slot, uint64_t index, bool owner_here) {
  if (slot->inbox_waiting) return 0;
  auto* room = static_cast<InboxRoom*>(std::malloc(sizeof(InboxRoom)));
  if (!room) return 0;
  *room = InboxRoom{reactor, index, slot->generation};
  size_t moved = 0;
  RelayInboxPut put = relay_inbox_put(slot->stream->inbox, &slot->stream->to_socket, &moved, ssh_reactor_queue(reactor),
                                      on_inbox_room, room, owner_here);
  if (put == RELAY_INBOX_FULL) {
    slot->inbox_waiting = true;
    ssh_reactor_add_pending(reactor);
  } else {
    std::free(room);
  }
  if (put == RELAY_INBOX_CLOSED) {
    errno = EPIPE;
    return -1;
  }
  return static_cast<ssize_t>(moved);
}

// Writes the to-socket buffer (or puts it into the inbox, see
// put_in_inbox); 0, or a code that fails the reactor.
int write_local(SSHReactor* reactor, RelaySlot* slot, uint64_t index, bool owner_here = false) {
  RelayStream* stream = slot->stream;
  ByteBuffer* buffer = &stream->to_socket;
  size_t held = ssh_channel_buffer_size(buffer);
  if (held > 0) {
    ssize_t n;
    if (stream->inbox) {
      n = put_in_inbox(reactor, slot, index, owner_here);  // consumes what it moves
    } else {
      n = send(slot->fd, buffer->data + buffer->start, held, MSG_NOSIGNAL);
      if (n > 0) ssh_channel_buffer_consume(buffer, static_cast<size_t>(n));
    }
    if (n > 0) {
      ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
              "Wrote %{public}zd bytes to local socket for relay index=%{public}zu generation=%{public}llu "
              "channel=%{public}llu",
              n, static_cast<size_t>(index), relay_ull(slot->generation), relay_ull(slot->channel_token));
      if (ssh_channel_buffer_size(buffer) == 0) {
        // A download's burst (or the inbox's block it was swapped for) is
        // not kept for the stream's whole life.
        ssh_channel_buffer_recycle_drained(buffer);
        // The window follows only what the local socket has wholly taken.
        uint64_t ack = stream->pending_ack;
        stream->pending_ack = 0;
        ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
        if (ack != 0 && stream->remote_open && channel && channel->stream == stream) {
          int result = ssh_channel_consume(reactor, channel, slot->channel_token, ack);
          if (result != 0) return result;
        }
      }
    } else if (n < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
      int error = errno;
      ssh_log(SSH_LOG_RELAY, SSH_LOG_ERROR,
              "Local socket write failed for relay index=%{public}zu generation=%{public}llu channel=%{public}llu "
              "errno=%{public}d (%{public}s)",
              static_cast<size_t>(index), relay_ull(slot->generation), relay_ull(slot->channel_token), error,
              std::strerror(error));
      stream->local_open = 0;
      stream->write_shut = 1;
      stream->pending_ack = 0;
      ssh_channel_buffer_consume(buffer, ssh_channel_buffer_size(buffer));
      if (slot->channel_phase != RELAY_CHANNEL_GONE) {
        ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
        if (!channel || channel->stream != stream) return SSH_ERROR_INVAL;
        int result = ssh_channel_begin_close(reactor, channel, slot->channel_token, false);
        if (result != 0) return result;
      }
    }
  }
  if (!stream->remote_open && !stream->write_shut && ssh_channel_buffer_size(buffer) == 0) {
    log_relay(SSH_LOG_DEBUG,
              "Remote output ended and buffered data drained; shutting down local socket write for relay "
              "index=%{public}zu generation=%{public}llu channel=%{public}llu",
              slot, index);
    relay_inbox_end_and_shut(stream->inbox, slot->fd);
    stream->write_shut = 1;
  }
  return 0;
}

bool sources_adjustable(SSHReactor* reactor, RelaySlot* slot) {
  return slot->stream && slot->socket_phase == RELAY_SOCKET_ATTACHED && reactor->started &&
         (reactor->state == REACTOR_ACTIVE || reactor->state == REACTOR_FAILED);
}

// Writes a relay's received bytes as its write event would.
int write_and_settle(SSHReactor* reactor, RelaySlot* slot, uint64_t index, bool owner_here) {
  int result = write_local(reactor, slot, index, owner_here);
  if (result != 0) return result;
  if (!relay_check_finished(reactor, index)) relay_update_write_source(reactor, slot);
  return 0;
}

// The pass behind a read: every relay with bytes waiting for it, in table
// order (each relay's bytes keep their own order; relays are independent).
void flush_relays_on_queue(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  reactor->relay_flush_queued = false;
  // A pass for one relay (an answer, the end of a read for one download)
  // lets an inbox owner take the bytes on this thread, one thread less woken
  // between the server and the browser; a pass for many leaves each owner
  // to its own queue, so that they run beside the reactor.
  size_t waiting = 0;
  for (uint64_t index = 0; index < reactor->relays.taken && waiting < 2; ++index)
    if (reactor->relays.entries[index].flush_queued) ++waiting;
  for (uint64_t index = 0; index < reactor->relays.taken; ++index) {
    RelaySlot* slot = &reactor->relays.entries[index];
    if (!slot->flush_queued) continue;
    slot->flush_queued = false;
    if (!slot->stream || slot->socket_phase != RELAY_SOCKET_ATTACHED || !ssh_reactor_is_active(reactor)) continue;
    int result = write_and_settle(reactor, slot, index, waiting == 1);
    if (result != 0) {
      ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
      break;
    }
  }
  if (ssh_reactor_is_active(reactor)) ssh_reactor_update_write_source(reactor);
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

void queue_relay_flush(SSHReactor* reactor, RelaySlot* slot) {
  slot->flush_queued = true;
  if (reactor->relay_flush_queued) return;
  reactor->relay_flush_queued = true;
  ssh_reactor_add_pending(reactor);
  dispatch_async_f(reactor->queue, reactor, flush_relays_on_queue);
}

}  // namespace

// ----------------------------------------------------------- source rules

void relay_update_read_source(SSHReactor* reactor, RelaySlot* slot) {
  if (!sources_adjustable(reactor, slot)) return;
  RelayStream* stream = slot->stream;
  bool wanted = ssh_reactor_is_active(reactor) && stream->local_open &&
                ssh_channel_buffer_size(&stream->to_channel) < stream->to_channel_limit;
  if (stream->outbox) {
    // The owner's outbox carries its bytes and their end, and tells of
    // them: the socket is not watched. Reading resumed starts with the
    // bytes left there.
    bool resumed = wanted && !slot->outbox_reading;
    slot->outbox_reading = wanted;
    if (resumed) relay_inbox_tell_held(stream->outbox);
    return;
  }
  ssh_reactor_set_source_active(reactor, slot->read_source, wanted, &slot->read_running);
}

void relay_outbox_ready(void* context) {
  auto* outbox = static_cast<RelayInbox*>(context);
  if (auto* stream = static_cast<RelayStream*>(relay_inbox_reader_here(outbox))) {
    SSHReactor* reactor = stream->reader_reactor;
    RelaySlot* slot = ssh_relay_slot(reactor, stream->reader_index, stream->reader_generation);
    if (slot && slot->stream == stream) {
      RelaySourceContext now{reactor, slot->read_source, stream->reader_index, stream->reader_generation, false, true};
      relay_on_socket_event(&now);
    }
  }
  relay_inbox_release(outbox);
}

void relay_bind_outbox(SSHReactor* reactor, uint64_t index, uint64_t generation, RelayStream* stream) {
  if (!stream->outbox) return;
  stream->reader_reactor = reactor;
  stream->reader_index = index;
  stream->reader_generation = generation;
  // The owner's put runs the read on its own thread when the reactor is
  // idle, with the channel write it queues: the request goes out without
  // waking another thread.
  relay_inbox_bind_reader(stream->outbox, ssh_reactor_queue(reactor), relay_outbox_ready, stream);
}

void relay_unbind_outbox(RelayStream* stream) {
  if (!stream->outbox) return;
  relay_inbox_unbind_reader(stream->outbox, stream);
  stream->reader_reactor = nullptr;
}

void relay_drop_outbox(RelayStream* stream) {
  if (!stream->outbox) return;
  relay_unbind_outbox(stream);
  relay_inbox_close(stream->outbox);
}

void relay_update_write_source(SSHReactor* reactor, RelaySlot* slot) {
  if (!sources_adjustable(reactor, slot)) return;
  RelayStream* stream = slot->stream;
  bool wanted = ssh_reactor_is_active(reactor) && !slot->flush_queued && !slot->inbox_waiting &&
                (ssh_channel_buffer_size(&stream->to_socket) > 0 || (!stream->remote_open && !stream->write_shut));
  ssh_reactor_set_source_active(reactor, slot->write_source, wanted, &slot->write_running);
}

void relay_stop_inbox_wait(SSHReactor* reactor, RelaySlot* slot) {
  if (!slot->inbox_waiting) return;
  slot->inbox_waiting = false;
  // Taken back before it ran: its hold on the reactor goes on the queue, not
  // here in the middle of the reactor's own work.
  if (void* room = relay_inbox_cancel_waiter(slot->stream->inbox)) {
    std::free(room);
    dispatch_async_f(ssh_reactor_queue(reactor), reactor, drop_pending_on_queue);
  }
}

// ---------------------------------------------------------------- events

void relay_on_socket_event(void* data) {
  auto* context = static_cast<RelaySourceContext*>(data);
  SSHReactor* reactor = context->reactor;
  RelaySlot* slot = slot_of(context);
  if (!slot) return;
  uint64_t index = context->index;
  if (context->is_write && slot->write_running && reactor->started &&
      (reactor->state == REACTOR_ACTIVE || reactor->state == REACTOR_FAILED)) {
    dispatch_suspend(slot->write_source);
    slot->write_running = false;
  }
  if (!slot->stream || slot->socket_phase != RELAY_SOCKET_ATTACHED || !ssh_reactor_is_active(reactor)) return;
  if (!context->is_write && !reactor->relay_buffer) return;
  int result =
      context->is_write ? write_local(reactor, slot, index) : read_local(reactor, slot, index, context->outbox_only);
  if (result != 0) {
    ssh_reactor_fail(reactor, context->is_write ? REACTOR_OP_READ : REACTOR_OP_WRITE, result);
    return;
  }
  ssh_reactor_update_write_source(reactor);
  if (relay_check_finished(reactor, index)) return;
  if (context->is_write)
    relay_update_write_source(reactor, slot);
  else
    relay_update_read_source(reactor, slot);
}

void relay_on_source_cancel(void* data) {
  auto* context = static_cast<RelaySourceContext*>(data);
  SSHReactor* reactor = context->reactor;
  RelaySlot* slot = slot_of(context);
  if (slot && slot->pending_cancellations > 0 && --slot->pending_cancellations == 0) {
    if (slot->fd >= 0) {
      ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG, "Relay dispatch sources cancelled; closing local socket %{public}lld",
              static_cast<long long>(slot->fd));
      close(slot->fd);
      slot->fd = -1;
    }
    slot->socket_phase = RELAY_SOCKET_STOPPED;
    relay_recycle_if_idle(reactor, context->index);
  }
  std::free(context);
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

// ------------------------------------------------- the channel's messages

int relay_append_to_buffer(void* target, const unsigned char* bytes, size_t length) {
  return ssh_channel_buffer_append(static_cast<ByteBuffer*>(target), bytes, length);
}

int relay_finish_incoming(RelayStream* stream) {
  RelayEmitContext emit{0, relay_append_to_buffer, &stream->to_socket};
  relay_transform_finish_incoming(stream->transform, relay_transform_emit, &emit);
  return emit.status;
}

int ssh_relay_deliver(SSHReactor* reactor, ChannelSlot* channel, uint64_t token, const unsigned char* bytes,
                      size_t length) {
  uint64_t index = channel->owner_index;
  RelaySlot* slot = ssh_relay_slot(reactor, index, channel->owner_generation);
  if (!slot || !slot->stream || slot->socket_phase != RELAY_SOCKET_ATTACHED || channel->stream != slot->stream)
    return SSH_ERROR_PROTO;
  RelayStream* stream = slot->stream;
  if (!stream->transform) {
    int result = ssh_channel_buffer_append(&stream->to_socket, bytes, length);
    if (result != 0) return result;
    stream->pending_ack += length;
  } else {
    RelayEmitContext emit{0, relay_append_to_buffer, &stream->to_socket};
    relay_transform_incoming(stream->transform, bytes, length, relay_transform_emit, &emit);
    if (emit.status != 0) return emit.status;
    stream->pending_ack += length;
    if (ssh_channel_buffer_size(&stream->to_socket) == 0) {
      uint64_t ack = stream->pending_ack;
      stream->pending_ack = 0;
      int result = ssh_channel_consume(reactor, channel, token, ack);
      if (result != 0) return result;
    }
  }
  ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
          "Received %{public}zu bytes from SSH channel for relay index=%{public}zu generation=%{public}llu "
          "channel=%{public}llu",
          length, static_cast<size_t>(index), relay_ull(slot->generation), relay_ull(token));
  // Bytes for a local socket not known to be full go out by a write of our
  // own rather than through the write source and its writable event (a
  // wake-up of the event thread and two changes of the watch each time).
  size_t held = ssh_channel_buffer_size(&stream->to_socket);
  if (slot->inbox_waiting) return 0;  // the room callback writes them
  if (!slot->write_running && held > 0) {
    if (held < kLocalWriteBatch) {
      queue_relay_flush(reactor, slot);
      return 0;
    }
    slot->flush_queued = false;
    return write_and_settle(reactor, slot, index);
  }
  relay_update_write_source(reactor, slot);
  return 0;
}

int ssh_relay_on_channel_eof(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token) {
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!slot || slot->channel_token != token) return SSH_ERROR_PROTO;
  RelayStream* stream = slot->stream;
  if (!stream) return 0;
  stream->remote_open = 0;
  if (!slot->incoming_finished) {
    log_relay(SSH_LOG_DEBUG,
              "EOF received from SSH channel for relay index=%{public}zu generation=%{public}llu channel=%{public}llu",
              slot, index);
    int result = relay_finish_incoming(stream);
    if (result != 0) return result;
    slot->incoming_finished = 1;
  }
  if (relay_check_finished(reactor, index)) return 0;
  // A socket not known to be full is shut (after what is left for it) by a
  // write of our own, not a writable event on another thread.
  if (!slot->write_running && !slot->flush_queued && !slot->inbox_waiting)
    return write_and_settle(reactor, slot, index);
  relay_update_write_source(reactor, slot);
  return 0;
}

int ssh_relay_on_channel_released(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token) {
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!slot || slot->channel_token != token) return 0;
  log_relay(SSH_LOG_DEBUG,
            "SSH channel was freed for relay index=%{public}zu generation=%{public}llu channel=%{public}llu", slot,
            index);
  if (slot->stream && slot->socket_phase == RELAY_SOCKET_ATTACHED && !slot->incoming_finished) {
    int result = relay_finish_incoming(slot->stream);
    slot->incoming_finished = 1;
    if (result != 0) {
      slot->channel_phase = RELAY_CHANNEL_GONE;
      return result;
    }
  }
  slot->channel_phase = RELAY_CHANNEL_GONE;
  if (slot->socket_phase != RELAY_SOCKET_ATTACHED || !slot->stream ||
      (!slot->stream->local_open && slot->stream->write_shut)) {
    relay_remove(reactor, index, generation);
    return 0;
  }
  relay_update_read_source(reactor, slot);
  relay_update_write_source(reactor, slot);
  return 0;
}

int ssh_relay_on_channel_drained(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token) {
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!slot || slot->channel_token != token) return SSH_ERROR_PROTO;
  if (slot->stream) release_request_block(slot->stream);
  relay_update_read_source(reactor, slot);
  return 0;
}

void ssh_relay_on_channel_closing(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token) {
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (slot && slot->channel_token == token && slot->channel_phase == RELAY_CHANNEL_OPEN)
    slot->channel_phase = RELAY_CHANNEL_CLOSING;
}

// ----------------------------------------------------------------- stream

int32_t relay_stream_exchange_fd(RelayStream* stream, int32_t fd) {
  return std::atomic_ref<int32_t>(stream->fd).exchange(fd, std::memory_order_acq_rel);
}

bool relay_stream_change_state(RelayStream* stream, int32_t from, int32_t to) {
  return std::atomic_ref<int32_t>(stream->state).compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void relay_stream_set_state(RelayStream* stream, int32_t state) {
  std::atomic_ref<int32_t>(stream->state).store(state, std::memory_order_release);
}

void ssh_relay_stream_release(RelayStream* stream) {
  if (!stream) return;
  if (std::atomic_ref<uint64_t>(stream->references).fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  int fd = relay_stream_exchange_fd(stream, -1);
  if (fd >= 0) close(fd);
  relay_transform_release(stream->transform);
  relay_inbox_release(stream->inbox);
  std::free(stream->route_text);
  ssh_channel_buffer_free(&stream->to_channel);
  ssh_channel_buffer_free(&stream->to_socket);
  relay_drop_outbox(stream);  // also for a stream that never started reading
  relay_inbox_release(stream->outbox);
  std::free(stream);
}

bool ssh_relay_stream_close(RelayStream* stream) {
  if (!relay_stream_change_state(stream, RELAY_STREAM_IDLE, RELAY_STREAM_CLOSED)) return false;
  int fd = relay_stream_exchange_fd(stream, -1);
  if (fd >= 0) close(fd);
  return true;
}
