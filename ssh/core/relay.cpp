// SSH relays: the relay table, opening and its outcome, cancelling,
// attaching a local socket (binding a stream to a channel and moving what
// was buffered before), closing by owner, removal and the reactor's stop.
#include "ssh/core/relay.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/channel_owners.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/relay_inbox.h"
#include "ssh/core/relay_internal.h"
#include "ssh/core/relay_transform.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/wire.h"

namespace {

constexpr uint64_t kFirstRelays = 4;
// The largest value of a 32-bit int, because lengths checked against it are later cast to int for
// the %.*s fields of the log lines. It also keeps the packet length sums from wrapping where
// size_t has 64 bits.
constexpr size_t kTextLimit = 0x7FFFFFFF;
constexpr char kTcpType[] = "direct-tcpip";
constexpr char kStreamlocalType[] = "direct-streamlocal@openssh.com";

// A fresh slot (generation advanced, everything else cleared); its index,
// or false when the table cannot grow.
bool take_slot(SSHReactor* reactor, uint64_t* index) {
  // Growing the table can move it, so the slot's address is taken only after this call, and
  // callers likewise turn the index into a pointer themselves.
  if (!slot_table_take(&reactor->relays, kFirstRelays, index)) return false;
  RelaySlot* slot = &reactor->relays.entries[*index];
  // The generation is carried over the wipe and advanced, so a RelayRef from an earlier use of
  // this slot no longer matches.
  uint64_t generation = slot_generation_next(slot->generation);
  *slot = RelaySlot{};
  slot->generation = generation;
  // Zero is a valid descriptor, so the cleared slot needs an explicit -1 to mean that it holds
  // none.
  slot->fd = -1;
  return true;
}

// The owner and its callback travel in the channel open's record.
void notify_owner(const ChannelOpenRecord& record, int32_t outcome, uint32_t reason) {
  // ssh_relay_open stored the function pointer as a void pointer and refuses a null one, so it is
  // called here without a check.
  auto on_result = reinterpret_cast<RelayOpenResult>(record.context2);
  on_result(static_cast<RelayAttachRequest*>(record.context), record.index, record.generation, outcome, reason);
}

// Closes a channel without EOF after the relay let go of it; a failure
// fails the reactor, else the write source is updated.
void close_channel(SSHReactor* reactor, uint64_t token, int operation) {
  if (!ssh_reactor_is_active(reactor)) return;
  int result = ssh_channel_begin_close(reactor, ssh_channel_slot(reactor, token), token, false);
  if (result != 0) {
    ssh_reactor_fail(reactor, operation, result);
    return;
  }
  ssh_reactor_update_write_source(reactor);
}

// Ends the open started by ssh_relay_open. The relay is looked up by index and generation, not by
// pointer, because the table may have moved or the slot may have been reused since. For outcomes
// other than opened, the owner gets the channel's result plus one: a channel result n arrives as n
// + 1.
void on_open_result(SSHReactor* reactor, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t reason) {
  RelaySlot* slot = ssh_relay_slot(reactor, record.index, record.generation);
  if (!slot) {
    // The relay was given up meanwhile; an opened channel has no use.
    if (result == CHANNEL_OPENED) close_channel(reactor, token, REACTOR_OP_WRITE);
    notify_owner(record, result == CHANNEL_OPENED ? RELAY_OUTCOME_GONE : result + 1, reason);
    return;
  }
  // The slot learns its token when ssh_channel_open has returned to ssh_relay_open. An outcome for
  // another token means that slot and channel disagree, which is treated as a protocol error of
  // the whole connection.
  if (token != slot->channel_token) {
    ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_PROTO);
    notify_owner(record, RELAY_OUTCOME_GONE, 0);
    return;
  }
  if (result != CHANNEL_OPENED) {
    // The slot is released before the owner hears of the failure, so inside the callback the old
    // index and generation already find nothing.
    relay_release_channel_side(reactor, record.index);
    notify_owner(record, result + 1, reason);
    return;
  }
  // The phase changes before the callback runs, because ssh_relay_attach accepts a relay only in
  // the open phase and the owner may want to attach from within its callback.
  slot->channel_phase = RELAY_CHANNEL_OPEN;
  notify_owner(record, RELAY_OUTCOME_OPENED, 0);
}

// With may_be_empty set, length 0 passes even with a null pointer. Any other length needs a
// pointer and must not exceed the limit.
bool text_ok(const char* text, size_t length, bool may_be_empty) {
  if (length > kTextLimit) return false;
  if (length == 0) return may_be_empty;
  return text != nullptr;
}

// Checks shared by both builders: 0 or the code.
int check_open(SSHReactor* reactor, const char* target, size_t target_length, const char* originator,
               size_t originator_length, uint64_t timeout_ms, uint64_t* token) {
  // The originator may be empty but not null, while the target needs at least one byte. A token is
  // asked for only after these checks pass, so a refused call uses none up.
  if (timeout_ms > SSH_MAX_TIMEOUT_MS || !originator || !text_ok(originator, originator_length, true) ||
      !text_ok(target, target_length, false) || !ssh_reactor_is_active(reactor))
    return SSH_ERROR_INVAL;
  return ssh_channel_next_token(reactor, token);
}

}  // namespace

// ------------------------------------------------------------------ table

