// Connection-protocol messages from the server, per channel: open answers,
// data and its window accounting, EOF, CLOSE, request answers and exit
// status. All run inside the reactor's read pump; errors found here fail
// the connection on its read side.
#include <cstdlib>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/channel.h"
#include "ssh/core/channel_owners.h"
#include "ssh/core/log.h"
#include "ssh/core/relay_stream.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"

namespace {

// Grace period between a command's exit status and our own CLOSE: 5 × 1,000,000,000 ns is 5
// seconds. Output still on its way can arrive in that time. If the server closes first, freeing
// the slot stops the timer.
constexpr uint64_t kCloseAfterExitNs = 5ull * 1000000000ull;

const char* yes_no(bool value) { return value ? "true" : "false"; }
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Takes the result of a handler as it is, so 0 passes through without effect. The active check
// matters because an owner called earlier in the same handler may already have brought the reactor
// down.
void fail_read(SSHReactor* reactor, int code) {
  if (code != 0 && ssh_reactor_is_active(reactor)) ssh_reactor_fail(reactor, REACTOR_OP_READ, code);
}

// Used for the answers to opens and requests, where an unknown token is a protocol error. The
// data, EOF, close, window and exit status handlers look the slot up themselves and ignore an
// unknown token, since such messages can still arrive for a channel that was just freed. On none
// the connection has already been failed, so callers just return.
ChannelSlot* known_or_fail(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Received packet for unknown channel token=%{public}u", token);
    fail_read(reactor, SSH_ERROR_PROTO);
  }
  return slot;
}

// A stream channel can take bytes once a relay stream is attached, a session channel once it
// belongs to a command or bridge. While an open is pending, or has completed without an owner,
// this is false and ssh_channel_on_data holds the bytes back.
bool deliverable(const ChannelSlot* slot) {
  if (slot->data_mode == CHANNEL_MODE_STREAM) return slot->stream != nullptr;
  return slot->kind == CHANNEL_KIND_COMMAND || slot->kind == CHANNEL_KIND_BRIDGE;
}

// Hands bytes to the channel's owner and returns a code for fail_read. Owner code may close the
// channel or stop the reactor, so `slot` must not be used after such a call without a new lookup
// by token.
int deliver(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, uint32_t stream, const unsigned char* data,
            size_t n) {
  switch (slot->kind) {
    case CHANNEL_KIND_RELAY:
      return ssh_relay_deliver(reactor, slot, token, data, n);
    case CHANNEL_KIND_COMMAND: {
      CommandExecution* execution = slot->command;
      if (!execution) return SSH_ERROR_PROTO;
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
              "Delivering %{public}zu bytes from command channel token=%{public}llu stream=%{public}u", n, ull(token),
              stream);
      ssh_command_exec_append_output(execution, stream, data, n);
      if (!ssh_reactor_is_active(reactor)) return 0;
      // The command may have closed the channel, which leaves the slot.
      slot = ssh_channel_slot(reactor, token);
      return slot ? ssh_channel_consume(reactor, slot, token, n) : 0;
    }
    case CHANNEL_KIND_BRIDGE: {
      // Copied out first because both are needed again after bridge_conn_on_input, when the slot
      // may be gone.
      uint64_t index = slot->owner_index, generation = slot->owner_generation;
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
              "Delivering %{public}zu bytes from ivrel-socket-bridge channel token=%{public}llu stream=%{public}u", n,
              ull(token), stream);
      bridge_conn_on_input(reactor, index, generation, stream, data, n);
      if (!ssh_reactor_is_active(reactor)) return 0;
      // Stream 0 of a live connection is credited through the connection's pending_ack and not
      // directly on the channel. Other streams, or a connection that ended during the call, fall
      // through to ssh_channel_consume below, so their bytes still count towards a window adjust.
      BridgeConnection* connection = stream == 0 ? bridge_conn_get(reactor, index, generation) : nullptr;
      if (connection) {
        if (connection->pending_ack > UINT64_MAX - n) return SSH_ERROR_ALLOC;
        connection->pending_ack += n;
        bridge_conn_ack_consumed_now(reactor, connection);
        return 0;
      }
      slot = ssh_channel_slot(reactor, token);
      return slot ? ssh_channel_consume(reactor, slot, token, n) : 0;
    }
    default:
      return SSH_ERROR_PROTO;
  }
}

