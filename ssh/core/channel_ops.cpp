// The outgoing operation ring of a reactor and its write pump: every
// connection-protocol packet the client sends goes through it in order.
// Also the channel close and EOF steps, which decide what is queued.
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/channel.h"
#include "ssh/core/channel_owners.h"
#include "ssh/core/handshake.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/relay_stream.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"
#include "ssh/transport/wire.h"

namespace {

// Capacity of the first allocation of the ring. Later growth doubles it, so a ring of 8 that needs
// 9 entries becomes 16.
constexpr uint64_t kFirstOps = 8;
// Size of the largest header send_front builds, the exec one: 1 byte message number, 4 channel id,
// 4 name length, 4 for "exec", 1 want-reply flag and 4 command length make 18. A data or window
// header takes 9 and an EOF or close takes 5. Widening a header means raising this too.
constexpr size_t kExecHeader = 18;

const char* yes_no(bool value) { return value ? "true" : "false"; }
unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Relies on the numeric order of the CHANNEL_OP values: from CHANNEL_OP_OPEN upward the payload is
// heap memory that the ring frees on pop or drop. A new type has to be numbered on the matching
// side.
bool owns_payload(uint32_t type) { return type >= CHANNEL_OP_OPEN; }

// Does not check for an empty ring, so callers need ops_count above zero. The pointer goes stale
// when a push grows the ring, and a pop clears the entry it points to.
ChannelOp* front(SSHReactor* reactor) { return &reactor->ops[reactor->ops_head]; }

// The bytes a channel still has to send.
ByteBuffer* outgoing_of(ChannelSlot* slot) {
  // Null means a channel outside session mode that has no stream; callers treat it as nothing to
  // send or as a protocol error.
  if (slot->data_mode == CHANNEL_MODE_SESSION) return &slot->outgoing;
  return slot->stream ? &slot->stream->to_channel : nullptr;
}

size_t outgoing_size(ChannelSlot* slot) {
  ByteBuffer* buffer = outgoing_of(slot);
  return buffer ? ssh_channel_buffer_size(buffer) : 0;
}

// Nothing has happened on the channel yet: its first work may wait for a
// validation.
bool untouched(const ChannelSlot* slot) {
  // has_transmitted_data is also set when a data packet is stuck half-way in the transport, so a
  // channel whose first packet is partly out no longer counts as untouched.
  return !slot->closing && !slot->has_transmitted_data && slot->consumed == 0 && !slot->sent_eof &&
         !slot->received_eof && !slot->remote_closed;
}

// A reactor that is no longer active is left alone, so a step may call this after a nested step
// has already stopped the reactor.
void fail_write(SSHReactor* reactor, int code) {
  if (ssh_reactor_is_active(reactor)) ssh_reactor_fail(reactor, REACTOR_OP_WRITE, code);
}

// Turns the code of a queueing call into the answer the pump expects from a completion: true to go
// on, false to stop.
bool queued_or_failed(SSHReactor* reactor, int queued) {
  if (queued != 0) {
    fail_write(reactor, queued);
    return false;
  }
  return ssh_reactor_is_active(reactor);
}

// The log line of an operation the transport could not write.
void log_write_failure(const char* what, int result, const ChannelSlot* slot, uint64_t token) {
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR,
          "%{public}s failed with code %{public}d; has_transmitted_data=%{public}s token=%{public}llu "
          "pointer=%{public}p",
          what, result, yes_no(slot && slot->has_transmitted_data), ull(token), static_cast<const void*>(slot));
}

// Selects the operations that ask for a validation first when the connection has been idle. An EOF
// counts only as the first thing a channel does; closes, window adjustments and raw replies go out
// without one.
bool starts_work(SSHReactor* reactor, const ChannelOp* op) {
  switch (op->type) {
    case CHANNEL_OP_OPEN:
    case CHANNEL_OP_EXEC:
    case CHANNEL_OP_DATA:
      return true;
    case CHANNEL_OP_EOF: {
      ChannelSlot* slot = ssh_channel_slot(reactor, op->token);
      return slot && untouched(slot) && !slot->close_sent;
    }
    default:
      return false;
  }
}

// The owner hears that the channel's outgoing bytes are all written.
int notify_drained(SSHReactor* reactor, ChannelSlot* slot, uint64_t token) {
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE:
      bridge_conn_resume_reads(reactor, slot->owner_index, slot->owner_generation);
      return 0;
    case CHANNEL_KIND_RELAY:
      return ssh_relay_on_channel_drained(reactor, slot->owner_index, slot->owner_generation, token);
    case CHANNEL_KIND_COMMAND:
      return 0;
    default:
      return SSH_ERROR_PROTO;
  }
}