RelaySlot* ssh_relay_slot(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  // Generation 0 stands for no relay and is refused before the table is read. The returned pointer
  // holds only until the table next grows, so code that opens or takes a slot in between looks it
  // up again.
  if (generation == 0 || index >= reactor->relays.taken) return nullptr;
  RelaySlot* slot = &reactor->relays.entries[index];
  return slot->generation == generation ? slot : nullptr;
}

// Gives the slot back once three things are over: the channel side, the socket side and the
// outstanding source cancellations. They can end in different orders, so the paths that end one of
// them call this, and the last one to finish frees the slot. Calling it too early does nothing.
void relay_recycle_if_idle(SSHReactor* reactor, uint64_t index) {
  RelaySlot* slot = &reactor->relays.entries[index];
  if (slot->channel_phase != RELAY_CHANNEL_GONE) return;
  if (slot->socket_phase != RELAY_SOCKET_NONE && slot->socket_phase != RELAY_SOCKET_STOPPED) return;
  if (slot->pending_cancellations != 0) return;
  // The generation moves on here and again when the slot is next taken. If a relay had generation
  // 5, a reference holding 5 already fails while the slot lies idle, not just after its reuse.
  uint64_t generation = slot_generation_next(slot->generation);
  *slot = RelaySlot{};
  slot->generation = generation;
  slot->fd = -1;
  slot_table_release(&reactor->relays, index);
}

// Ends the channel side of a relay that has no socket attached. Until attaching, the slot owns a
// transform reference, which is dropped here; afterwards slot->transform merely borrows the
// stream's, so calling this for an attached slot would release it once too often. The channel
// itself is not closed: callers copy the token first, because it is zeroed here, and close the
// channel themselves.
void relay_release_channel_side(SSHReactor* reactor, uint64_t index) {
  RelaySlot* slot = &reactor->relays.entries[index];
  relay_transform_release(slot->transform);
  slot->transform = nullptr;
  slot->channel_token = 0;
  slot->channel_phase = RELAY_CHANNEL_GONE;
  relay_recycle_if_idle(reactor, index);
}

// ---------------------------------------------------------------- opening

int ssh_channel_open_direct_tcpip(SSHReactor* reactor, uint64_t* token_out, const char* host, size_t host_length,
                                  int32_t port, const char* originator, size_t originator_length,
                                  int32_t originator_port, uint64_t timeout_ms, ChannelOpenRecord record) {
  uint64_t token = 0;
  int result = check_open(reactor, host, host_length, originator, originator_length, timeout_ms, &token);
  if (result != 0) return result;
  // The fixed 45 bytes are 1 for the message type, 4 + 12 for the channel type string, 12 for
  // channel number, window and packet size, 4 + 4 for the two string lengths and 4 + 4 for the
  // ports. A 9-byte host with a 9-byte originator makes 63. The sum must match the fields written
  // below exactly.
  size_t length = 45 + host_length + originator_length;
  unsigned char* w = nullptr;
  // The header is written by this call, which leaves w at the first type-specific field, so the
  // puts below must follow in wire order.
  unsigned char* packet = ssh_channel_open_packet(length, kTcpType, sizeof kTcpType - 1, token, &w);
  if (!packet) return SSH_ERROR_ALLOC;
  ssh_buf_put_string(&w, host, host_length);
  ssh_buf_put_u32(&w, static_cast<uint32_t>(port));
  ssh_buf_put_string(&w, originator, originator_length);
  ssh_buf_put_u32(&w, static_cast<uint32_t>(originator_port));
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Opening direct-tcpip channel token=%{public}llu target=%{public}.*s:%{public}d "
          "source=%{public}.*s:%{public}d",
          relay_ull(token), static_cast<int>(host_length), host, port, static_cast<int>(originator_length), originator,
          originator_port);
  return ssh_channel_open(reactor, packet, length, token, CHANNEL_MODE_STREAM, token_out, timeout_ms, record);
}

int ssh_channel_open_direct_streamlocal(SSHReactor* reactor, uint64_t* token_out, const char* path, size_t path_length,
                                        const char* originator, size_t originator_length, int32_t originator_port,
                                        uint64_t timeout_ms, ChannelOpenRecord record) {
  uint64_t token = 0;
  int result = check_open(reactor, path, path_length, originator, originator_length, timeout_ms, &token);
  if (result != 0) return result;
  // Counted as for direct-tcpip, but the type string has 30 bytes and there is one number instead
  // of two: 1 + 34 + 12 + 4 + 4 + 4 = 59. Changing the type string or a field means changing this
  // number.
  size_t length = 59 + path_length + originator_length;
  unsigned char* w = nullptr;
  unsigned char* packet = ssh_channel_open_packet(length, kStreamlocalType, sizeof kStreamlocalType - 1, token, &w);
  if (!packet) return SSH_ERROR_ALLOC;
  ssh_buf_put_string(&w, path, path_length);
  // The two reserved fields carry the originator.
  ssh_buf_put_string(&w, originator, originator_length);
  ssh_buf_put_u32(&w, static_cast<uint32_t>(originator_port));
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Opening direct-streamlocal channel token=%{public}llu path=%{public}.*s source=%{public}.*s:%{public}d",
          relay_ull(token), static_cast<int>(path_length), path, static_cast<int>(originator_length), originator,
          originator_port);
  return ssh_channel_open(reactor, packet, length, token, CHANNEL_MODE_STREAM, token_out, timeout_ms, record);
}

