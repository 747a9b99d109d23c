// Relay recovery: when a connection of the pool fails, its relays that have
// carried nothing yet are detached with their local sockets and the bytes
// already read, and reopened on another connection of the pool; the others
// are closed, and the failed connection is dropped.
//
// Three queues take part: the failed reactor's (detaching), the pool's
// control queue (decisions, pool calls, outcomes) and the new reactor's
// (reopening). Items cross between them only by posting.
#include <poll.h>

#include <atomic>

#include <cstdlib>

#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/relay_internal.h"
#include "ssh/core/session_pool.h"
#include "ssh/transport/errors.h"

namespace {

// The numbering is tied to the channel layer: on_reopen_result stores its non-success result plus
// one, so a result of 2 arrives as 3, REOPEN_TIMED_OUT. Renumbering here changes which failures
// are retried in on_outcome.
enum ReopenOutcome : int32_t {
  REOPEN_ATTACHED = 0,
  REOPEN_NOT_STARTED = 1,
  REOPEN_REFUSED = 2,
  REOPEN_TIMED_OUT = 3,
  REOPEN_CONNECTION_GONE = 4,
  REOPEN_ATTACH_FAILED = 5,
};

// One item per detached stream. It is touched by one queue at a time, and posting it hands it
// over.
struct RecoveryItem {
  RelayStream* stream;  // none once a new relay owns it
  SessionPool* pool;
  // Filled in by on_session, so that on_outcome can later ask about exactly this connection and
  // not a successor in the same slot.
  SessionRef session;  // the connection the reopen is tried on
  SSHReactor* reactor;
  bool first_attempt;
  int32_t outcome;
};

// Carries the failed connection's slot reference along with the items, so that a single block on
// the control queue drops the connection and then decides each relay.
struct RecoveryBatch {
  SessionPool* pool;
  uint64_t index;
  uint64_t generation;
  RecoveryItem** items;
  size_t count;
};

// The close comes first because the release may free the stream.
void drop_stream(RelayStream* stream) {
  ssh_relay_stream_close(stream);
  ssh_relay_stream_release(stream);
}

// The end of an item on the control queue.
void finish_item(RecoveryItem* item) {
  // Read before the item is freed, since the hold is released last. That release may let a
  // stopping pool go, so nothing may use the pool after it.
  SessionPool* pool = item->pool;
  if (item->stream) drop_stream(item->stream);
  std::free(item);
  ssh_pool_release_hold(pool);
}

// Asked twice per attempt, in decide and again in on_session, because the owner or the pool may go
// away while a connection is being made. It reads plain pool fields and so belongs on the control
// queue.
bool may_reopen(SessionPool* pool, const RelayStream* stream) {
  if (pool->closing || pool->stopping || pool->stopped) return false;
  // Without a relay_owner_live callback the owner counts as gone and the relay is closed.
  if (!pool->relay_owner_live || !pool->relay_owner_live(pool, stream->owner_key)) return false;
  // A refusal of streamlocal channels rules out Unix socket routes only; TCP routes stay eligible.
  return stream->route_kind == RELAY_ROUTE_TCP || !pool->streamlocal_refused;
}

// The local peer is still there: the fd is open and the socket has not hung
// up. A half-close (POLLRDHUP) still waits for its answer, so it counts as
// open.
bool local_socket_open(const RelayStream* stream) {
  // The stream swaps fd with -1 when it closes it, possibly on another queue, hence the atomic
  // load. The const_cast is there because atomic_ref needs a non-const object.
  int fd = std::atomic_ref<int32_t>(const_cast<RelayStream*>(stream)->fd).load(std::memory_order_acquire);
  if (fd < 0) return false;
  pollfd entry{fd, POLLIN, 0};
  // The zero timeout makes this a check and not a wait, so the control queue never blocks here.
  // With no events poll returns 0, revents stays 0 and the socket counts as open.
  if (poll(&entry, 1, 0) < 0) return false;
  return (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0;
}

void reopen_on_reactor(void* data) {
  auto* item = static_cast<RecoveryItem*>(data);
  RelayStream* stream = item->stream;
  // The stream now travels with the open request and returns to the item through
  // ssh_relay_recovery_report, or not at all once a relay has taken it.
  item->stream = nullptr;
  SSHReactor* reactor = item->reactor;
  int result =
      stream->route_kind == RELAY_ROUTE_UNIX
          ? ssh_relay_reopen_streamlocal(reactor, stream, item, stream->route_text, stream->route_text_length,
                                         SSH_RELAY_ORIGINATOR, sizeof SSH_RELAY_ORIGINATOR - 1, 0,
                                         SSH_RELAY_OPEN_TIMEOUT_MS)
          : ssh_relay_reopen_tcpip(reactor, stream, item, stream->route_text, stream->route_text_length, stream->port,
                                   SSH_RELAY_ORIGINATOR, sizeof SSH_RELAY_ORIGINATOR - 1, 0, SSH_RELAY_OPEN_TIMEOUT_MS);
  // Only an open that could not start is reported here; a started one is reported by
  // on_reopen_result. After a successful start the item must not be touched on this path.
  if (result != 0) ssh_relay_recovery_report(item, REOPEN_NOT_STARTED, stream);
}

// Runs on the control queue, either inside ssh_pool_with_session when a usable connection exists,
// or later when the pool answers its waiting requests.
void on_session(void* request, uint64_t index, uint64_t generation, SSHReactor* reactor, SshError error) {
  auto* item = static_cast<RecoveryItem*>(request);
  if (error.kind != 0 || !reactor || !may_reopen(item->pool, item->stream)) {
    finish_item(item);
    return;
  }
  item->session = SessionRef{index, generation};
  item->reactor = reactor;
  dispatch_async_f(ssh_reactor_queue(reactor), item, reopen_on_reactor);
}

// Needs a pool hold already taken for the item, because each way out ends in finish_item, which
// gives one back.
void decide(RecoveryItem* item) {
  RelayStream* stream = item->stream;
  if (!may_reopen(item->pool, stream)) {
    ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
            "Closing SSH relay %{public}llu because its proxy state or route is no longer available",
            relay_ull(stream->relay_number));
    finish_item(item);
    return;
  }
  ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
          "Reopening SSH relay %{public}llu socket=%{public}lld buffered=%{public}zu bytes",
          relay_ull(stream->relay_number), static_cast<long long>(stream->fd),
          ssh_channel_buffer_size(&stream->to_channel));
  // The callback may run before this call returns and may even free the item, so nothing follows
  // it.
  ssh_pool_with_session(item->pool, item, on_session);
}

