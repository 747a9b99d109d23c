// Channel opening, the exec request, the open time limit, freeing a slot,
// and what the reactor's stop and teardown do to its channels.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/channel.h"
#include "ssh/core/channel_owners.h"
#include "ssh/core/channel_table.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/relay_stream.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/wire.h"

namespace {

// A token is also the channel number sent to the server in 32 bits, so the largest usable one is
// 4294967295; a larger one would be cut off in the cast.
constexpr uint64_t kTokenLimit = 1ull << 32;
constexpr char kSessionType[] = "session";
// One byte for the message type, 4 + 7 for the string "session" and three 4-byte numbers: 1 + 11 +
// 12 = 24.
constexpr size_t kSessionOpenLength = 24;
constexpr uint64_t kNsPerMs = 1000000ull;

// Channels opened and not yet freed. A slot dropped by a failed ssh_channel_open counts on neither
// side.
size_t live(const SSHReactor* reactor) {
  return static_cast<size_t>(reactor->channels_created - reactor->channels_freed);
}

// The cast holds because ssh_channel_open_for_command sets this callback and the execution as its
// context together.
void forward_command_open(SSHReactor*, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t reason) {
  ssh_command_exec_on_open(static_cast<CommandExecution*>(record.context), token, result, reason);
}

// Frees what the slot owns and gives its memory back.
void release_slot_memory(SSHReactor* reactor, ChannelSlot* slot) {
  // Neither tells the slot's owner nor changes the counters; callers do that where it is due. The
  // slot itself goes last, since everything before it reads its fields.
  ssh_reactor_cancel_source(&slot->open.timer);
  ssh_reactor_cancel_source(&slot->close_timer);
  ssh_channel_buffer_free(&slot->outgoing);
  ssh_channel_buffer_free(&slot->inbound);
  if (slot->stream) ssh_relay_stream_release(slot->stream);
  slot->stream = nullptr;
  ssh_channel_slot_drop(reactor, slot);
}

int open_session(SSHReactor* reactor, uint64_t* token_out, uint64_t timeout_ms, ChannelOpenRecord record) {
  if (!ssh_reactor_is_active(reactor) || !token_out || timeout_ms > SSH_MAX_TIMEOUT_MS) return SSH_ERROR_INVAL;
  uint64_t token;
  // The token is only looked at here, because the packet must carry it; ssh_channel_open uses it
  // up once the open is queued.
  int result = ssh_channel_next_token(reactor, &token);
  if (result != 0) return result;
  unsigned char* w = nullptr;
  unsigned char* packet = ssh_channel_open_packet(kSessionOpenLength, kSessionType, sizeof kSessionType - 1, token, &w);
  if (!packet) return SSH_ERROR_ALLOC;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Opening session channel token=%{public}llu",
          static_cast<unsigned long long>(token));
  // From here the packet belongs to ssh_channel_open, which frees it on failure.
  return ssh_channel_open(reactor, packet, kSessionOpenLength, token, CHANNEL_MODE_SESSION, token_out, timeout_ms,
                          record);
}

}  // namespace

// Writes 17 + type_length bytes, which length must cover. Anything beyond that is room for fields
// of the channel type, to be filled in by the caller at *cursor; a session has none.
unsigned char* ssh_channel_open_packet(size_t length, const char* type, size_t type_length, uint64_t token,
                                       unsigned char** cursor) {
  auto* packet = static_cast<unsigned char*>(std::malloc(length));
  if (!packet) return nullptr;
  unsigned char* w = packet;
  *w++ = 90;
  ssh_buf_put_string(&w, type, type_length);
  ssh_buf_put_u32(&w, static_cast<uint32_t>(token));
  ssh_buf_put_u32(&w, SSH_CHANNEL_LOCAL_WINDOW);
  ssh_buf_put_u32(&w, SSH_CHANNEL_LOCAL_MAX_PACKET);
  *cursor = w;
  return packet;
}

int ssh_channel_next_token(SSHReactor* reactor, uint64_t* token) {
  if (reactor->next_channel_token >= kTokenLimit) return SSH_ERROR_OUT_OF_BOUNDARY;
  *token = reactor->next_channel_token;
  return 0;
}