// After the last outgoing byte: the EOF that waited for it, then the owner.
bool after_drain(SSHReactor* reactor, uint64_t token) {
  // A channel that has gone is not an error here: there is no EOF to send and no owner to tell.
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return ssh_reactor_is_active(reactor);
  int result = 0;
  if (slot->eof_after_data) {
    // Cleared before the call, which queues the EOF now that the buffer is empty. With 10 bytes
    // left, ssh_channel_send_eof only sets this flag; once those 10 are written, control arrives
    // here and the EOF operation is queued.
    slot->eof_after_data = 0;
    result = ssh_channel_send_eof(reactor, slot, token);
    // Looked up again by token, so the owner is notified only if the channel still exists after
    // the EOF step.
    slot = ssh_channel_slot(reactor, token);
  }
  if (result == 0 && slot) result = notify_drained(reactor, slot, token);
  if (result != 0) {
    fail_write(reactor, result);
    return false;
  }
  return ssh_reactor_is_active(reactor);
}

bool complete_data(SSHReactor* reactor, int result) {
  ChannelOp* op = front(reactor);
  // Token and length are copied out first because popping the operation clears its entry. The
  // length is the byte count send_front framed, not the size of the whole buffer.
  uint64_t token = op->token;
  size_t n = op->length;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (result < 0) {
    log_write_failure("Channel write", result, slot, token);
    fail_write(reactor, result);
    return false;
  }
  // The channel was released while its packet was on the way, so there is no window or buffer left
  // to account for.
  if (!slot) {
    ssh_reactor_pop_op(reactor);
    return ssh_reactor_is_active(reactor);
  }
  ByteBuffer* buffer = outgoing_of(slot);
  // The framed bytes stay in the buffer until this point, so at least n must still be there and
  // the window must still cover them. Without the check the unsigned subtraction below could wrap
  // to a huge window.
  if (!buffer || ssh_channel_buffer_size(buffer) < n || n > slot->remote_window) {
    fail_write(reactor, SSH_ERROR_PROTO);
    return false;
  }
  slot->remote_window -= static_cast<uint32_t>(n);
  slot->has_transmitted_data = 1;
  // Bytes leave the buffer only once their packet is complete. With 500 bytes buffered, a window
  // of 800 and n of 200, 300 bytes and a window of 600 remain.
  ssh_channel_buffer_consume(buffer, n);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Wrote %{public}d bytes to SSH channel token=%{public}llu pointer=%{public}p",
          static_cast<int>(n), ull(token), static_cast<void*>(slot));
  // A closing channel sends nothing further: the rest of the buffer is thrown away, and
  // after_drain is skipped so that neither a waiting EOF nor the owner is triggered.
  if (slot->closing) {
    ssh_channel_buffer_consume(buffer, ssh_channel_buffer_size(buffer));
    ssh_reactor_pop_op(reactor);
    return ssh_reactor_is_active(reactor);
  }
  if (ssh_channel_buffer_size(buffer) > 0) {
    op->length = 0;  // stays at the front for the next packet
    return true;
  }
  ssh_reactor_pop_op(reactor);
  return after_drain(reactor, token);
}

bool complete_window_adjust(SSHReactor* reactor, int result) {
  ChannelOp* op = front(reactor);
  uint64_t token = op->token;
  // The amount send_front put in the packet, which may be less than what has been consumed since.
  uint32_t added = static_cast<uint32_t>(op->length);
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (result < 0) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR,
            "Channel window adjustment failed with code %{public}d token=%{public}llu pointer=%{public}p", result,
            ull(token), static_cast<void*>(slot));
    fail_write(reactor, result);
    return false;
  }
  // Popped before the threshold check, because ssh_channel_queue_op ignores a request while an
  // operation of the same type and token is in the ring, and the follow-up adjustment would be
  // lost.
  ssh_reactor_pop_op(reactor);
  if (!slot) return ssh_reactor_is_active(reactor);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
          "Adjusted SSH channel window by %{public}zu bytes token=%{public}llu pointer=%{public}p",
          static_cast<size_t>(added), ull(token), static_cast<void*>(slot));
  slot->local_window += added;
  // Subtracts what was announced instead of clearing the counter, since more may be consumed while
  // the packet waits. If 100 was framed and the counter has reached 130, 30 remain for a later
  // adjustment.
  slot->consumed -= added;
  if (!slot->closing && slot->consumed > SSH_CHANNEL_ADJUST_THRESHOLD)
    return queued_or_failed(reactor, ssh_channel_queue_op(reactor, CHANNEL_OP_WINDOW_ADJUST, token));
  return ssh_reactor_is_active(reactor);
}

bool complete_eof(SSHReactor* reactor, int result) {
  uint64_t token = front(reactor)->token;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (result < 0) {
    log_write_failure("Sending channel EOF", result, slot, token);
    fail_write(reactor, result);
    return false;
  }
  ssh_reactor_pop_op(reactor);
  if (!slot) return ssh_reactor_is_active(reactor);
  // Set when the packet is written, not when it is queued; until then a repeated EOF request is
  // absorbed by the duplicate check in ssh_channel_queue_op.
  slot->sent_eof = 1;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Sent channel EOF result=%{public}d token=%{public}llu pointer=%{public}p",
          result, ull(token), static_cast<void*>(slot));
  // Both directions have now ended, so the close follows. If the remote EOF is still to come, the
  // channel stays open for incoming data.
  if (slot->received_eof) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Remote EOF was already received; scheduling channel close token=%{public}llu pointer=%{public}p",
            ull(token), static_cast<void*>(slot));
    if (!slot->close_sent) return queued_or_failed(reactor, ssh_channel_queue_op(reactor, CHANNEL_OP_CLOSE, token));
  }
  return ssh_reactor_is_active(reactor);
}