// Starts the close of a command channel whose server has not closed it within the grace period
// after the exit status. The context's index field carries the channel token.
void on_close_timer(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  ChannelSlot* slot = ssh_channel_slot(reactor, context->index);
  // The token may have been freed since the timer was armed. Comparing the source as well makes
  // sure that this event belongs to the timer the slot holds now, and not to one already cancelled
  // or replaced.
  if (!slot || slot->kind != CHANNEL_KIND_COMMAND || static_cast<void*>(slot->close_timer) != context->source) return;
  ssh_reactor_cancel_source(&slot->close_timer);
  if (!ssh_reactor_is_active(reactor)) return;
  // No EOF is asked for here: the exit status handler sends it before it arms this timer.
  int result = ssh_channel_begin_close(reactor, slot, context->index, false);
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return;
  }
  // This runs from a timer and not from the read pump, so it has to update the write source itself
  // for the queued close to be written. For the same reason a failure above is reported on the
  // write side.
  ssh_reactor_update_write_source(reactor);
}

}  // namespace

// Adds up bytes the owner has taken and asks for a WINDOW_ADJUST once more than 0xFFFFF
// (1,048,575) are due. With full packets of 32,768 bytes, 31 make 1,015,808 and queue nothing; the
// 32nd makes 1,048,576, half the local window, and queues one. Bytes counted while an adjust is
// queued join the same total, as ssh_channel_queue_op does not queue a second.
int ssh_channel_consume(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, uint64_t bytes) {
  if (!slot) return SSH_ERROR_INVAL;
  if (slot->consumed > UINT64_MAX - bytes) return SSH_ERROR_INVAL;
  // A closing channel wants no more data, so the server gets no window back for it.
  if (slot->closing) return 0;
  slot->consumed += bytes;
  if (slot->consumed <= SSH_CHANNEL_ADJUST_THRESHOLD) return 0;
  return ssh_channel_queue_op(reactor, CHANNEL_OP_WINDOW_ADJUST, token);
}

int ssh_channel_release(SSHReactor* reactor, uint64_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return 0;
  // A channel whose open is unanswered still owes its callback a result, so it is refused here
  // before anything is freed.
  if (slot->kind == CHANNEL_KIND_OPENING) return SSH_ERROR_PROTO;
  // The owner's details are copied before the slot is freed, because its memory is recycled.
  // Owners are told last and so find the token already gone.
  uint32_t kind = slot->kind;
  uint64_t index = slot->owner_index, generation = slot->owner_generation;
  CommandExecution* execution = slot->command;
  ssh_channel_free_slot(reactor, token);  // also stops a command's close timer
  switch (kind) {
    case CHANNEL_KIND_BRIDGE:
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge channel was freed token=%{public}llu", ull(token));
      bridge_conn_on_helper_exit(reactor, index, generation);
      return 0;
    case CHANNEL_KIND_COMMAND:
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Command channel was freed token=%{public}llu", ull(token));
      if (execution) ssh_command_exec_on_channel_end(execution);
      return 0;
    case CHANNEL_KIND_RELAY:
      return ssh_relay_on_channel_released(reactor, index, generation, token);
    default:
      return 0;
  }
}