// Owns the packet from the call on, whatever the result. Everything that can fail comes before the
// operation is pushed, so a failed open leaves the token and the counters as they were.
int ssh_channel_open(SSHReactor* reactor, unsigned char* packet, size_t length, uint64_t token, uint32_t data_mode,
                     uint64_t* token_out, uint64_t timeout_ms, ChannelOpenRecord record) {
  ssh_reactor_assert_queue(reactor);
  // Declared up front because a goto may not jump over an initialization in C++.
  int result = 0;
  ChannelSlot* slot = nullptr;
  ChannelOp op{};
  if (!packet || length == 0 || !token_out || !record.callback || !ssh_reactor_is_active(reactor) ||
      timeout_ms > SSH_MAX_TIMEOUT_MS || data_mode > CHANNEL_MODE_SESSION) {
    result = SSH_ERROR_INVAL;
    goto fail;
  }
  if (token >= kTokenLimit) {
    result = SSH_ERROR_OUT_OF_BOUNDARY;
    goto fail;
  }
  // Only the next token: a token is never given to a second channel.
  if (token != reactor->next_channel_token || ssh_channel_slot(reactor, token)) {
    result = SSH_ERROR_BAD_USE;
    goto fail;
  }
  slot = ssh_channel_slot_take(reactor, token);
  if (!slot) {
    result = SSH_ERROR_ALLOC;
    goto fail;
  }
  slot->local_window = SSH_CHANNEL_LOCAL_WINDOW;
  slot->local_max_packet = SSH_CHANNEL_LOCAL_MAX_PACKET;
  slot->data_mode = data_mode;
  // Room is reserved before the timer is made, so that the push below cannot fail once the slot is
  // opening.
  if (ssh_reactor_reserve_ops(reactor, 1) != 0) {
    result = SSH_ERROR_ALLOC;
    goto fail;
  }
  record.timer = nullptr;
  record.timed_out = 0;
  if (timeout_ms > 0) {
    ReactorTimerContext* context = nullptr;
    // The last step that can fail: the fail path therefore never has a running timer held only by
    // record. The limit is passed in nanoseconds, so 60000 ms become 60000000000.
    record.timer = ssh_reactor_make_timer(reactor, timeout_ms * kNsPerMs, ssh_channel_on_open_timeout, &context);
    if (!record.timer) {
      result = SSH_ERROR_ALLOC;
      goto fail;
    }
    // The timer handler finds its slot by this token, not by a pointer, as the slot may be gone
    // when it fires.
    context->index = token;
  }
  slot->kind = CHANNEL_KIND_OPENING;
  slot->open = record;
  op.type = CHANNEL_OP_OPEN;
  op.token = token;
  op.payload = packet;
  op.length = length;
  ssh_reactor_push_op(reactor, false, op);  // room was reserved
  *token_out = token;
  // Advanced only on success, so the same token serves the next open after a failure.
  ++reactor->next_channel_token;
  ++reactor->channels_created;
  ssh_log(
      SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
      "Created channel token=%{public}llu pointer=%{public}p created=%{public}zu freed=%{public}zu live=%{public}zu",
      static_cast<unsigned long long>(token), static_cast<void*>(slot), static_cast<size_t>(reactor->channels_created),
      static_cast<size_t>(reactor->channels_freed), live(reactor));
  // During a key exchange the operation just stays in the queue and the write source is left
  // alone.
  if (!reactor->kex_in_progress) ssh_reactor_update_write_source(reactor);
  return 0;

fail:
  // The plain release is enough here: channels_created has not been raised yet, so channels_freed
  // must not be either.
  if (slot) release_slot_memory(reactor, slot);
  std::free(packet);
  return result;
}

int ssh_channel_open_session(SSHReactor* reactor, uint64_t* token_out, uint64_t timeout_ms, ChannelOpenRecord record) {
  return open_session(reactor, token_out, timeout_ms, record);
}

int ssh_channel_open_for_command(SSHReactor* reactor, uint64_t* token_out, uint64_t timeout_ms,
                                 CommandExecution* execution) {
  if (!execution) return SSH_ERROR_INVAL;
  ChannelOpenRecord record{};
  record.callback = forward_command_open;
  record.context = execution;
  return open_session(reactor, token_out, timeout_ms, record);
}

void ssh_channel_on_open_timeout(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  uint64_t token = context->index;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  // Ignores an event that no longer applies: the slot is gone, the open was answered or has timed
  // out already, or the slot now holds another timer.
  if (!slot || slot->kind != CHANNEL_KIND_OPENING || slot->open.timed_out ||
      static_cast<void*>(slot->open.timer) != context->source)
    return;
  // The copy keeps the callback, its context and the timer, all of which the reset below removes
  // from the slot.
  ChannelOpenRecord record = slot->open;
  // The slot stays opening: a late confirmation closes the channel, a late
  // failure frees it.
  slot->open = ChannelOpenRecord{};
  slot->open.timed_out = 1;
  ssh_reactor_cancel_source(&record.timer);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Channel open timed out token=%{public}llu",
          static_cast<unsigned long long>(token));
  // Called last, with the slot already marked, because the callback may act on the channel;
  // nothing here touches the slot afterwards.
  record.callback(reactor, record, token, CHANNEL_OPEN_TIMED_OUT, 0);
}