bool complete_close(SSHReactor* reactor, int result) {
  uint64_t token = front(reactor)->token;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (result < 0) {
    log_write_failure("Closing channel", result, slot, token);
    fail_write(reactor, result);
    return false;
  }
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "channel_close: token=%{public}llu pointer=%{public}p result=%{public}d",
          ull(token), static_cast<void*>(slot), result);
  ssh_reactor_pop_op(reactor);
  if (!slot) return ssh_reactor_is_active(reactor);
  slot->close_sent = 1;
  // The slot is released only after both sides have closed. When ours goes first, the slot stays
  // in place so that the token still resolves until the remote close arrives.
  if (slot->remote_closed) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Local close completed after remote close; freeing channel token=%{public}llu pointer=%{public}p",
            ull(token), static_cast<void*>(slot));
    int released = ssh_channel_release(reactor, token);
    if (released != 0) {
      fail_write(reactor, released);
      return false;
    }
  }
  return ssh_reactor_is_active(reactor);
}

// Unlike the other completions, a negative result does not fail the reactor: only this channel is
// closed and its owner is told that the command did not start.
bool complete_exec(SSHReactor* reactor, int result) {
  uint64_t token = front(reactor)->token;
  if (result < 0)
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Starting exec request failed with code %{public}d token=%{public}llu",
            result, ull(token));
  else
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Started exec request token=%{public}llu", ull(token));
  ssh_reactor_pop_op(reactor);
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return ssh_reactor_is_active(reactor);
  int failure = 0;
  if (result < 0) {
    // Closes without an EOF, and before the owner is told, so the owner hears of the failure on a
    // channel already marked as closing.
    failure = ssh_channel_begin_close(reactor, slot, token, false);
    if (failure != 0) {
      fail_write(reactor, failure);
      return false;
    }
  }
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE:
      // A bridge owner hears only of a failure here; a command owner is told of either outcome.
      if (result < 0)
        bridge_conn_on_channel_end(reactor, slot->owner_index, slot->owner_generation, BRIDGE_EVENT_EXEC_FAILED);
      break;
    case CHANNEL_KIND_COMMAND:
      if (!slot->command)
        failure = SSH_ERROR_PROTO;
      else if (result < 0)
        ssh_command_exec_on_refused(slot->command, result);
      else
        ssh_command_exec_on_accepted(slot->command);
      break;
    default:
      failure = SSH_ERROR_PROTO;
  }
  if (failure != 0) {
    fail_write(reactor, failure);
    return false;
  }
  return ssh_reactor_is_active(reactor);
}

// Completes the front operation with the transport's result r.
bool complete_op(SSHReactor* reactor, int result) {
  ChannelOp* op = front(reactor);
  // Cleared before the dispatch because a data operation with bytes left stays at the front, and
  // the pump must build its next packet instead of flushing the old one again.
  op->in_flight = false;
  switch (op->type) {
    case CHANNEL_OP_DATA:
      return complete_data(reactor, result);
    case CHANNEL_OP_WINDOW_ADJUST:
      return complete_window_adjust(reactor, result);
    case CHANNEL_OP_EOF:
      return complete_eof(reactor, result);
    case CHANNEL_OP_CLOSE:
      return complete_close(reactor, result);
    case CHANNEL_OP_OPEN: {
      uint64_t token = op->token;
      if (result < 0) {
        ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "Sending channel open failed with code %{public}d token=%{public}llu",
                result, ull(token));
        fail_write(reactor, result);
        return false;
      }
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Sent channel open result=%{public}d token=%{public}llu", result,
              ull(token));
      ssh_reactor_pop_op(reactor);
      return ssh_reactor_is_active(reactor);
    }
    case CHANNEL_OP_EXEC:
      return complete_exec(reactor, result);
    case CHANNEL_OP_KEEPALIVE:
      if (result < 0) {
        fail_write(reactor, result);
        return false;
      }
      ssh_reactor_pop_op(reactor);
      // The pump also stops when the keepalive step returns a nonzero code.
      return ssh_reactor_on_keepalive_sent(reactor) == 0 && ssh_reactor_is_active(reactor);
    default:  // raw
      if (result < 0) {
        fail_write(reactor, result);
        return false;
      }
      ssh_reactor_pop_op(reactor);
      return ssh_reactor_is_active(reactor);
  }
}

enum class Built { kSend, kSkip, kFailed };

// Channel data and window adjustments are framed into the transport's batch
// and sent together (one send for many packets); any other packet goes out
// alone once the batch before it has gone. A batched operation completes
// when the transport holds its whole packet, as if the socket had taken it.
bool batchable(SSHReactor* reactor, const ChannelOp* op) {
  return (op->type == CHANNEL_OP_DATA || op->type == CHANNEL_OP_WINDOW_ADJUST) &&
         reactor->phase == REACTOR_PHASE_CONNECTED;
}