// Checks a data packet against the window, then does one of three things with it: holds it until
// an owner is attached, discards it, or delivers it. Stream 0 is the channel's ordinary data;
// other numbers are extended data such as standard error.
void ssh_channel_on_data(SSHReactor* reactor, uint32_t token, uint32_t stream, const unsigned char* data,
                         size_t length) {
  // The read pump notes the activity of every packet, this one included.
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  // The server may send no more than the window we gave and no packet
  // larger than we announced; cutting such data would lose bytes silently.
  if (length > slot->local_window || length > slot->local_max_packet) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR,
            "SSH server sent %{public}zu bytes beyond the channel window %{public}u or maximum packet %{public}u "
            "token=%{public}u",
            length, slot->local_window, slot->local_max_packet, token);
    fail_read(reactor, SSH_ERROR_PROTO);
    return;
  }
  if (length == 0) return;
  size_t n = length;
  // The window shrinks on receipt, whatever becomes of the bytes: a full packet takes it from
  // 2,097,152 to 2,064,384. The cast loses nothing, since the length was just checked against this
  // 32-bit window.
  slot->local_window -= static_cast<uint32_t>(n);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Received %{public}zu bytes from SSH channel token=%{public}u stream=%{public}u", n, token, stream);
  slot->has_transmitted_data = 1;
  int result = 0;
  bool can_deliver = deliverable(slot);
  // Data can arrive between the open's confirmation and the attaching of an owner. Held bytes are
  // not counted as consumed here, so the server gets no window back for them while they wait.
  if (!can_deliver && !slot->closing && stream == 0) {
    size_t held = ssh_channel_buffer_size(&slot->inbound);
    // Testing `held` by itself first keeps the subtraction from wrapping. With 2,080,768 bytes
    // held, 16,384 more still fit and 16,385 do not.
    if (held > SSH_CHANNEL_INBOUND_LIMIT || n > SSH_CHANNEL_INBOUND_LIMIT - held)
      result = SSH_ERROR_OUT_OF_BOUNDARY;
    else
      result = ssh_channel_buffer_append(&slot->inbound, data, n);
  } else if (slot->closing || (slot->data_mode == CHANNEL_MODE_STREAM && stream != 0)) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Discarding %{public}zu bytes from unattached or closing channel token=%{public}u stream=%{public}u", n,
            token, stream);
    // Dropped bytes still count as consumed; otherwise extended data on a live stream channel
    // would use up its window for good. For a closing channel the call adds nothing.
    result = ssh_channel_consume(reactor, slot, token, n);
  } else {
    // Extended data on a session channel without an owner also comes here, and deliver answers it
    // with a protocol error.
    result = deliver(reactor, slot, token, stream, data, n);
  }
  fail_read(reactor, result);
}

// The server will send no more data, but the channel itself stays until both sides have sent
// CLOSE.
void ssh_channel_on_eof(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Received channel EOF; sent_eof=%{public}s closing=%{public}s token=%{public}llu pointer=%{public}p",
          yes_no(slot->sent_eof), yes_no(slot->closing), ull(token), static_cast<void*>(slot));
  slot->received_eof = 1;
  if (slot->stream) slot->stream->remote_open = 0;
  int result = 0;
  // With EOF sent in both directions nothing is left to transfer, so our CLOSE is queued unless it
  // has already gone out.
  if (slot->sent_eof && !slot->close_sent) result = ssh_channel_queue_op(reactor, CHANNEL_OP_CLOSE, token);
  // Once we are closing the channel ourselves, its owner is not told of the EOF.
  if (result == 0 && !slot->closing) {
    switch (slot->kind) {
      case CHANNEL_KIND_BRIDGE:
        ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge channel reached EOF token=%{public}llu",
                ull(token));
        bridge_conn_on_channel_end(reactor, slot->owner_index, slot->owner_generation, BRIDGE_EVENT_HELPER_ENDED);
        break;
      case CHANNEL_KIND_COMMAND:
        // EOF does not end a command: its outcome comes from the exit status or from the release
        // of the channel.
        if (!slot->command)
          result = SSH_ERROR_PROTO;
        else
          ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Received EOF from command channel token=%{public}llu", ull(token));
        break;
      case CHANNEL_KIND_RELAY:
        result = ssh_relay_on_channel_eof(reactor, slot->owner_index, slot->owner_generation, token);
        break;
      default:
        break;
    }
  }
  fail_read(reactor, result);
}