// Reserves a slot, sends the channel open for the route and returns with the relay in its opening
// phase. The outcome comes later through on_open_result, which finds the slot by the index and
// generation stored in the record. A nonzero return leaves *out empty.
int ssh_relay_open(SSHReactor* reactor, RelayRef* out, RelayAttachRequest* owner, RelayOpenResult on_result,
                   const RelayRoute* route, const char* originator, size_t originator_length, int32_t originator_port,
                   RelayTransform* transform, uint64_t timeout_ms) {
  ssh_reactor_assert_queue(reactor);
  // Cleared before the checks, so a refused call cannot leave an old reference in the caller's
  // hands.
  if (out) *out = RelayRef{};
  if (!out || !route || !originator || !owner || !on_result || !ssh_reactor_is_active(reactor)) return SSH_ERROR_INVAL;
  uint64_t index = 0;
  if (!take_slot(reactor, &index)) return SSH_ERROR_ALLOC;
  RelaySlot* slot = &reactor->relays.entries[index];
  // Index and generation are kept as values because the slot pointer may not survive the channel
  // open below.
  uint64_t generation = slot->generation;
  // The slot holds its own reference while the channel opens, so the transform stays alive until a
  // stream takes one too or the relay is given up.
  slot->transform = relay_transform_retain(transform);
  slot->channel_phase = RELAY_CHANNEL_OPENING;
  *out = RelayRef{index, generation};
  ChannelOpenRecord record{};
  record.callback = on_open_result;
  record.context = owner;
  record.context2 = reinterpret_cast<void*>(on_result);
  record.index = index;
  record.generation = generation;
  uint64_t token = 0;
  // Only the Unix kind is tested; any other kind is opened as TCP with the route's port.
  int result =
      route->kind == RELAY_ROUTE_UNIX
          ? ssh_channel_open_direct_streamlocal(reactor, &token, route->target, route->target_length, originator,
                                                originator_length, originator_port, timeout_ms, record)
          : ssh_channel_open_direct_tcpip(reactor, &token, route->target, route->target_length, route->port, originator,
                                          originator_length, originator_port, timeout_ms, record);
  // Looked up again because the open may have changed the relay table, which would leave the
  // earlier pointer dangling.
  slot = ssh_relay_slot(reactor, index, generation);
  if (result != 0) {
    // Undoes the reservation: the transform reference is dropped and the slot goes back to the
    // table, unless the relay is already gone.
    if (slot) relay_release_channel_side(reactor, index);
    *out = RelayRef{};
    return result;
  }
  if (!slot) return SSH_ERROR_PROTO;
  // From here on cancelling and the open's outcome can match the slot with its channel.
  slot->channel_token = token;
  return 0;
}

// Gives up a relay that has no socket yet. An opening relay answers its owner with cancelled; an
// open one has already given its answer, so its channel is closed without a second one. Attached,
// finished and unknown relays are left alone, so a late or repeated cancel does nothing.
void ssh_relay_cancel_open(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  ssh_reactor_assert_queue(reactor);
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!slot || slot->socket_phase != RELAY_SOCKET_NONE) return;
  int32_t phase = slot->channel_phase;
  if (phase != RELAY_CHANNEL_OPENING && phase != RELAY_CHANNEL_OPEN) return;
  // Phase and token are copied because relay_release_channel_side resets both before they are used
  // below.
  uint64_t token = slot->channel_token;
  ChannelOpenRecord owner{};
  if (phase == RELAY_CHANNEL_OPENING) {
    ChannelSlot* channel = ssh_channel_slot(reactor, token);
    // The channel must still carry this very open, with the same callback, index and generation.
    // Otherwise its record belongs to something else and must not be altered.
    if (!channel || channel->kind != CHANNEL_KIND_OPENING || channel->open.callback != on_open_result ||
        channel->open.index != index || channel->open.generation != generation)
      return;
    // The open stays pending on the channel: a late confirmation closes it
    // and a late refusal frees it, without a second answer.
    owner = channel->open;
    // The record was copied just before, since the owner is still to be told from that copy once
    // these fields are cleared.
    channel->open.context = nullptr;
    channel->open.callback = nullptr;
    channel->open.timed_out = 1;
    ssh_reactor_cancel_source(&channel->open.timer);
  }
  relay_release_channel_side(reactor, index);
  if (phase == RELAY_CHANNEL_OPEN) {
    close_channel(reactor, token, REACTOR_OP_WRITE);
    return;
  }
  notify_owner(owner, RELAY_OUTCOME_CANCELLED, 0);
}

// -------------------------------------------------------------- attaching