// Queues the command and its input on an open session channel. On failure the slot is unchanged
// and no operation is queued; the caller wakes the writer, as ssh_channel_exec_command does.
int ssh_channel_exec(SSHReactor* reactor, uint64_t token, const char* command, size_t command_length,
                     const unsigned char* input, size_t input_length, bool eof_after_input) {
  if (command_length >= (1ull << 32) || (!command && command_length > 0) || (!input && input_length > 0))
    return SSH_ERROR_INVAL;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return SSH_ERROR_INVAL;
  if (slot->data_mode != CHANNEL_MODE_SESSION || slot->kind == CHANNEL_KIND_OPENING || slot->closing ||
      slot->sent_eof || slot->remote_closed || slot->close_sent)
    return SSH_ERROR_BAD_USE;
  // The channel must be unused: no relay stream, no queued operation, no data in either direction
  // and no output buffer. This also rules out a second command on the same channel.
  if (slot->stream || ssh_reactor_has_op(reactor, CHANNEL_OP_DATA, token) ||
      ssh_reactor_has_op(reactor, CHANNEL_OP_EOF, token) || ssh_reactor_has_op(reactor, CHANNEL_OP_CLOSE, token) ||
      ssh_reactor_has_op(reactor, CHANNEL_OP_EXEC, token) || slot->has_transmitted_data || slot->received_eof ||
      ssh_channel_buffer_size(&slot->inbound) > 0 || slot->outgoing.data)
    return SSH_ERROR_BAD_USE;
  bool with_input = input_length > 0;
  // With input there are two operations, exec and data, whether or not EOF follows. Without input
  // there are two with EOF (exec and EOF) and one without it.
  uint64_t ops = 1 + (with_input ? 1 : 0) + (!with_input && eof_after_input ? 1 : 0);
  if (ssh_reactor_reserve_ops(reactor, ops) != 0) return SSH_ERROR_ALLOC;
  // Asks for at least one byte because malloc(0) may return null, which would look like a failure
  // for an empty command.
  auto* copy = static_cast<unsigned char*>(std::malloc(command_length > 0 ? command_length : 1));
  if (!copy) return SSH_ERROR_ALLOC;
  if (command_length > 0) std::memcpy(copy, command, command_length);
  // Built aside and given to the slot only when complete, so the error path has nothing to undo
  // there.
  ByteBuffer outgoing{};
  outgoing.data = static_cast<unsigned char*>(std::malloc(SSH_CHANNEL_SESSION_BUFFER));
  if (outgoing.data) outgoing.capacity = SSH_CHANNEL_SESSION_BUFFER;
  if (!outgoing.data || ssh_channel_buffer_append(&outgoing, input, input_length) != 0) {
    std::free(copy);
    ssh_channel_buffer_free(&outgoing);
    return SSH_ERROR_ALLOC;
  }
  slot->outgoing = outgoing;
  // With input, EOF is tied to the end of the buffered data instead of having its own operation,
  // so it cannot overtake the input.
  slot->eof_after_data = with_input && eof_after_input;
  ChannelOp exec{};
  exec.type = CHANNEL_OP_EXEC;
  exec.token = token;
  exec.payload = copy;
  exec.length = command_length;
  ssh_reactor_push_op(reactor, false, exec);
  ChannelOp next{};
  next.token = token;
  // The data operation carries no payload; the bytes are in slot->outgoing. It is pushed after
  // exec so that the command request comes first.
  if (with_input) {
    next.type = CHANNEL_OP_DATA;
    ssh_reactor_push_op(reactor, false, next);
  } else if (eof_after_input) {
    next.type = CHANNEL_OP_EOF;
    ssh_reactor_push_op(reactor, false, next);
  }
  return 0;
}

int ssh_channel_exec_command(SSHReactor* reactor, uint64_t token, const char* command, size_t command_length,
                             const unsigned char* input, size_t input_length, bool eof_after_input,
                             CommandExecution* execution) {
  if (!ssh_reactor_is_active(reactor) || !execution) return SSH_ERROR_INVAL;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return SSH_ERROR_INVAL;
  // Only a channel that is open and has no owner can take a command.
  if (slot->kind != CHANNEL_KIND_NONE) return SSH_ERROR_BAD_USE;
  int result = ssh_channel_exec(reactor, token, command, command_length, input, input_length, eof_after_input);
  if (result != 0) return result;
  slot = ssh_channel_slot(reactor, token);
  // The execution becomes the owner only after the request was queued, so a failure above leaves
  // the channel without one.
  slot->kind = CHANNEL_KIND_COMMAND;
  slot->command = execution;
  if (!reactor->kex_in_progress) ssh_reactor_update_write_source(reactor);
  return 0;
}