// CLOSE implies EOF and ends both directions. If our CLOSE has gone out the channel is freed at
// once; if not, ours is started without an EOF, and the slot has to live until it is sent.
void ssh_channel_on_close(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  slot->received_eof = 1;
  slot->remote_closed = 1;
  if (slot->stream) {
    slot->stream->local_open = 0;
    slot->stream->remote_open = 0;
  }
  int result;
  if (slot->close_sent) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Remote close received after local close; freeing channel token=%{public}llu pointer=%{public}p",
            ull(token), static_cast<void*>(slot));
    result = ssh_channel_release(reactor, token);
  } else {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Remote close received before local close; scheduling local close token=%{public}llu pointer=%{public}p",
            ull(token), static_cast<void*>(slot));
    result = ssh_channel_begin_close(reactor, slot, token, false);
  }
  fail_read(reactor, result);
}

void ssh_channel_on_window_adjust(SSHReactor* reactor, uint32_t token, uint32_t bytes) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  // The SSH window is a 32-bit count that must not wrap. At 4,294,967,290 an adjust of 5 is
  // accepted and one of 6 fails the connection.
  if (bytes > UINT32_MAX - slot->remote_window) {
    fail_read(reactor, SSH_ERROR_PROTO);
    return;
  }
  slot->remote_window += bytes;
  if (!slot->waiting_for_window) return;
  // Cleared before queueing, because ssh_channel_queue_data queues nothing for a channel that is
  // marked as waiting.
  slot->waiting_for_window = 0;
  fail_read(reactor, ssh_channel_queue_data(reactor, token));
}

void ssh_channel_on_open_confirmation(SSHReactor* reactor, uint32_t token, uint32_t sender, uint32_t window,
                                      uint32_t max_packet) {
  ChannelSlot* slot = known_or_fail(reactor, token);
  if (!slot) return;
  // A maximum packet of 0 would leave no way to send data. The kind check also catches a second
  // confirmation for the same channel.
  if (max_packet == 0 || slot->kind != CHANNEL_KIND_OPENING) {
    fail_read(reactor, SSH_ERROR_PROTO);
    return;
  }
  slot->remote_id = sender;
  slot->remote_window = window;
  slot->remote_max_packet = max_packet;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Channel open confirmed token=%{public}llu pointer=%{public}p", ull(token),
          static_cast<void*>(slot));
  // The record is moved out and the slot reset to no owner before the callback runs, so the
  // callback can attach an owner or close the channel. The slot is not touched after the callback.
  ChannelOpenRecord record = slot->open;
  slot->kind = CHANNEL_KIND_NONE;
  slot->open = ChannelOpenRecord{};
  ssh_reactor_cancel_source(&record.timer);
  if (!record.timed_out) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Completing channel open token=%{public}llu", ull(token));
    if (record.callback) record.callback(reactor, record, token, CHANNEL_OPENED, 0);
    return;
  }
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Channel opened after its requester timed out; closing token=%{public}llu",
          ull(token));
  // The requester has given up, but the server now holds an open channel, so it has to be closed
  // properly and not just forgotten.
  fail_read(reactor, ssh_channel_begin_close(reactor, slot, token, false));
}

void ssh_channel_on_open_failure(SSHReactor* reactor, uint32_t token, uint32_t reason) {
  ChannelSlot* slot = known_or_fail(reactor, token);
  if (!slot) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR,
          "Channel open failed with code %{public}u; freeing token=%{public}llu pointer=%{public}p", reason, ull(token),
          static_cast<void*>(slot));
  if (slot->kind != CHANNEL_KIND_OPENING) {
    fail_read(reactor, SSH_ERROR_PROTO);
    return;
  }
  ChannelOpenRecord record = slot->open;
  // The copy now holds the timer, so the slot is freed without a second reference to it.
  slot->open.timer = nullptr;
  ssh_reactor_cancel_source(&record.timer);
  // A refused channel never existed on the server, so no CLOSE is exchanged. Freeing comes before
  // the callback, which therefore finds the token gone.
  ssh_channel_free_slot(reactor, token);
  // After a timeout the requester no longer waits for this answer, so the slot is freed without a
  // callback.
  if (record.timed_out || !record.callback) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Completing failed channel open token=%{public}llu code=%{public}u",
          ull(token), reason);
  record.callback(reactor, record, token, CHANNEL_OPEN_REJECTED, reason);
}