// Sends the batch: 0, SSH_ERROR_EAGAIN (the rest waits in the transport) or
// a code.
int flush_batch(SSHReactor* reactor) {
  if (!reactor->batch_pending) return 0;
  int result = ssh_transport_flush(reactor->transport);
  // Any final result, success or error, ends the batch. Only SSH_ERROR_EAGAIN leaves packets to
  // flush on a later call.
  if (result != SSH_ERROR_EAGAIN) reactor->batch_pending = false;
  return result;
}

// flush_batch, with SSH_ERROR_EAGAIN waiting for the socket and any other
// code failing the reactor; true when the batch is out.
bool batch_flushed(SSHReactor* reactor) {
  int result = flush_batch(reactor);
  if (result == SSH_ERROR_EAGAIN) {
    ssh_reactor_want_write(reactor, true);
    return false;
  }
  if (result != 0) {
    fail_write(reactor, result);
    return false;
  }
  return ssh_reactor_is_active(reactor);
}

// Builds the packet of the front operation (header plus optional second
// part) and sends it, or queues it into the batch when `batch`; kSkip when
// the operation was dropped unsent.
Built send_front(SSHReactor* reactor, int* result, bool batch) {
  ChannelOp* op = front(reactor);
  // These carry a complete packet in their payload, so no channel is looked up and no header is
  // built.
  if (op->type == CHANNEL_OP_OPEN || op->type == CHANNEL_OP_KEEPALIVE || op->type == CHANNEL_OP_RAW) {
    *result = ssh_transport_send_packet(reactor->transport, op->payload, op->length, nullptr, 0);
    return Built::kSend;
  }
  uint64_t token = op->token;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) {  // the channel is gone; nothing to say about it
    ssh_reactor_pop_op(reactor);
    return Built::kSkip;
  }
  // The header is built on the stack and the body is passed as a separate pointer. If the
  // transport cannot finish, the pump later calls only ssh_transport_flush, without handing over
  // these bytes again.
  unsigned char header[kExecHeader];
  unsigned char* w = header;
  const unsigned char* second = nullptr;
  size_t second_length = 0;
  switch (op->type) {
    case CHANNEL_OP_DATA: {
      // Data may not follow our EOF or close. A packet limit of zero would cap n at zero, and the
      // operation would stay at the front without making progress.
      if (slot->sent_eof || slot->close_sent || slot->remote_max_packet == 0) {
        fail_write(reactor, SSH_ERROR_PROTO);
        return Built::kFailed;
      }
      ByteBuffer* buffer = outgoing_of(slot);
      size_t n = buffer ? ssh_channel_buffer_size(buffer) : 0;
      // An operation queued for an empty buffer still counts as drained, so a waiting EOF and the
      // owner get their turn.
      if (n == 0) {
        ssh_reactor_pop_op(reactor);
        if (!after_drain(reactor, token)) return Built::kFailed;
        return Built::kSkip;
      }
      // The operation is dropped rather than left at the front, where it would hold up other
      // channels. waiting_for_window records that data must be queued again once the peer opens
      // the window.
      if (slot->remote_window == 0) {
        slot->waiting_for_window = 1;
        ssh_reactor_pop_op(reactor);
        return Built::kSkip;
      }
      // The smallest limit wins. With 50000 bytes buffered, a window of 20000 and a packet limit
      // of 32768, n becomes 20000, then SSH_CHANNEL_DATA_CHUNK if that is lower. The rest goes in
      // later packets.
      if (n > slot->remote_window) n = slot->remote_window;
      if (n > slot->remote_max_packet) n = slot->remote_max_packet;
      if (n > SSH_CHANNEL_DATA_CHUNK) n = SSH_CHANNEL_DATA_CHUNK;
      // complete_data charges this length to the window and removes it from the buffer.
      op->length = n;
      *w++ = 94;
      ssh_buf_put_u32(&w, slot->remote_id);
      ssh_buf_put_u32(&w, static_cast<uint32_t>(n));
      second = buffer->data + buffer->start;
      second_length = n;
      break;
    }
    case CHANNEL_OP_WINDOW_ADJUST: {
      uint64_t add = slot->consumed > UINT32_MAX ? UINT32_MAX : slot->consumed;
      // The window is a 32-bit count that must not pass 4294967295: with a local window of
      // 4294967000, at most 295 can be added. An adjustment of zero is treated as a protocol
      // error.
      if (add == 0 || add > UINT32_MAX - slot->local_window) {
        fail_write(reactor, SSH_ERROR_PROTO);
        return Built::kFailed;
      }
      op->length = add;
      *w++ = 93;
      ssh_buf_put_u32(&w, slot->remote_id);
      ssh_buf_put_u32(&w, static_cast<uint32_t>(add));
      break;
    }
    case CHANNEL_OP_EOF:
    case CHANNEL_OP_CLOSE:
      *w++ = op->type == CHANNEL_OP_EOF ? 96 : 97;
      ssh_buf_put_u32(&w, slot->remote_id);
      break;
    default:  // exec
      *w++ = 98;
      ssh_buf_put_u32(&w, slot->remote_id);
      // A name is sent as its length and then its bytes. The byte after it is the want-reply flag;
      // 0 asks the server for no answer, which is why complete_exec treats a written request as a
      // started one.
      ssh_buf_put_u32(&w, 4);
      std::memcpy(w, "exec", 4);
      w += 4;
      *w++ = 0;
      ssh_buf_put_u32(&w, static_cast<uint32_t>(op->length));
      second = op->payload;
      second_length = op->length;
      break;
  }
  if (batch) {
    *result =
        ssh_transport_queue_packet(reactor->transport, header, static_cast<size_t>(w - header), second, second_length);
    // Set only when the transport took the packet; any other result is left for the pump to
    // handle.
    if (*result == 0) reactor->batch_pending = true;
  } else {
    *result =
        ssh_transport_send_packet(reactor->transport, header, static_cast<size_t>(w - header), second, second_length);
  }
  return Built::kSend;
}