namespace {

// Builds the stream for a local socket with one reference, which belongs to the caller. On null
// the descriptor has not been taken over and the caller still has to close it.
RelayStream* stream_new(int fd, RelayTransform* transform, uint64_t relay_number, uint64_t owner_key,
                        int32_t route_kind, const char* route_text, size_t route_text_length, int32_t port) {
  if (!route_text || route_text_length == 0 || route_text_length > kTextLimit) return nullptr;
  auto* stream = static_cast<RelayStream*>(std::calloc(1, sizeof(RelayStream)));
  if (!stream) return nullptr;
  // The blocks are taken when bytes come and grow with the traffic (the
  // server's bytes as they are appended, the socket's as reads fill the
  // block): most connections carry a request and an answer of a few KiB,
  // and a block of the whole limit costs its pages and their return on
  // every one of them.
  stream->route_text = static_cast<char*>(std::malloc(route_text_length + 1));
  stream->references = 1;
  if (!stream->route_text) {
    // The zeroed block would name descriptor 0. With -1 the release below frees the memory without
    // closing a descriptor that is not the stream's.
    stream->fd = -1;
    ssh_relay_stream_release(stream);
    return nullptr;
  }
  std::memcpy(stream->route_text, route_text, route_text_length);
  stream->route_text[route_text_length] = '\0';
  stream->route_text_length = route_text_length;
  stream->fd = fd;
  // Only the ceiling is set here; no memory is reserved for it.
  stream->to_channel_limit = SSH_RELAY_BUFFER_SIZE;
  stream->local_open = 1;
  stream->remote_open = 1;
  // The stream takes a reference of its own beside the slot's, and the slot's is given up once the
  // binding succeeds.
  stream->transform = relay_transform_retain(transform);
  stream->relay_number = relay_number;
  stream->owner_key = owner_key;
  stream->route_kind = route_kind;
  stream->port = port;
  return stream;
}

// True while an operation that carries data, an end or an exec request for this channel still
// waits in the ring. Binding a stream then could mix its bytes with that earlier output.
bool queued_for(SSHReactor* reactor, uint64_t token) {
  return ssh_reactor_has_op(reactor, CHANNEL_OP_DATA, token) || ssh_reactor_has_op(reactor, CHANNEL_OP_EOF, token) ||
         ssh_reactor_has_op(reactor, CHANNEL_OP_CLOSE, token) || ssh_reactor_has_op(reactor, CHANNEL_OP_EXEC, token);
}

// Hands what the channel and the stream already hold to the new binding:
// the server's early bytes go to the to-socket buffer (through the
// transform), bytes read from the local socket before go out as DATA, and a
// local end of stream seen before is sent after them.
int move_buffered(SSHReactor* reactor, ChannelSlot* channel, uint64_t token, RelayStream* stream,
                  RelayTransform* transform) {
  // These refusals come before anything is changed. A session channel, one that is ending, one
  // that already has a stream or one with queued output cannot be bound.
  if (channel->data_mode == CHANNEL_MODE_SESSION || channel->closing || channel->sent_eof || channel->remote_closed ||
      channel->close_sent || channel->stream || queued_for(reactor, token))
    return SSH_ERROR_BAD_USE;
  size_t outgoing = ssh_channel_buffer_size(&stream->to_channel);
  size_t early = ssh_channel_buffer_size(&channel->inbound);
  // Counts the operations needed below: an EOF when the socket has ended with nothing to send, a
  // window adjustment when many early bytes may be acknowledged, and a DATA when bytes wait. EOF
  // and DATA exclude each other, so at most two are reserved. With 500 bytes waiting and the
  // socket ended, the count is one DATA, as the EOF follows through eof_after_data.
  uint64_t ops = (outgoing == 0 && !stream->local_open ? 1 : 0) + (early > SSH_CHANNEL_ADJUST_THRESHOLD ? 1 : 0) +
                 (outgoing > 0 ? 1 : 0);
  if (ssh_reactor_reserve_ops(reactor, ops) != 0) return SSH_ERROR_ALLOC;
  // Tested before any bytes move, so the addition below cannot wrap.
  if (stream->pending_ack > UINT64_MAX - early) return SSH_ERROR_OUT_OF_BOUNDARY;
  const unsigned char* early_bytes = channel->inbound.data + channel->inbound.start;
  if (!transform) {
    int result = ssh_channel_buffer_append(&stream->to_socket, early_bytes, early);
    if (result != 0) return result;
  } else if (early > 0 || channel->received_eof) {
    // The transform writes into a temporary buffer first, so a failure halfway leaves no partial
    // output in the to-socket buffer.
    ByteBuffer collected{};
    RelayEmitContext emit{0, relay_append_to_buffer, &collected};
    if (early > 0) relay_transform_incoming(transform, early_bytes, early, relay_transform_emit, &emit);
    // The transform is finished only if the server's end was already received, and after the early
    // bytes, so whatever it still held back comes last.
    if (emit.status == 0 && channel->received_eof)
      relay_transform_finish_incoming(transform, relay_transform_emit, &emit);
    int result = emit.status;
    if (result == 0)
      result = ssh_channel_buffer_append(&stream->to_socket, collected.data + collected.start,
                                         ssh_channel_buffer_size(&collected));
    // Freed before the result is looked at, so both outcomes release it.
    ssh_channel_buffer_free(&collected);
    if (result != 0) return result;
  }
  // Window credit counts the channel's bytes as received, not what the transform made of them. If
  // 1000 early bytes become 1200, still 1000 are owed.
  stream->pending_ack += early;
  // The channel keeps a reference of its own beside the slot's. Relaxed order is enough, because
  // the caller already holds one and the stream cannot disappear meanwhile.
  std::atomic_ref<uint64_t>(stream->references).fetch_add(1, std::memory_order_relaxed);
  channel->stream = stream;
  if (channel->received_eof) stream->remote_open = 0;
  // Only now, with the bytes safely copied and the stream bound, may the channel's own buffer go.
  ssh_channel_buffer_free(&channel->inbound);
  int result = 0;
  if (outgoing == 0) {
    channel->eof_after_data = 0;
    if (!stream->local_open) result = ssh_channel_queue_op(reactor, CHANNEL_OP_EOF, token);
  } else {
    result = ssh_channel_queue_data(reactor, token);
    // The EOF must not overtake the queued bytes, so the channel just remembers to send it after
    // the last of them.
    channel->eof_after_data = !stream->local_open;
  }
  // When the transform kept all early bytes back, there is nothing to write to the socket and so
  // no write that could return the window credit. It is given back here, together with any credit
  // the stream already owed.
  if (result == 0 && early > 0 && ssh_channel_buffer_size(&stream->to_socket) == 0) {
    uint64_t ack = stream->pending_ack;
    stream->pending_ack = 0;
    result = ssh_channel_consume(reactor, channel, token, ack);
  }
  return result;
}

// Each source gets its own context, naming the relay by index and generation so that an event
// arriving after the slot was reused can be recognised.
RelaySourceContext* source_context(SSHReactor* reactor, uint64_t index, uint64_t generation, bool is_write) {
  auto* context = static_cast<RelaySourceContext*>(std::calloc(1, sizeof(RelaySourceContext)));
  if (!context) return nullptr;
  *context = RelaySourceContext{reactor, nullptr, index, generation, is_write};
  return context;
}

// The source is returned not yet running. On success it holds the context and is counted as
// pending on the reactor; on null the context stays with the caller, who must free it.
dispatch_source_t make_source(SSHReactor* reactor, int fd, RelaySourceContext* context) {
  dispatch_source_t source =
      dispatch_source_create(context->is_write ? DISPATCH_SOURCE_TYPE_WRITE : DISPATCH_SOURCE_TYPE_READ,
                             static_cast<uintptr_t>(fd), 0, reactor->queue);
  if (!source) return nullptr;
  context->source = source;
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, relay_on_socket_event);
  dispatch_source_set_cancel_handler_f(source, relay_on_source_cancel);
  ssh_reactor_add_pending(reactor);
  return source;
}

}  // namespace