// The connection a reopen was tried on is dead: gone from the pool, or
// marked failed.
bool connection_dead(RecoveryItem* item) {
  // The generation check makes a slot that was emptied and reused count as gone, although it holds
  // a live reactor.
  SSHReactor* reactor = ssh_pool_session_at(item->pool, item->session.index, item->session.generation);
  return !reactor || ssh_reactor_is_failed(reactor);
}

void on_outcome(void* data) {
  auto* item = static_cast<RecoveryItem*>(data);
  int32_t outcome = item->outcome;
  // A refusal by the server or a failed attach says nothing about the connection's health, so
  // those outcomes go straight to finish_item.
  bool connection_fault =
      outcome == REOPEN_NOT_STARTED || outcome == REOPEN_TIMED_OUT || outcome == REOPEN_CONNECTION_GONE;
  if (connection_fault && item->first_attempt && item->stream && local_socket_open(item->stream)) {
    // Retried once elsewhere, but only when the connection itself is dead:
    // dropping a live shared connection would take its other relays down
    // for one slow target.
    if (connection_dead(item)) {
      ssh_pool_drop_session(item->pool, item->session.index, item->session.generation);
      // Cleared before deciding again, which bounds the retries. If the first reopen times out on
      // a dead connection and the second one times out too, this flag sends the second to
      // finish_item and the stream is closed.
      item->first_attempt = false;
      decide(item);
      return;
    }
    ssh_log(SSH_LOG_RELAY, SSH_LOG_NOTICE,
            "Closing SSH relay %{public}llu: its reopen failed with outcome %{public}d on a live connection",
            relay_ull(item->stream->relay_number), outcome);
  }
  // Also the end of a successful reopen: the stream is then null, so only the item and its hold
  // go.
  finish_item(item);
}

void on_batch(void* data) {
  auto* batch = static_cast<RecoveryBatch*>(data);
  SessionPool* pool = batch->pool;
  // Dropped even when the batch has no items, as the failed connection has to leave the pool in
  // either case.
  ssh_pool_drop_session(pool, batch->index, batch->generation);
  for (size_t i = 0; i < batch->count; ++i) {
    // One hold per item, taken before decide because decide may finish the item, and release the
    // hold, before it returns.
    ssh_pool_hold(pool);
    decide(batch->items[i]);
  }
  // Only the array of pointers is freed; the items live on until finish_item.
  std::free(batch->items);
  std::free(batch);
}