// Drops the operations of a token that are not in flight and whose types
// `drop` selects; the rest keep their order.
void drop_ops(SSHReactor* reactor, uint64_t token, bool (*drop)(uint32_t type)) {
  // Compacts the ring in place. The write index never passes the read index, so no entry is
  // overwritten before it is read. From A1 B A2 C, dropping both A entries leaves B C.
  uint64_t kept = 0;
  uint64_t count = reactor->ops_count;
  for (uint64_t i = 0; i < count; ++i) {
    ChannelOp op = *ssh_reactor_op_at(reactor, i);
    if (op.token == token && !op.in_flight && drop(op.type)) {
      if (owns_payload(op.type)) std::free(op.payload);
      continue;
    }
    *ssh_reactor_op_at(reactor, kept++) = op;
  }
  // The tail still holds old copies of entries that were moved or dropped. Clearing them leaves
  // one pointer to each kept payload and none to a freed one.
  for (uint64_t i = kept; i < count; ++i) *ssh_reactor_op_at(reactor, i) = ChannelOp{};
  reactor->ops_count = kept;
  if (kept == 0) reactor->ops_head = 0;
}

// Like owns_payload, this depends on the numeric order of the types: everything up to
// CHANNEL_OP_CLOSE, and exec by name.
bool superseded_by_close(uint32_t type) { return type <= CHANNEL_OP_CLOSE || type == CHANNEL_OP_EXEC; }

}  // namespace

// ------------------------------------------------------------------ ring

int ssh_reactor_reserve_ops(SSHReactor* reactor, uint64_t more) {
  // The largest entry count whose byte size still fits in size_t. The next test subtracts instead
  // of adding, so a huge request cannot wrap around and pass.
  uint64_t limit = SIZE_MAX / sizeof(ChannelOp);
  if (more > limit - reactor->ops_count) return SSH_ERROR_ALLOC;
  uint64_t needed = reactor->ops_count + more;
  if (needed <= reactor->ops_capacity) return 0;
  // Doubles until the request fits, stopping at the limit: from 8, a need of 17 gives 32. The old
  // ring is untouched if the allocation then fails.
  uint64_t capacity = reactor->ops_capacity ? reactor->ops_capacity : kFirstOps;
  while (capacity < needed) capacity = capacity > limit / 2 ? limit : capacity * 2;
  auto* ops = static_cast<ChannelOp*>(std::calloc(capacity, sizeof(ChannelOp)));
  if (!ops) return SSH_ERROR_ALLOC;
  // Copied in queue order, which unrolls the wrap: with a capacity of 8 and the head at 6, slots
  // 6, 7, 0 to 5 become 0 to 7, and the head restarts at 0. Pointers into the old array are
  // invalid afterwards.
  for (uint64_t i = 0; i < reactor->ops_count; ++i) ops[i] = *ssh_reactor_op_at(reactor, i);
  std::free(reactor->ops);
  reactor->ops = ops;
  reactor->ops_capacity = capacity;
  reactor->ops_head = 0;
  return 0;
}

// Takes a position in queue order, 0 being the front. The capacity must be nonzero for the
// remainder, and the position is not checked against ops_count.
ChannelOp* ssh_reactor_op_at(SSHReactor* reactor, uint64_t i) {
  return &reactor->ops[(reactor->ops_head + i) % reactor->ops_capacity];
}

// On success the ring takes over the payload; on failure it still belongs to the caller, who must
// free it.
int ssh_reactor_push_op(SSHReactor* reactor, bool at_front, ChannelOp op) {
  if (!reactor) return SSH_ERROR_INVAL;
  if (ssh_reactor_reserve_ops(reactor, 1) != 0) return SSH_ERROR_ALLOC;
  op.in_flight = false;
  if (at_front) {
    // Steps the head back by one with wrap: from 0 in a ring of 8 it goes to 7.
    reactor->ops_head = (reactor->ops_head == 0 ? reactor->ops_capacity : reactor->ops_head) - 1;
    reactor->ops[reactor->ops_head] = op;
  } else {
    reactor->ops[(reactor->ops_head + reactor->ops_count) % reactor->ops_capacity] = op;
  }
  ++reactor->ops_count;
  return 0;
}