// Binds a stream to an open channel. With a nonzero generation it uses the relay opened earlier;
// with 0 it takes a fresh slot. On success the caller's stream reference passes to the slot, and
// relay_remove releases it later. On failure the caller keeps that reference and must release it.
int relay_bind_stream(SSHReactor* reactor, RelayRef* out, uint64_t index, uint64_t generation, uint64_t token,
                      RelayStream* stream, int32_t expected) {
  if (!ssh_reactor_is_active(reactor) || !stream || stream->fd < 0) return SSH_ERROR_INVAL;
  *out = RelayRef{};
  // One read buffer serves all relays of the reactor, which share its queue. It is made at the
  // first binding and kept for later ones.
  if (!reactor->relay_buffer) {
    reactor->relay_buffer = static_cast<unsigned char*>(std::malloc(SSH_RELAY_BUFFER_SIZE));
    if (!reactor->relay_buffer) return SSH_ERROR_ALLOC;
    reactor->relay_buffer_size = SSH_RELAY_BUFFER_SIZE;
  }
  ChannelSlot* channel = ssh_channel_slot(reactor, token);
  if (!channel || channel->kind != CHANNEL_KIND_NONE) return SSH_ERROR_BAD_USE;
  // Changing from the expected state to attaching claims the stream, so a second binding of it is
  // refused. From here on each failure has to leave the claim: back to idle while no source
  // exists, or to closed once one does.
  if (!relay_stream_change_state(stream, expected, RELAY_STREAM_ATTACHING)) return SSH_ERROR_BAD_USE;
  int fd = stream->fd;
  if (!ssh_reactor_prepare_fd(fd)) {
    relay_stream_set_state(stream, RELAY_STREAM_IDLE);
    return SSH_ERROR_SOCKET_SEND;
  }
  bool named = generation != 0;
  if (named) {
    RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
    // A relay opened earlier must be open, without a socket, and belong to this very channel.
    if (!slot || slot->channel_phase != RELAY_CHANNEL_OPEN || slot->socket_phase != RELAY_SOCKET_NONE ||
        slot->channel_token != token) {
      relay_stream_set_state(stream, RELAY_STREAM_IDLE);
      return SSH_ERROR_BAD_USE;
    }
  } else {
    if (!take_slot(reactor, &index)) {
      relay_stream_set_state(stream, RELAY_STREAM_IDLE);
      return SSH_ERROR_ALLOC;
    }
    RelaySlot* slot = &reactor->relays.entries[index];
    generation = slot->generation;
    slot->channel_token = token;
    slot->channel_phase = RELAY_CHANNEL_OPEN;
  }
  RelaySourceContext* read_context = source_context(reactor, index, generation, false);
  RelaySourceContext* write_context = source_context(reactor, index, generation, true);
  // The read source is made only if both contexts exist, so a failed allocation never leaves a
  // source to cancel.
  dispatch_source_t read_source = read_context && write_context ? make_source(reactor, fd, read_context) : nullptr;
  if (!read_source) {
    std::free(read_context);
    std::free(write_context);
    // A slot taken here is given back at once. One opened earlier is left as it was for the caller
    // to release.
    if (!named) {
      reactor->relays.entries[index].channel_phase = RELAY_CHANNEL_GONE;
      relay_recycle_if_idle(reactor, index);
    }
    relay_stream_set_state(stream, RELAY_STREAM_IDLE);
    return SSH_ERROR_ALLOC;
  }
  // Fetched from the table here for both kinds of slot, since the pointers above were local to
  // their branches.
  RelaySlot* slot = &reactor->relays.entries[index];
  dispatch_source_t write_source = make_source(reactor, fd, write_context);
  if (!write_source) {
    // The read source's cancel handler closes the fd and recycles the slot.
    std::free(write_context);
    if (named) relay_transform_release(slot->transform);
    slot->transform = nullptr;
    slot->stream = nullptr;
    slot->fd = fd;
    // Only the read source exists, so a single cancel handler is awaited.
    slot->pending_cancellations = 1;
    slot->channel_phase = RELAY_CHANNEL_GONE;
    slot->socket_phase = RELAY_SOCKET_STOPPING;
    relay_stream_set_state(stream, RELAY_STREAM_CLOSED);
    // The slot now owns the descriptor and the stream forgets it. Otherwise the caller's release
    // of the stream would close it a second time.
    relay_stream_exchange_fd(stream, -1);
    // The source was never started, and libdispatch neither runs the cancel handler of a suspended
    // source nor allows its release. It is therefore resumed, then cancelled, then released.
    dispatch_resume(read_source);
    dispatch_source_cancel(read_source);
    dispatch_release(read_source);
    return SSH_ERROR_ALLOC;
  }
  slot->channel_token = token;
  slot->fd = fd;
  slot->stream = stream;
  slot->read_source = read_source;
  slot->write_source = write_source;
  // Both sources must report their cancellation before the slot can be reused, because both watch
  // the same descriptor.
  slot->pending_cancellations = 2;
  // These flags mirror whether the sources run. Both are still suspended, and starting or
  // cancelling them correctly depends on the flags being true to that.
  slot->read_running = slot->write_running = slot->outbox_reading = false;
  slot->incoming_finished = 0;
  slot->channel_phase = RELAY_CHANNEL_OPEN;
  slot->socket_phase = RELAY_SOCKET_ATTACHED;
  // The slot is filled in before this step, so a failure can be undone through relay_stop_sources
  // like any attached relay.
  int result = move_buffered(reactor, channel, token, stream, stream->transform);
  if (result != 0) {
    // An earlier opened slot still owns its transform reference here. It must be dropped before
    // relay_stop_sources, which only clears the pointer.
    if (named) relay_transform_release(slot->transform);
    slot->transform = nullptr;
    relay_stop_sources(reactor, slot);  // the cancel handlers close the fd
    slot->channel_phase = RELAY_CHANNEL_GONE;
    // The caller keeps the stream reference on failure, so the slot forgets the stream without
    // releasing it. The slot itself stays taken until both cancel handlers have run.
    slot->stream = nullptr;
    slot->channel_token = 0;
    relay_recycle_if_idle(reactor, index);
    return result;
  }
  // If the server's end came before the binding, move_buffered has already finished the transform,
  // so this marks that step as done.
  slot->incoming_finished = !stream->remote_open;
  relay_stream_set_state(stream, RELAY_STREAM_ATTACHED);
  relay_bind_outbox(reactor, index, generation, stream);
  // The slot swaps its own reference for a borrowed pointer that lives as long as the stream,
  // which is why later code clears it without a release.
  if (named) relay_transform_release(slot->transform);
  slot->transform = stream->transform;
  ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
          "Attached local socket %{public}lld to SSH channel; relay index=%{public}zu generation=%{public}llu "
          "channel=%{public}llu",
          static_cast<long long>(fd), static_cast<size_t>(index), relay_ull(generation), relay_ull(token));
  // The channel names its relay only after nothing can fail any more. relay_remove later compares
  // these fields before it lets the channel go.
  channel->kind = CHANNEL_KIND_RELAY;
  channel->owner_index = index;
  channel->owner_generation = generation;
  *out = RelayRef{index, generation};
  return 0;
}