// Without memory for a batch: every failed connection leaves the pool.
void sweep_failed(void* data) {
  // Only the pool pointer could be passed without an allocation, so the failed connection is found
  // by scanning and not by its index.
  auto* pool = static_cast<SessionPool*>(data);
  for (uint64_t i = 0; i < pool->slots.taken; ++i) {
    const SessionSlot& slot = pool->slots.entries[i];
    if (slot.reactor && ssh_reactor_is_failed(slot.reactor)) ssh_pool_drop_session(pool, i, slot.generation);
  }
}

void on_reopen_result(SSHReactor* reactor, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t) {
  void* item = record.context;
  auto* stream = static_cast<RelayStream*>(record.context2);
  if (result != CHANNEL_OPENED) {
    // Back to idle, because a retry must pass the idle-to-reopening change in reopen.
    relay_stream_set_state(stream, RELAY_STREAM_IDLE);
    ssh_relay_recovery_report(item, result + 1, stream);
    return;
  }
  RelayRef ref{};
  int bound = relay_bind_stream(reactor, &ref, 0, 0, token, stream, RELAY_STREAM_REOPENING);
  if (bound != 0) {
    // The channel is open at this point but no relay took it, so it is closed here before the
    // stream goes back to the control queue.
    ssh_channel_close(reactor, token, false);
    ssh_relay_recovery_report(item, REOPEN_ATTACH_FAILED, stream);
    return;
  }
  ssh_relay_recovery_report(item, REOPEN_ATTACHED, nullptr);
  // Uses only the reactor and the new reference: after the report the item may already have been
  // freed on the control queue.
  relay_settle(reactor, ref.index);
}

int reopen(SSHReactor* reactor, RelayStream* stream, void* context, bool unix_socket, const char* target,
           size_t target_length, int32_t port, const char* originator, size_t originator_length,
           int32_t originator_port, uint64_t timeout_ms) {
  ssh_reactor_assert_queue(reactor);
  // The state change is tested last so that a failed argument check leaves the state alone. Its
  // compare-and-swap admits one reopen of a stream at a time.
  if (!stream || !context || stream->fd < 0 ||
      !relay_stream_change_state(stream, RELAY_STREAM_IDLE, RELAY_STREAM_REOPENING))
    return SSH_ERROR_INVAL;
  ChannelOpenRecord record{};
  record.callback = on_reopen_result;
  record.context = context;
  record.context2 = stream;
  uint64_t token = 0;
  int result = unix_socket ? ssh_channel_open_direct_streamlocal(reactor, &token, target, target_length, originator,
                                                                 originator_length, originator_port, timeout_ms, record)
                           : ssh_channel_open_direct_tcpip(reactor, &token, target, target_length, port, originator,
                                                           originator_length, originator_port, timeout_ms, record);
  // The open never started, so no callback will reset the state.
  if (result != 0) relay_stream_set_state(stream, RELAY_STREAM_IDLE);
  return result;
}

}  // namespace

// ------------------------------------------------------ the failed reactor

RelayStream* ssh_relay_detach_for_recovery(SSHReactor* reactor, uint64_t* cursor) {
  // Hands out one stream per call. The cursor moves past a slot before it is examined, so repeated
  // calls visit each slot once.
  ssh_reactor_assert_queue(reactor);
  if (!reactor->transport) return nullptr;
  for (uint64_t i = *cursor; i < reactor->relays.taken; ++i) {
    *cursor = i + 1;
    RelaySlot* slot = &reactor->relays.entries[i];
    if (!slot->stream || slot->socket_phase != RELAY_SOCKET_ATTACHED || slot->channel_phase != RELAY_CHANNEL_OPEN)
      continue;
    ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
    // Only a channel with no traffic in either direction and no end signalled qualifies, because
    // bytes already exchanged with the server cannot be replayed on a new connection.
    if (!channel || !channel->in_use || channel->data_mode != CHANNEL_MODE_STREAM || channel->closing ||
        channel->has_transmitted_data || channel->consumed != 0 || channel->sent_eof || channel->received_eof ||
        channel->remote_closed || channel->close_sent)
      continue;
    ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
            "Detaching relay for session recovery index=%{public}zu generation=%{public}llu channel=%{public}llu",
            static_cast<size_t>(i), relay_ull(slot->generation), relay_ull(slot->channel_token));
    RelayStream* stream = slot->stream;
    slot->socket_phase = RELAY_SOCKET_STOPPING;
    relay_stop_inbox_wait(reactor, slot);
    relay_unbind_outbox(stream);  // bound again where the stream is reopened
    slot->fd = -1;                // the stream keeps it: the cancel handlers must not close it
    ssh_reactor_cancel_tracked_source(reactor, &slot->read_source, &slot->read_running);
    ssh_reactor_cancel_tracked_source(reactor, &slot->write_source, &slot->write_running);
    slot->read_running = slot->write_running = slot->outbox_reading = false;
    // Cleared without a release; the stream has its own pointer to the transform and gives it up
    // at its last release.
    slot->transform = nullptr;
    slot->incoming_finished = 0;
    relay_stream_set_state(stream, RELAY_STREAM_IDLE);
    // The channel is unlinked only if it still names this slot and generation, so a link to
    // another relay is left alone.
    if (channel->kind == CHANNEL_KIND_RELAY && channel->owner_index == i &&
        channel->owner_generation == slot->generation) {
      channel->kind = CHANNEL_KIND_NONE;
      channel->owner_index = channel->owner_generation = 0;
    }
    // The dead channel lets go of the stream now; the slot's reference
    // passes to the caller.
    if (channel->stream == stream) {
      channel->stream = nullptr;
      ssh_relay_stream_release(stream);
    }
    slot->channel_phase = RELAY_CHANNEL_GONE;
    slot->stream = nullptr;
    slot->channel_token = 0;
    // Comes after all slot fields are reset, since the slot may be recycled here; the stream was
    // saved in a local for the return.
    relay_recycle_if_idle(reactor, i);
    return stream;
  }
  return nullptr;
}