// The operations ahead of position i shift back one place and keep their order: A B C D with i of
// 2 becomes C A B D.
void ssh_reactor_move_op_to_front(SSHReactor* reactor, uint64_t i) {
  ChannelOp moved = *ssh_reactor_op_at(reactor, i);
  for (uint64_t j = i; j > 0; --j) *ssh_reactor_op_at(reactor, j) = *ssh_reactor_op_at(reactor, j - 1);
  *ssh_reactor_op_at(reactor, 0) = moved;
}

void ssh_reactor_pop_op(SSHReactor* reactor) {
  if (reactor->ops_count == 0) return;
  ChannelOp* op = front(reactor);
  if (owns_payload(op->type)) std::free(op->payload);
  *op = ChannelOp{};
  --reactor->ops_count;
  reactor->ops_head = reactor->ops_count == 0 ? 0 : (reactor->ops_head + 1) % reactor->ops_capacity;
}

// Keeps at most one operation per type and token among those queued here, counting one in flight.
// Data needs no second entry, because packets are framed from whatever the buffer holds at that
// moment.
int ssh_channel_queue_op(SSHReactor* reactor, uint32_t type, uint64_t token) {
  if (ssh_reactor_has_op(reactor, type, token)) return 0;
  ChannelOp op{};
  op.type = type;
  op.token = token;
  return ssh_reactor_push_op(reactor, false, op);
}

bool ssh_reactor_has_op(SSHReactor* reactor, uint32_t type, uint64_t token) {
  for (uint64_t i = 0; i < reactor->ops_count; ++i) {
    const ChannelOp* op = ssh_reactor_op_at(reactor, i);
    if (op->type == type && op->token == token) return true;
  }
  return false;
}

// While a keepalive is unanswered, new work waits. The result is the position of the first
// operation that may go now, or ops_count when all must wait.
uint64_t ssh_reactor_held_op_count(SSHReactor* reactor) {
  for (uint64_t i = 0; i < reactor->ops_count; ++i) {
    const ChannelOp* op = ssh_reactor_op_at(reactor, i);
    // A packet that is partly written has to be finished before anything else.
    if (op->in_flight) return i;
    switch (op->type) {
      case CHANNEL_OP_OPEN:
      case CHANNEL_OP_EXEC:
      case CHANNEL_OP_KEEPALIVE:
        continue;
      case CHANNEL_OP_RAW:
        return i;
      case CHANNEL_OP_DATA:
      case CHANNEL_OP_EOF: {
        ChannelSlot* slot = ssh_channel_slot(reactor, op->token);
        if (slot && untouched(slot) && !slot->close_sent) continue;
        [[fallthrough]];
      }
      default: {
        // Other work may overtake the held operations, but not an earlier one of its own channel.
        // For exec 5, close 5, window adjust 7, the close waits behind its exec and the result is
        // 2.
        if (i == 0) return 0;
        bool behind_own = false;
        for (uint64_t j = 0; j < i && !behind_own; ++j) {
          const ChannelOp* earlier = ssh_reactor_op_at(reactor, j);
          behind_own =
              earlier->type != CHANNEL_OP_KEEPALIVE && earlier->type != CHANNEL_OP_RAW && earlier->token == op->token;
        }
        if (!behind_own) return i;
      }
    }
  }
  return reactor->ops_count;
}

bool ssh_reactor_ops_waiting(SSHReactor* reactor) {
  // Batched operations are popped as soon as the transport holds them, so an empty ring can still
  // have bytes to send.
  if (reactor->batch_pending) return true;
  if (reactor->ops_count == 0) return false;
  return !reactor->keepalive_outstanding || ssh_reactor_held_op_count(reactor) < reactor->ops_count;
}

bool ssh_reactor_front_op_in_flight(SSHReactor* reactor) { return reactor->ops_count > 0 && front(reactor)->in_flight; }

// Popping one by one frees the payloads. With the capacity back at zero, a later push would
// allocate a new ring.
void ssh_reactor_free_ops(SSHReactor* reactor) {
  while (reactor->ops_count > 0) ssh_reactor_pop_op(reactor);
  std::free(reactor->ops);
  reactor->ops = nullptr;
  reactor->ops_head = reactor->ops_count = reactor->ops_capacity = 0;
}

// ------------------------------------------------------------------ pump