// Takes over the descriptor and the inbox whatever the result, so the caller must not close or
// reuse them after a failure. The relay has to be open and without a socket; once the stream is
// bound, relay_settle starts the traffic.
int ssh_relay_attach(SSHReactor* reactor, uint64_t index, uint64_t generation, int fd, uint64_t relay_number,
                     uint64_t owner_key, int32_t route_kind, const char* route_text, size_t route_text_length,
                     int32_t port, RelayInbox* inbox) {
  ssh_reactor_assert_queue(reactor);
  if (fd < 0) {
    relay_inbox_give_up(inbox);
    return SSH_ERROR_INVAL;
  }
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!ssh_reactor_is_active(reactor) || !slot || slot->channel_phase != RELAY_CHANNEL_OPEN ||
      slot->socket_phase != RELAY_SOCKET_NONE) {
    close(fd);
    relay_inbox_give_up(inbox);
    return SSH_ERROR_INVAL;
  }
  // Kept as a value because the failure paths still close the channel after the slot has been
  // released and its token cleared.
  uint64_t token = slot->channel_token;
  RelayStream* stream =
      stream_new(fd, slot->transform, relay_number, owner_key, route_kind, route_text, route_text_length, port);
  if (!stream) {
    relay_inbox_give_up(inbox);
    close(fd);
    // Without a stream the opened channel has no use, so the relay lets go of it and the channel
    // is closed.
    relay_release_channel_side(reactor, index);
    int result = ssh_channel_begin_close(reactor, ssh_channel_slot(reactor, token), token, false);
    if (result != 0) return result;
    ssh_reactor_update_write_source(reactor);
    return SSH_ERROR_ALLOC;
  }
  stream->inbox = inbox;
  // A claimed outbox is where the owner puts its bytes from now on.
  if (RelayInbox* outbox = relay_inbox_outbox(inbox); relay_inbox_claimed(outbox)) {
    // The stream holds its own reference to the outbox.
    relay_inbox_retain(outbox);
    stream->outbox = outbox;
  }
  RelayRef ref{};
  int result = relay_bind_stream(reactor, &ref, index, generation, token, stream, RELAY_STREAM_IDLE);
  if (result != 0) {
    ssh_relay_stream_release(stream);  // closes the fd unless the slot's cancel handler does
    // relay_bind_stream may have left the slot untouched or already stopping. Only an untouched
    // one, still open and without a socket, is released here; a stopping one is left to its cancel
    // handlers.
    slot = ssh_relay_slot(reactor, index, generation);
    if (slot && slot->channel_phase == RELAY_CHANNEL_OPEN && slot->socket_phase == RELAY_SOCKET_NONE)
      relay_release_channel_side(reactor, index);
    // An inactive reactor takes no further operations. The write source is updated only when the
    // close was started.
    if (ssh_reactor_is_active(reactor) &&
        ssh_channel_begin_close(reactor, ssh_channel_slot(reactor, token), token, false) == 0)
      ssh_reactor_update_write_source(reactor);
    return result;
  }
  relay_settle(reactor, index);
  return 0;
}