// Must run on the failed reactor's queue, which the detach call asserts. No holds are taken here,
// as those belong to the control queue.
void ssh_relay_recover(SessionPool* pool, uint64_t index, uint64_t generation, SSHReactor* reactor) {
  RecoveryItem** items = nullptr;
  size_t count = 0, capacity = 0;
  uint64_t cursor = 0;
  while (RelayStream* stream = ssh_relay_detach_for_recovery(reactor, &cursor)) {
    auto* item = static_cast<RecoveryItem*>(std::calloc(1, sizeof(RecoveryItem)));
    if (item && count == capacity) {
      // Capacity goes 4, 8, 16, so a fifth relay causes the second allocation.
      size_t grown = capacity ? capacity * 2 : 4;
      auto* moved = static_cast<RecoveryItem**>(std::realloc(items, grown * sizeof(RecoveryItem*)));
      if (moved) {
        items = moved;
        capacity = grown;
      }
    }
    // Still being at capacity means the realloc failed. The old array stays valid, so only this
    // stream is given up and the loop goes on with the rest.
    if (!item || count == capacity) {
      std::free(item);
      drop_stream(stream);
      continue;
    }
    *item = RecoveryItem{stream, pool, SessionRef{}, nullptr, true, 0};
    items[count++] = item;
  }
  auto* batch = static_cast<RecoveryBatch*>(std::malloc(sizeof(RecoveryBatch)));
  if (!batch) {
    // Freed directly and not through finish_item, which would release a hold that was never taken.
    for (size_t i = 0; i < count; ++i) {
      drop_stream(items[i]->stream);
      std::free(items[i]);
    }
    std::free(items);
    dispatch_async_f(pool->queue, pool, sweep_failed);
    return;
  }
  *batch = RecoveryBatch{pool, index, generation, items, count};
  dispatch_async_f(pool->queue, batch, on_batch);
}

// ------------------------------------------------------- the new reactor

int ssh_relay_reopen_tcpip(SSHReactor* reactor, RelayStream* stream, void* context, const char* host,
                           size_t host_length, int32_t port, const char* originator, size_t originator_length,
                           int32_t originator_port, uint64_t timeout_ms) {
  return reopen(reactor, stream, context, false, host, host_length, port, originator, originator_length,
                originator_port, timeout_ms);
}

int ssh_relay_reopen_streamlocal(SSHReactor* reactor, RelayStream* stream, void* context, const char* path,
                                 size_t path_length, const char* originator, size_t originator_length,
                                 int32_t originator_port, uint64_t timeout_ms) {
  // The port is passed as 0 because the streamlocal open takes none.
  return reopen(reactor, stream, context, true, path, path_length, 0, originator, originator_length, originator_port,
                timeout_ms);
}

// Both fields are written before posting; from then on the control queue owns the item. A non-null
// stream hands its reference back with it.
void ssh_relay_recovery_report(void* data, int32_t outcome, RelayStream* stream) {
  auto* item = static_cast<RecoveryItem*>(data);
  item->stream = stream;
  item->outcome = outcome;
  dispatch_async_f(item->pool->queue, item, on_outcome);
}