bool ssh_reactor_write_pump(SSHReactor* reactor) {
  // Returns true when everything allowed to go has been sent. False means waiting for the socket
  // or for new keys, or a reactor that has stopped.
  if (!ssh_reactor_is_active(reactor)) return false;
  while (reactor->ops_count > 0) {
    ChannelOp* op = front(reactor);
    if (reactor->keepalive_outstanding) {
      uint64_t held = ssh_reactor_held_op_count(reactor);
      if (held == reactor->ops_count) break;
      // A nonzero position means the front is not in flight, so moving another operation ahead of
      // it cannot split a packet.
      if (held > 0) ssh_reactor_move_op_to_front(reactor, held);
    } else if (!op->in_flight && starts_work(reactor, op)) {
      uint64_t now = ssh_reactor_now();
      // The first comparison guards the unsigned subtraction: a last_activity later than now would
      // otherwise look like an enormous idle time.
      if (now >= reactor->last_activity && now - reactor->last_activity > SSH_VALIDATION_IDLE_NS) {
        int queued = ssh_reactor_queue_keepalive(reactor);
        if (queued != 0) {
          fail_write(reactor, queued);
          return false;
        }
        ssh_log(SSH_LOG_VALIDATION, SSH_LOG_NOTICE,
                "Queued automatic SSH validation for outgoing channel activity after inactivity");
        // Starts over so that the keepalive is sent first. The operation that caused it is then
        // judged by the held rules if the answer is outstanding.
        if (front(reactor)->type == CHANNEL_OP_KEEPALIVE) continue;
      }
    }
    // Read again because queueing the keepalive may have moved the ring or changed its front.
    op = front(reactor);
    int result = 0;
    if (op->in_flight) {
      // The packet is already in the transport; building it again would send it twice.
      result = ssh_transport_flush(reactor->transport);
    } else {
      // Keys due for a re-exchange carry no further packet: the operation
      // waits for the new keys.
      if (ssh_handshake_rekey_if_due(reactor, REACTOR_OP_WRITE)) return false;
      bool batch = batchable(reactor, op);
      // A packet that goes alone waits until the batch ahead of it is out, which keeps the order
      // on the wire. A batchable one forces a flush only when the transport has no room.
      if ((!batch || !ssh_transport_can_queue(reactor->transport)) && !batch_flushed(reactor)) return false;
      Built built = send_front(reactor, &result, batch);
      if (built == Built::kFailed) return false;
      if (built == Built::kSkip) continue;
      op = front(reactor);
    }
    if (result == SSH_ERROR_EAGAIN) {
      // This mark makes the next run flush instead of build, and keeps drop_ops from removing the
      // operation while part of it may be on the wire.
      op->in_flight = true;
      if (op->type == CHANNEL_OP_DATA) {
        ChannelSlot* slot = ssh_channel_slot(reactor, op->token);
        if (slot) slot->has_transmitted_data = 1;
      }
      ssh_reactor_want_write(reactor, true);
      return false;
    }
    if (!complete_op(reactor, result) || !ssh_reactor_is_active(reactor)) return false;
  }
  // Reached with an empty ring or only held operations left; packets still in the batch go out
  // now.
  return batch_flushed(reactor);
}

bool ssh_reactor_output_half_written(SSHReactor* reactor) {
  return reactor->batch_pending || ssh_reactor_front_op_in_flight(reactor);
}

bool ssh_reactor_flush_inflight_op(SSHReactor* reactor) {
  // Finishes what has been started without building another packet. The batch comes first because
  // its packets were framed before the front operation.
  if (!batch_flushed(reactor)) return false;
  if (!ssh_reactor_front_op_in_flight(reactor)) return ssh_reactor_is_active(reactor);
  int result = ssh_transport_flush(reactor->transport);
  if (result == SSH_ERROR_EAGAIN) {
    ssh_reactor_want_write(reactor, true);
    return false;
  }
  return complete_op(reactor, result) && ssh_reactor_is_active(reactor) && !ssh_reactor_front_op_in_flight(reactor);
}

// ------------------------------------------------------- channel closing

int ssh_channel_send_eof(SSHReactor* reactor, ChannelSlot* slot, uint64_t token) {
  if (!slot) return SSH_ERROR_INVAL;
  // ssh_channel_begin_close has already decided between EOF and close, so a later request adds
  // nothing.
  if (slot->closing) return 0;
  if (slot->sent_eof) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
            "Channel EOF was already sent; received_eof=%{public}s token=%{public}llu pointer=%{public}p",
            yes_no(slot->received_eof), ull(token), static_cast<void*>(slot));
    if (!slot->received_eof || slot->close_sent) return 0;
    return ssh_channel_queue_op(reactor, CHANNEL_OP_CLOSE, token);
  }
  // An EOF now would overtake bytes still in the buffer; after_drain sends it once they are
  // written.
  if (outgoing_size(slot) > 0) {
    slot->eof_after_data = 1;
    return 0;
  }
  slot->eof_after_data = 0;
  return ssh_channel_queue_op(reactor, CHANNEL_OP_EOF, token);
}