size_t ssh_channel_pending_output(SSHReactor* reactor, uint64_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot || slot->data_mode != CHANNEL_MODE_SESSION) return 0;
  return ssh_channel_buffer_size(&slot->outgoing);
}

int ssh_channel_queue_data(SSHReactor* reactor, uint64_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return SSH_ERROR_INVAL;
  // Reports success without queuing anything: data cannot be sent until the server enlarges the
  // window.
  if (slot->waiting_for_window) return 0;
  return ssh_channel_queue_op(reactor, CHANNEL_OP_DATA, token);
}

// Does nothing if the channel is gone or belongs to another kind of owner, so a late call is
// harmless. A failure to begin the close ends the whole connection, not just this channel.
void ssh_channel_close_command(SSHReactor* reactor, uint64_t token, bool eof_first) {
  if (!ssh_reactor_is_active(reactor)) return;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot || slot->kind != CHANNEL_KIND_COMMAND) return;
  int result = ssh_channel_begin_close(reactor, slot, token, eof_first);
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return;
  }
  ssh_reactor_update_write_source(reactor);
}

// Freeing a token twice counts once, because the second lookup finds no slot. Slot pointers held
// by callers are invalid afterwards.
void ssh_channel_free_slot(SSHReactor* reactor, uint64_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  release_slot_memory(reactor, slot);
  ++reactor->channels_freed;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Freed channel token=%{public}llu created=%{public}zu freed=%{public}zu live=%{public}zu",
          static_cast<unsigned long long>(token), static_cast<size_t>(reactor->channels_created),
          static_cast<size_t>(reactor->channels_freed), live(reactor));
}

// ------------------------------------------------- the reactor's lifecycle

void ssh_reactor_stop_channels(SSHReactor* reactor) {
  // Detaches each channel from its owner and tells commands and pending opens about the end. The
  // slots stay in the table until ssh_reactor_free_live_channels.
  ssh_relay_stop_unattached(reactor);
  for (uint64_t i = 0; i < reactor->channel_slots.taken; ++i) {
    ChannelSlot* slot = &reactor->channel_slots.entries[i];
    if (!slot->in_use) continue;
    uint64_t token = slot->token;
    switch (slot->kind) {
      case CHANNEL_KIND_BRIDGE:
        slot->kind = CHANNEL_KIND_NONE;
        slot->owner_index = slot->owner_generation = 0;
        break;
      case CHANNEL_KIND_COMMAND: {
        CommandExecution* execution = slot->command;
        ssh_reactor_cancel_source(&slot->close_timer);
        // The link is cut before the call, so code reached from the teardown no longer finds this
        // execution on the channel.
        slot->kind = CHANNEL_KIND_NONE;
        slot->command = nullptr;
        if (execution) ssh_command_exec_on_teardown(execution);
        break;
      }
      case CHANNEL_KIND_OPENING: {
        ChannelOpenRecord record = slot->open;
        ssh_reactor_cancel_source(&slot->open.timer);
        slot->open = ChannelOpenRecord{};
        // Still opening, so that nothing takes the slot for a relay; an
        // open that timed out was answered already.
        if (!record.timed_out && record.callback) {
          // The timer was cancelled above through the slot, so the copy must not pass on the old
          // pointer.
          record.timer = nullptr;
          record.callback(reactor, record, token, CHANNEL_OPEN_TORN_DOWN, 0);
        }
        break;
      }
      default:
        break;
    }
  }
  ssh_relay_remove_streams(reactor);
  std::free(reactor->relay_buffer);
  reactor->relay_buffer = nullptr;
  reactor->relay_buffer_size = 0;
}

// Tells no owner, so ssh_reactor_stop_channels has to come first. channels_freed is left alone;
// the caller gets the number instead.
uint64_t ssh_reactor_free_live_channels(SSHReactor* reactor) {
  uint64_t freed = 0;
  for (uint64_t i = 0; i < reactor->channel_slots.taken; ++i) {
    ChannelSlot* slot = &reactor->channel_slots.entries[i];
    if (!slot->in_use) continue;
    release_slot_memory(reactor, slot);
    ++freed;
  }
  return freed;
}

// Comes after ssh_reactor_free_live_channels, which finds the remaining buffers, timers and
// streams through the table.
void ssh_reactor_free_channel_table(SSHReactor* reactor) { ssh_channel_table_free(reactor); }