// Brings a freshly attached relay to its resting state: it reads what is already waiting, removes
// or stops the relay if that finished it, and otherwise sets both sources to match the buffers.
void relay_settle(SSHReactor* reactor, uint64_t index) {
  RelaySlot* attached = &reactor->relays.entries[index];
  if (attached->stream && attached->socket_phase == RELAY_SOCKET_ATTACHED && ssh_reactor_is_active(reactor)) {
    // Bytes already waiting on the socket (a request the owner wrote once
    // the channel was open) are read now, before the read source watches
    // it: the source would fire at once on another thread only to queue the
    // read behind this block.
    // An owner with an outbox has put its bytes there, not in the socket.
    RelaySourceContext now{
        reactor, attached->read_source, index, attached->generation, false, attached->stream->outbox != nullptr};
    // The handler runs directly on the reactor's queue with a context on the stack. It may end the
    // relay, so the slot is fetched again below.
    relay_on_socket_event(&now);
  }
  // When the relay has finished, its sources may be cancelled and its slot cleared, so they are
  // not touched.
  if (!relay_check_finished(reactor, index)) {
    RelaySlot* slot = &reactor->relays.entries[index];
    relay_update_read_source(reactor, slot);
    relay_update_write_source(reactor, slot);
  }
  ssh_reactor_update_write_source(reactor);
}

// ------------------------------------------------------------- finishing

void relay_stop_sources(SSHReactor* reactor, RelaySlot* slot) {
  // The phase changes first, so whatever runs below no longer sees the relay as attached. The
  // descriptor is not closed here: that waits for the cancel handlers, because libdispatch may
  // still be watching it.
  slot->socket_phase = RELAY_SOCKET_STOPPING;
  relay_stop_inbox_wait(reactor, slot);
  if (slot->stream) relay_drop_outbox(slot->stream);
  ssh_reactor_cancel_tracked_source(reactor, &slot->read_source, &slot->read_running);
  ssh_reactor_cancel_tracked_source(reactor, &slot->write_source, &slot->write_running);
  // Just a borrowed pointer by now, so it is cleared without a release.
  slot->transform = nullptr;
  slot->read_running = slot->write_running = slot->outbox_reading = false;
  if (slot->stream) {
    relay_stream_set_state(slot->stream, RELAY_STREAM_CLOSED);
    // The slot keeps the number for its cancel handlers. The stream forgets it, so releasing the
    // stream cannot close it as well.
    relay_stream_exchange_fd(slot->stream, -1);
  }
}

// Separates slot, channel and stream in one go and drops the slot's stream reference. A stale
// generation or a slot without a stream is ignored, so repeated calls do no harm. If cancellations
// are outstanding, the slot is reused only after they have come in.
void relay_remove(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  RelaySlot* slot = ssh_relay_slot(reactor, index, generation);
  if (!slot || !slot->stream || slot->socket_phase == RELAY_SOCKET_NONE) return;
  ssh_log(SSH_LOG_RELAY, SSH_LOG_DEBUG,
          "Removing relay index=%{public}zu generation=%{public}llu channel=%{public}llu channel_phase=%{public}d "
          "socket_phase=%{public}d",
          static_cast<size_t>(index), relay_ull(generation), relay_ull(slot->channel_token), slot->channel_phase,
          slot->socket_phase);
  // A relay already stopping has had its sources cancelled, and cancelling them again would upset
  // the count.
  if (slot->socket_phase == RELAY_SOCKET_ATTACHED) relay_stop_sources(reactor, slot);
  ChannelSlot* channel = ssh_channel_slot(reactor, slot->channel_token);
  // The channel is let go only if it still names this relay in this generation.
  if (channel && channel->kind == CHANNEL_KIND_RELAY && channel->owner_index == index &&
      channel->owner_generation == generation) {
    channel->kind = CHANNEL_KIND_NONE;
    channel->owner_index = channel->owner_generation = 0;
  }
  RelayStream* stream = slot->stream;
  slot->incoming_finished = 0;
  slot->channel_phase = RELAY_CHANNEL_GONE;
  // The slot is emptied before the stream is released, so it never points to freed memory.
  slot->stream = nullptr;
  slot->channel_token = 0;
  ssh_relay_stream_release(stream);
  relay_recycle_if_idle(reactor, index);
}