int ssh_channel_begin_close(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, bool send_eof) {
  if (!slot || !slot->in_use) return SSH_ERROR_INVAL;
  // An EOF makes sense only while neither side has closed, no close is queued and at least one
  // direction is still open. Otherwise the close is queued directly.
  bool eof = send_eof && !slot->close_sent && !slot->remote_closed &&
             !ssh_reactor_has_op(reactor, CHANNEL_OP_CLOSE, token) && !(slot->sent_eof && slot->received_eof);
  bool close_in_flight = false, eof_in_flight = false;
  size_t in_flight_bytes = 0;
  for (uint64_t i = 0; i < reactor->ops_count; ++i) {
    const ChannelOp* op = ssh_reactor_op_at(reactor, i);
    if (op->token != token || !op->in_flight) continue;
    close_in_flight |= op->type == CHANNEL_OP_CLOSE;
    eof_in_flight |= op->type == CHANNEL_OP_EOF;
    // Bytes in flight will still be finished by the transport, so they are not counted as dropped.
    // With 300 buffered and 100 in flight, 200 are unsent and the EOF is withheld.
    if (op->type == CHANNEL_OP_DATA) in_flight_bytes = op->length;
  }
  // An EOF tells the server the stream ended cleanly: never after dropping
  // bytes that were still to be sent.
  size_t unsent = outgoing_size(slot) - in_flight_bytes;
  if (eof && unsent > 0) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_NOTICE,
            "Closing channel without EOF; %{public}zu unsent bytes are dropped token=%{public}llu", unsent, ull(token));
    eof = false;
  }
  ChannelOp append{};
  append.token = token;
  // Appends either an EOF or a close, not both; after an EOF, the close is left to complete_eof or
  // a later step. The token UINT64_MAX marks that nothing needs appending because it was sent or
  // is in flight.
  if (eof) {
    if (!slot->sent_eof && !close_in_flight && !eof_in_flight)
      append.type = CHANNEL_OP_EOF;
    else
      append.token = UINT64_MAX;
  } else {
    if (!close_in_flight && !slot->close_sent)
      append.type = CHANNEL_OP_CLOSE;
    else
      append.token = UINT64_MAX;
  }
  bool appending = append.token != UINT64_MAX;
  // Space is reserved before any state changes, so running out of memory leaves the channel as it
  // was, and the push at the end has its room.
  if (appending && ssh_reactor_reserve_ops(reactor, 1) != 0) return SSH_ERROR_ALLOC;
  slot->closing = 1;
  slot->waiting_for_window = 0;
  slot->eof_after_data = 0;
  if (slot->kind == CHANNEL_KIND_RELAY)
    ssh_relay_on_channel_closing(reactor, slot->owner_index, slot->owner_generation, token);
  ssh_log(
      SSH_LOG_CHANNEL, SSH_LOG_DEBUG,
      "Beginning channel close; send_eof=%{public}s action=%{public}s sent_eof=%{public}s "
      "received_eof=%{public}s close_sent=%{public}s remote_closed=%{public}s token=%{public}llu pointer=%{public}p",
      yes_no(send_eof), eof ? "eof" : "close", yes_no(slot->sent_eof), yes_no(slot->received_eof),
      yes_no(slot->close_sent), yes_no(slot->remote_closed), ull(token), static_cast<void*>(slot));
  drop_ops(reactor, token, superseded_by_close);
  if (appending) ssh_reactor_push_op(reactor, false, append);
  return 0;
}

void ssh_channel_close(SSHReactor* reactor, uint64_t token, bool send_eof) {
  ssh_reactor_assert_queue(reactor);
  if (!ssh_reactor_is_active(reactor)) return;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  if (!slot) return;
  int result = ssh_channel_begin_close(reactor, slot, token, send_eof);
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return;
  }
  // Beginning the close only queues operations, so the write source is brought up to date for them
  // to be sent.
  ssh_reactor_update_write_source(reactor);
}

// --------------------------------------------------------------- replies

int ssh_reactor_queue_raw_packet(SSHReactor* reactor, const unsigned char* bytes, size_t length) {
  // Copies the bytes, so the caller keeps its own buffer. A failure here is reported under
  // REACTOR_OP_READ, unlike those of the pump.
  int result = 0;
  unsigned char* copy = nullptr;
  if (!bytes || length == 0) {
    result = SSH_ERROR_INVAL;
  } else if (!(copy = static_cast<unsigned char*>(std::malloc(length)))) {
    result = SSH_ERROR_ALLOC;
  } else {
    std::memcpy(copy, bytes, length);
    ChannelOp op{};
    op.type = CHANNEL_OP_RAW;
    op.payload = copy;
    op.length = length;
    result = ssh_reactor_push_op(reactor, false, op);
    if (result != 0) std::free(copy);
  }
  if (result != 0 && ssh_reactor_is_active(reactor)) ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
  return result;
}

bool ssh_channel_reply_failure(SSHReactor* reactor, uint32_t token) {
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  // With no channel there is nobody to answer, and the caller can carry on as after a queued
  // reply.
  if (!slot) return true;
  // Message number 100, channel failure, followed by the 4-byte id the peer uses for the channel.
  unsigned char reply[5] = {100};
  ssh_buf_store_u32(reply + 1, slot->remote_id);
  return ssh_reactor_queue_raw_packet(reactor, reply, sizeof reply) == 0;
}