// Only session channels owned by a bridge or a command accept this answer; for a bridge there is
// nothing to do but log it. Other kinds fail the connection.
void ssh_channel_on_request_success(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = known_or_fail(reactor, token);
  if (!slot) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Channel request succeeded token=%{public}llu pointer=%{public}p", ull(token),
          static_cast<void*>(slot));
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE:
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "ivrel-socket-bridge exec request succeeded token=%{public}llu",
              ull(token));
      break;
    case CHANNEL_KIND_COMMAND:
      if (!slot->command) {
        fail_read(reactor, SSH_ERROR_PROTO);
        break;
      }
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Command exec request succeeded token=%{public}llu", ull(token));
      ssh_command_exec_on_accepted(slot->command);
      break;
    default:
      fail_read(reactor, SSH_ERROR_PROTO);
  }
}

void ssh_channel_on_request_failure(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = known_or_fail(reactor, token);
  if (!slot) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Channel request failed token=%{public}llu pointer=%{public}p", ull(token),
          static_cast<void*>(slot));
  // A refused request leaves the channel itself open, so closing starts here, before the owner is
  // told. A stream channel skips this and ends in the protocol error below.
  if (slot->data_mode == CHANNEL_MODE_SESSION) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Exec request failed; closing channel token=%{public}llu pointer=%{public}p", ull(token),
            static_cast<void*>(slot));
    int result = ssh_channel_begin_close(reactor, slot, token, false);
    if (result != 0) {
      fail_read(reactor, result);
      return;
    }
  }
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE:
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge exec request failed token=%{public}llu", ull(token));
      bridge_conn_on_channel_end(reactor, slot->owner_index, slot->owner_generation, BRIDGE_EVENT_EXEC_FAILED);
      break;
    case CHANNEL_KIND_COMMAND:
      if (!slot->command) {
        fail_read(reactor, SSH_ERROR_PROTO);
        break;
      }
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Command exec request failed token=%{public}llu", ull(token));
      ssh_command_exec_on_refused(slot->command, SSH_ERROR_CHANNEL_REQUEST_DENIED);
      break;
    default:
      fail_read(reactor, SSH_ERROR_PROTO);
  }
}

void ssh_channel_on_exit_status(SSHReactor* reactor, uint32_t token, uint32_t status) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Channel reported exit status %{public}u token=%{public}llu pointer=%{public}p", status, ull(token),
          static_cast<void*>(slot));
  int result = 0;
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE:
      // The helper's end is decided at EOF or close: standard error may
      // still arrive after the exit status, and its text is the message.
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge exited with status %{public}u token=%{public}llu",
              status, ull(token));
      break;
    case CHANNEL_KIND_COMMAND: {
      if (!slot->command) {
        result = SSH_ERROR_PROTO;
        break;
      }
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
              "Command channel reported exit status %{public}u token=%{public}llu; sending EOF", status, ull(token));
      // The command may close its channel or stop the reactor in this call, so both are checked
      // again before the slot is used.
      ssh_command_exec_on_exit_status(slot->command, status);
      if (!ssh_reactor_is_active(reactor)) return;
      slot = ssh_channel_slot(reactor, token);
      if (!slot) return;
      // The remote process has ended and can read no more input, so our direction is finished.
      result = ssh_channel_send_eof(reactor, slot, token);
      // A repeated exit status keeps the timer that is already running and does not extend the
      // grace period.
      if (result != 0 || slot->close_timer) break;
      ReactorTimerContext* context = nullptr;
      // The token is stored in the context after the timer is made. That is in time because the
      // handler runs on this same queue and cannot start before this function returns.
      slot->close_timer = ssh_reactor_make_timer(reactor, kCloseAfterExitNs, on_close_timer, &context);
      if (!slot->close_timer)
        result = SSH_ERROR_ALLOC;
      else
        context->index = token;
      break;
    }
    default:
      result = SSH_ERROR_PROTO;
  }
  fail_read(reactor, result);
}