// Moves a relay on once both directions of its socket are over, meaning the local end was read and
// the write side is shut. True tells the caller to leave the sources alone. If the channel is
// still open, the first call only stops the sources and keeps the stream; a later call, once the
// channel is gone, removes the relay.
bool relay_check_finished(SSHReactor* reactor, uint64_t index) {
  RelaySlot* slot = &reactor->relays.entries[index];
  if (!slot->stream) return false;
  if (slot->socket_phase == RELAY_SOCKET_ATTACHED) {
    if (slot->stream->local_open || !slot->stream->write_shut) return false;
    if (slot->channel_phase == RELAY_CHANNEL_GONE)
      relay_remove(reactor, index, slot->generation);
    else
      relay_stop_sources(reactor, slot);
    return true;
  }
  if (slot->channel_phase == RELAY_CHANNEL_GONE) relay_remove(reactor, index, slot->generation);
  return true;
}

// ---------------------------------------------------------------- owners

void ssh_relay_close_owner(SSHReactor* reactor, uint64_t owner_key) {
  // Closes whatever belongs to one owner key, first relays attached to sockets, then streams of
  // bridge connections.
  ssh_reactor_assert_queue(reactor);
  // State and table size are read again each round, because a failure in the body can take the
  // reactor out of its active state.
  for (uint64_t i = 0; i < reactor->relays.taken && reactor->state == REACTOR_ACTIVE; ++i) {
    RelaySlot* slot = &reactor->relays.entries[i];
    if (slot->socket_phase != RELAY_SOCKET_ATTACHED || !slot->stream || slot->stream->owner_key != owner_key) continue;
    if (slot->channel_phase == RELAY_CHANNEL_GONE) {
      relay_remove(reactor, i, slot->generation);
      continue;
    }
    // Without a transport no channel is looked up, and the missing channel then counts as a
    // failure.
    ChannelSlot* channel = reactor->transport ? ssh_channel_slot(reactor, slot->channel_token) : nullptr;
    int result = channel ? ssh_channel_begin_close(reactor, channel, slot->channel_token, false) : SSH_ERROR_INVAL;
    // The slot is fetched anew after the close was started. The sources stop before the result is
    // judged, so the socket side ends even when the channel's close fails.
    relay_stop_sources(reactor, &reactor->relays.entries[i]);
    if (result != 0) {
      ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    } else {
      ssh_reactor_update_write_source(reactor);
    }
  }
  // Closing a stream can end its connection, or the whole reactor, and move
  // the tables: every step looks the connection up again.
  for (uint64_t i = 0; i < reactor->bridges.taken; ++i) {
    uint64_t generation = reactor->bridges.entries[i].generation;
    // Has no bound of its own: it ends when the connection is no longer found or its streams are
    // used up, both checked afresh each round.
    for (uint64_t s = 0;; ++s) {
      BridgeConnection* connection = bridge_conn_get(reactor, i, generation);
      if (!connection || s >= connection->streams.taken) break;
      const BridgeStreamSlot& stream = connection->streams.entries[s];
      if (stream.state == BRIDGE_STREAM_ACTIVE && stream.owner_key == owner_key)
        bridge_stream_close_by_id(reactor, i, generation, stream.stream_id, true);
    }
  }
}

// ------------------------------------------------- the reactor's lifecycle

void ssh_reactor_suspend_relays(SSHReactor* reactor) {
  // Only pauses the sources: slots keep their stream, descriptor and phase. The running flags
  // record the pause, so suspending twice does not unbalance libdispatch's suspend count.
  for (uint64_t i = 0; i < reactor->relays.taken; ++i) {
    RelaySlot* slot = &reactor->relays.entries[i];
    if (slot->socket_phase != RELAY_SOCKET_ATTACHED) continue;
    ssh_reactor_set_source_active(reactor, slot->read_source, false, &slot->read_running);
    ssh_reactor_set_source_active(reactor, slot->write_source, false, &slot->write_running);
  }
}

void ssh_relay_stop_unattached(SSHReactor* reactor) {
  // Opening relays hear "gone" from the stopping channels; open ones that
  // were never attached just let go.
  for (uint64_t i = 0; i < reactor->relays.taken; ++i) {
    RelaySlot* slot = &reactor->relays.entries[i];
    // Attached relays are left out here and handled by ssh_relay_remove_streams, since their
    // transform is no longer the slot's to release.
    if (slot->socket_phase == RELAY_SOCKET_NONE && slot->channel_phase == RELAY_CHANNEL_OPEN)
      relay_release_channel_side(reactor, i);
  }
}

// Removes relays that are attached as well as those already stopping, as both still hold a stream.
// Slots with outstanding cancellations stay taken until their handlers have run.
void ssh_relay_remove_streams(SSHReactor* reactor) {
  for (uint64_t i = 0; i < reactor->relays.taken; ++i) {
    RelaySlot* slot = &reactor->relays.entries[i];
    if (slot->stream) relay_remove(reactor, i, slot->generation);
  }
}
