// Bridge connections: starting the helper on an exec channel, the READY and
// keep-alive timers, standard-error capture, decoding and dispatching the
// helper's frames, sending frames, the deferred window acknowledgement and
// the failure fan-out. The streams themselves are bridge_stream.cpp's.
#include "ssh/bridge/bridge_conn.h"

#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_conn_internal.h"
#include "ssh/bridge/bridge_text.h"
#include "ssh/core/channel.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/wire.h"

namespace {

// Runs bridge connections as entries of the reactor's slot table, each named by an index and a
// generation. bridge_conn_start takes an entry and requests a channel, on_channel_open executes
// the command on it, and bridge_conn_on_input feeds the output through dispatch_frames to the
// streams or to on_frame. Failures and closes meet in bridge_conn_fail, which ends the streams,
// releases the entry and calls on_event. Sending, delivering or failing may therefore clear the
// entry or run callbacks, so code that goes on afterwards looks the connection up again by index
// and generation.
constexpr uint64_t kFirstConnections = 2;
constexpr uint64_t kNsPerMs = 1000000ull;
constexpr uint64_t kPingIntervalNs = 15ull * NSEC_PER_SEC;
// The timer may fire up to this much late, so a PING falls due roughly 15 to 17 seconds after the
// previous one.
constexpr uint64_t kPingLeewayNs = 2ull * NSEC_PER_SEC;
// Standard error is not cut at this size: the chunk that would pass 4 MiB ends the connection with
// kBufferError.
constexpr size_t kErrorLimit = 4194304;
constexpr size_t kFirstErrorCapacity = 4096;
// A longer OPEN_OK payload counts as an invalid frame and ends the whole connection, not just the
// stream.
constexpr uint64_t kOpenOkLimit = 4096;

constexpr char kBufferOutput[] = "Failed to buffer ivrel-socket-bridge output";
constexpr char kBufferError[] = "Failed to buffer ivrel-socket-bridge stderr";
constexpr char kInvalidFrame[] = "Invalid socket channel frame.";
constexpr char kOutputLimit[] = "ivrel-socket-bridge output exceeded its buffer limit";
constexpr char kEncode[] = "Failed to encode ivrel-socket-bridge frame";
constexpr char kKeepAlive[] = "Failed to start the ivrel-socket-bridge keep-alive";

unsigned long long ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// dispatch_frames handles OK and NEED_MORE itself, so the default covers whatever failure has no
// text of its own here.
const char* decode_text(BridgeFrameDecodeResult result) {
  switch (result) {
    case BRIDGE_FRAME_DECODE_BAD_MAGIC:
      return "ivrel-socket-bridge sent invalid frame magic";
    case BRIDGE_FRAME_DECODE_BAD_VERSION:
      return "ivrel-socket-bridge sent an unsupported protocol version";
    case BRIDGE_FRAME_DECODE_BAD_TYPE:
      return "ivrel-socket-bridge sent an unknown frame type";
    case BRIDGE_FRAME_DECODE_OVERSIZED:
      return "ivrel-socket-bridge sent an oversized frame";
    case BRIDGE_FRAME_DECODE_NO_OUTPUT:
      return kBufferOutput;
    default:
      return "ivrel-socket-bridge protocol error";
  }
}

// Zero is refused, and the upper bound caps the value before on_channel_open multiplies the READY
// timeout by a million to get nanoseconds.
bool valid_timeout(uint64_t ms) { return ms > 0 && ms <= SSH_MAX_TIMEOUT_MS; }

// The command and input copies, needed only until the exec request is
// queued; the input (a sudo password line, say) is wiped.
void free_exec_copies(BridgeConnection* connection) {
  std::free(connection->command);
  connection->command = nullptr;
  connection->command_length = 0;
  // The length goes along with the pointer and is cleared only afterwards, since the wipe needs
  // it. A second call, from free_buffers, then finds null and 0.
  ssh_secret_free(connection->input, connection->input_length);
  connection->input = nullptr;
  connection->input_length = 0;
}

// Frees what the entry holds besides its streams.
void free_buffers(BridgeConnection* connection) {
  // Runs in bridge_conn_fail and again in bridge_conn_release, so pointers and lengths are reset
  // here to make the second pass harmless.
  bridge_frame_buffer_free(&connection->frames);
  std::free(connection->error_text);
  connection->error_text = nullptr;
  connection->error_length = connection->error_capacity = 0;
  free_exec_copies(connection);
}

// The connection whose timer this is, or none when the timer is stale.
BridgeConnection* timer_owner(void* data, dispatch_source_t BridgeConnection::*field) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  BridgeConnection* connection = bridge_conn_get(context->reactor, context->index, context->index_generation);
  // A live connection is not enough: the field must still hold this very source. A handler that
  // was already queued when its timer was cancelled or replaced ends here.
  if (!connection || static_cast<void*>(connection->*field) != context->source) return nullptr;
  return connection;
}

dispatch_source_t make_timer(SSHReactor* reactor, const BridgeConnection* connection, uint64_t delay_ns,
                             dispatch_function_t handler) {
  ReactorTimerContext* context = nullptr;
  dispatch_source_t timer = ssh_reactor_make_timer(reactor, delay_ns, handler, &context);
  if (!timer) return nullptr;
  // The handler gets an index and a generation instead of a pointer, because the entry may be
  // recycled or the table may move before the timer fires.
  context->index = connection->index;
  context->index_generation = connection->generation;
  return timer;
}

void on_start_timeout(void* data) {
  BridgeConnection* connection = timer_owner(data, &BridgeConnection::start_timer);
  if (!connection) return;
  SSHReactor* reactor = static_cast<ReactorTimerContext*>(data)->reactor;
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge did not send READY in time channel=%{public}llu",
          ull(connection->channel));
  // Read out first, because bridge_conn_fail may clear the entry, and with it the token needed to
  // close the channel.
  uint64_t channel = connection->channel;
  bridge_conn_fail(reactor, connection, BRIDGE_EVENT_READY_TIMED_OUT, 0, nullptr, 0);
  bridge_conn_close_channel(reactor, channel, false);
}

void on_ping_timer(void* data) {
  BridgeConnection* connection = timer_owner(data, &BridgeConnection::ping_timer);
  if (!connection) return;
  SSHReactor* reactor = static_cast<ReactorTimerContext*>(data)->reactor;
  // Frames already waiting keep the helper busy once they arrive; a PING
  // behind them would only take room that control frames need.
  if (bridge_conn_pending_output(reactor, connection) > 0) return;
  // Id 0 and no payload, since a PING concerns the connection and not a stream. The send may end
  // the connection, so nothing touches it afterwards.
  bridge_conn_send(reactor, connection->index, connection->generation, BRIDGE_FRAME_PING, 0, nullptr, 0);
}

void fail_and_close(SSHReactor* reactor, BridgeConnection* connection, uint32_t event, const char* message,
                    size_t length) {
  // The token must outlive the entry, which bridge_conn_fail may release. The order also means
  // that on_event has run before the channel is closed; callers must not use the connection after
  // this returns.
  uint64_t channel = connection->channel;
  bridge_conn_fail(reactor, connection, event, 0, message, length);
  bridge_conn_close_channel(reactor, channel, false);
}

void on_channel_open(SSHReactor* reactor, ChannelOpenRecord record, uint64_t token, int32_t result, uint32_t reason) {
  BridgeConnection* connection = bridge_conn_get(reactor, record.index, record.generation);
  if (!connection) {
    // The connection ended while its channel was still opening. Nobody else would use the channel
    // that has now opened, so it is closed here.
    if (result == CHANNEL_OPENED) ssh_channel_close(reactor, token, false);
    return;
  }
  switch (result) {
    case CHANNEL_OPENED:
      break;
    case CHANNEL_OPEN_REJECTED:
      // The one failure that passes a code on: the reason for the rejection reaches on_event as
      // its code argument.
      bridge_conn_fail(reactor, connection, BRIDGE_EVENT_REJECTED, reason, nullptr, 0);
      return;
    case CHANNEL_OPEN_TIMED_OUT:
      bridge_conn_fail(reactor, connection, BRIDGE_EVENT_OPEN_TIMED_OUT, 0, nullptr, 0);
      return;
    default:
      bridge_conn_fail(reactor, connection, BRIDGE_EVENT_SESSION_LOST, 0, nullptr, 0);
      return;
  }
  connection->channel = token;
  // The READY deadline starts once the channel is open; the opening had its own timeout. A
  // ready_timeout_ms of 10000 becomes 10,000,000,000 ns.
  connection->start_timer = make_timer(reactor, connection, connection->ready_timeout_ms * kNsPerMs, on_start_timeout);
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  // The timer is checked first, so the helper is not started without a deadline. The slot must
  // still be unowned, and any condition that fails ends in EXEC_FAILED below.
  if (connection->start_timer && ssh_reactor_is_active(reactor) && slot && slot->kind == CHANNEL_KIND_NONE &&
      ssh_channel_exec(reactor, token, connection->command, connection->command_length, connection->input,
                       connection->input_length, false) == 0) {
    // Looked up again rather than reused from before the exec call. Setting the kind and owner
    // makes the channel this connection's: channel_takes_data refuses frames without them, and
    // bridge_conn_close_channel picks its way of closing by the kind.
    slot = ssh_channel_slot(reactor, token);
    slot->kind = CHANNEL_KIND_BRIDGE;
    slot->owner_index = connection->index;
    slot->owner_generation = connection->generation;
    free_exec_copies(connection);
    ssh_reactor_update_write_source(reactor);
    return;
  }
  // The slot was not marked as a bridge on this path, so an unowned channel is closed through the
  // CHANNEL_KIND_NONE branch of bridge_conn_close_channel.
  fail_and_close(reactor, connection, BRIDGE_EVENT_EXEC_FAILED, nullptr, 0);
}

void append_error_text(SSHReactor* reactor, BridgeConnection* connection, const unsigned char* bytes, size_t length) {
  if (length == 0) return;
  // Checking the length against the limit first keeps the subtraction from wrapping, and comparing
  // with the difference avoids a sum that could overflow.
  if (!bytes || length > kErrorLimit || connection->error_length > kErrorLimit - length) {
    bridge_conn_fail_protocol(reactor, connection, kBufferError);
    return;
  }
  // One byte more for the terminator, which error_length does not count. With 4090 bytes held and
  // 10 arriving, 4101 are needed, so a capacity of 4096 doubles to 8192.
  size_t needed = connection->error_length + length + 1;
  if (needed > connection->error_capacity) {
    size_t capacity = connection->error_capacity ? connection->error_capacity : kFirstErrorCapacity;
    while (capacity < needed) capacity *= 2;
    // The result goes into a variable of its own: when realloc fails, the old block still belongs
    // to the connection and is freed when that fails.
    auto* grown = static_cast<char*>(std::realloc(connection->error_text, capacity));
    if (!grown) {
      bridge_conn_fail_protocol(reactor, connection, kBufferError);
      return;
    }
    connection->error_text = grown;
    connection->error_capacity = capacity;
  }
  std::memcpy(connection->error_text + connection->error_length, bytes, length);
  connection->error_length += length;
  connection->error_text[connection->error_length] = '\0';
}

// READY: the first and only one, id 0, no payload.
bool on_ready(SSHReactor* reactor, BridgeConnection* connection, const BridgeFrame& frame) {
  // False makes dispatch_frames end the connection for an invalid frame. A second READY is refused
  // too, as it would start another keep-alive timer.
  if (connection->ready || frame.id != 0 || frame.payload_length != 0) return false;
  ssh_reactor_cancel_source(&connection->start_timer);
  connection->ready = true;
  connection->ping_timer = make_timer(reactor, connection, kPingIntervalNs, on_ping_timer);
  if (!connection->ping_timer) {
    bridge_conn_fail_protocol(reactor, connection, kKeepAlive);
    // The frame itself was valid and the failure has been reported, so true is returned;
    // dispatch_frames notices that the connection is gone.
    return true;
  }
  // make_timer takes just a first delay; this sets the timer again so that it repeats at the
  // interval, with the leeway.
  dispatch_source_set_timer(connection->ping_timer, dispatch_time(DISPATCH_TIME_NOW, kPingIntervalNs), kPingIntervalNs,
                            kPingLeewayNs);
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "ivrel-socket-bridge is ready channel=%{public}llu",
          ull(connection->channel));
  // Called with ready set and the keep-alive running, so the callback finds a usable connection.
  // It may also close it, hence no use of the connection after this line.
  connection->on_event(connection->user_data, connection->index, connection->generation, BRIDGE_EVENT_READY, 0, nullptr,
                       0);
  return true;
}

// Tells the helper to drop a stream that this side no longer knows. The result is that of the send
// and becomes the verdict on the frame.
bool answer_close(SSHReactor* reactor, const BridgeConnection* connection, uint32_t id) {
  return bridge_conn_send(reactor, connection->index, connection->generation, BRIDGE_FRAME_CLOSE, id, nullptr, 0);
}

// A frame of a stream-mode connection; false when it breaks the rules.
bool dispatch_stream_frame(SSHReactor* reactor, BridgeConnection* connection, const BridgeFrame& frame) {
  // The header counts as well, because it took up channel window just like the payload;
  // bridge_stream_deliver gets this size for its accounting.
  uint64_t frame_size = BRIDGE_FRAME_HEADER_SIZE + frame.payload_length;
  BridgeHandle handle{connection->index, connection->generation};
  switch (frame.type) {
    case BRIDGE_FRAME_READY:
      return on_ready(reactor, connection, frame);
    case BRIDGE_FRAME_OPEN:
    case BRIDGE_FRAME_PONG:
      return true;
    case BRIDGE_FRAME_OPEN_OK: {
      if (frame.payload_length > kOpenOkLimit) return false;
      BridgeStreamSlot* stream = bridge_stream_find(connection, frame.id);
      // The stream may have been given up here while the helper was still opening it. The CLOSE
      // keeps the helper from holding its side open.
      if (!stream) return answer_close(reactor, connection, frame.id);
      if (stream->opener)
        bridge_stream_open_done(reactor, handle, stream->slot, BRIDGE_STREAM_OPENED, frame.payload,
                                frame.payload_length, false);
      return true;
    }
    case BRIDGE_FRAME_OPEN_FAILED:
    case BRIDGE_FRAME_CLOSE: {
      BridgeStreamSlot* stream = bridge_stream_find(connection, frame.id);
      // An unknown id is not answered, unlike for OPEN_OK and DATA: the helper is reporting that
      // its side has ended, so a CLOSE would tell it nothing.
      if (!stream) return true;
      // While the opener still waits, a CLOSE means the same as OPEN_FAILED, and the payload is
      // handed on as the reason.
      if (stream->opener) {
        bridge_stream_open_done(reactor, handle, stream->slot, BRIDGE_STREAM_FAILED, frame.payload,
                                frame.payload_length, false);
      } else if (frame.type == BRIDGE_FRAME_CLOSE) {
        bridge_stream_on_helper_close(reactor, connection, stream);
      } else {
        bridge_stream_remove(reactor, connection, stream);
        // Settles the window at once: bytes that no longer count as queued toward a socket after
        // the removal are given back to the channel.
        bridge_conn_ack_consumed_now(reactor, connection);
      }
      return true;
    }
    case BRIDGE_FRAME_DATA:
    case BRIDGE_FRAME_EOF: {
      BridgeStreamSlot* stream = bridge_stream_find(connection, frame.id);
      if (!stream) return answer_close(reactor, connection, frame.id);
      // Bytes after the helper's own EOF have nowhere to go.
      if (!stream->helper_open) return true;
      return bridge_stream_deliver(reactor, connection, stream, frame.payload, frame.payload_length,
                                   frame.type == BRIDGE_FRAME_EOF, frame_size);
    }
    case BRIDGE_FRAME_PING:
      // The PONG repeats the id and payload of the PING, so that the helper can match the two.
      return bridge_conn_send(reactor, connection->index, connection->generation, BRIDGE_FRAME_PONG, frame.id,
                              frame.payload, frame.payload_length);
    default:
      return false;
  }
}

// Serves connections started with an on_frame handler. READY and PING are handled here as in
// stream mode; the rest goes to the handler, whose false ends the connection as an invalid frame
// would.
bool dispatch_service_frame(SSHReactor* reactor, BridgeConnection* connection, const BridgeFrame& frame) {
  switch (frame.type) {
    case BRIDGE_FRAME_READY:
      return on_ready(reactor, connection, frame);
    case BRIDGE_FRAME_PING:
      return bridge_conn_send(reactor, connection->index, connection->generation, BRIDGE_FRAME_PONG, frame.id,
                              frame.payload, frame.payload_length);
    case BRIDGE_FRAME_PONG:
      return connection->on_frame(connection->user_data, &frame);
    default:
      // Anything but READY, PING and PONG is refused before the helper has reported READY.
      return connection->ready && connection->on_frame(connection->user_data, &frame);
  }
}

// Decodes and handles every whole frame held. Stops at the first failure,
// also one that a frame's handling caused.
void dispatch_frames(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  for (;;) {
    // Looked up on every pass, since handling the previous frame may have ended the connection or
    // moved the table.
    BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
    if (!connection) return;
    BridgeFrame frame{};
    BridgeFrameDecodeResult decoded = bridge_frame_decode(&connection->frames, &frame, nullptr);
    if (decoded == BRIDGE_FRAME_DECODE_NEED_MORE) return;
    if (decoded != BRIDGE_FRAME_DECODE_OK) {
      bridge_conn_fail_protocol(reactor, connection, decode_text(decoded));
      return;
    }
    bool valid = connection->on_frame ? dispatch_service_frame(reactor, connection, frame)
                                      : dispatch_stream_frame(reactor, connection, frame);
    // The lookup comes before the verdict: a handler may return false because it has already
    // failed the connection, and that must not be reported a second time.
    connection = bridge_conn_get(reactor, index, generation);
    if (!connection) return;
    if (!valid) {
      ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR,
              "ivrel-socket-bridge sent an invalid frame type=%{public}u id=%{public}u length=%{public}llu", frame.type,
              frame.id, ull(frame.payload_length));
      bridge_conn_fail_protocol(reactor, connection, kInvalidFrame);
      return;
    }
    // Dropped only after the handler has returned, so the frame stays in the buffer while its
    // payload is in use.
    bridge_frame_consume(&connection->frames);
  }
}

// Whether the channel still takes frames from this connection.
bool channel_takes_data(SSHReactor* reactor, const BridgeConnection* connection) {
  // The owner is compared as well as the kind, so frames cannot end up in a channel that belongs
  // to another connection. After an EOF or a close has begun, no more data may follow.
  ChannelSlot* slot = ssh_channel_slot(reactor, connection->channel);
  return slot && slot->kind == CHANNEL_KIND_BRIDGE && slot->owner_index == connection->index &&
         slot->owner_generation == connection->generation && !slot->sent_eof && !slot->closing && !slot->close_sent;
}

// The helper's standard error as the message of event 6.
void end_with_helper_text(SSHReactor* reactor, BridgeConnection* connection, bool close_channel) {
  size_t length = 0;
  // Made before bridge_conn_fail, which frees error_text. The text belongs to this function and is
  // freed once the event has been delivered.
  char* text = bridge_server_text(connection->error_text, connection->error_length, &length);
  uint64_t channel = connection->channel;
  bridge_conn_fail(reactor, connection, BRIDGE_EVENT_HELPER_ENDED, 0, text, length);
  std::free(text);
  if (close_channel) bridge_conn_close_channel(reactor, channel, false);
}

}  // namespace

// Finds an entry in any state, also one that is closing; bridge_conn_fail needs that to finish its
// work. Generation 0 is no valid handle, and a handle from an earlier use fails the comparison.
BridgeConnection* bridge_conn_entry(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  if (generation == 0 || index >= reactor->bridges.taken) return nullptr;
  BridgeConnection* connection = &reactor->bridges.entries[index];
  return connection->generation == generation ? connection : nullptr;
}

// The lookup for normal work: a connection that is closing counts as gone, so calls made from
// callbacks during the teardown do nothing.
BridgeConnection* bridge_conn_get(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  BridgeConnection* connection = bridge_conn_entry(reactor, index, generation);
  return connection && connection->state == BRIDGE_CONN_ACTIVE ? connection : nullptr;
}

void bridge_conn_release(SSHReactor* reactor, BridgeConnection* connection) {
  uint64_t index = connection->index;
  bridge_streams_free(connection);
  free_buffers(connection);
  // Advanced so that handles to the ended connection stop matching. It is computed before the
  // memset and stored again after it, or the count would start over.
  uint64_t generation = slot_generation_next(connection->generation);
  std::memset(static_cast<void*>(connection), 0, sizeof *connection);
  connection->generation = generation;
  connection->state = BRIDGE_CONN_FREE;
  slot_table_release(&reactor->bridges, index);
}

size_t bridge_conn_pending_output(SSHReactor* reactor, const BridgeConnection* connection) {
  return ssh_channel_pending_output(reactor, connection->channel);
}

// The text is copied before it reaches the callback. Callers must return without touching the
// connection, which may have been released.
void bridge_conn_fail_protocol(SSHReactor* reactor, BridgeConnection* connection, const char* text) {
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_ERROR, "ivrel-socket-bridge connection failed: %{public}s channel=%{public}llu",
          text, ull(connection->channel));
  fail_and_close(reactor, connection, BRIDGE_EVENT_PROTOCOL_ERROR, text, std::strlen(text));
}

int bridge_conn_start(SSHReactor* reactor, BridgeHandle* handle_out, const char* command, size_t command_length,
                      const unsigned char* input, size_t input_length, void* user_data,
                      BridgeConnEventCallback on_event, BridgeFrameHandler on_frame, uint64_t open_timeout_ms,
                      uint64_t ready_timeout_ms) {
  ssh_reactor_assert_queue(reactor);
  // Refused before an entry is taken. On every error return handle_out stays unwritten and this
  // function releases the entry without calling on_event, so the caller learns of the failure from
  // the result alone.
  if (input_length > BRIDGE_INPUT_LIMIT || !command || command_length == 0 || !handle_out ||
      !ssh_reactor_is_active(reactor) || !on_event || !valid_timeout(open_timeout_ms) ||
      !valid_timeout(ready_timeout_ms) || (!input && input_length > 0))
    return SSH_ERROR_INVAL;
  uint64_t index;
  if (!slot_table_take(&reactor->bridges, kFirstConnections, &index)) return SSH_ERROR_INVAL;
  BridgeConnection* connection = &reactor->bridges.entries[index];
  uint64_t generation = slot_generation_next(connection->generation);
  std::memset(static_cast<void*>(connection), 0, sizeof *connection);
  connection->generation = generation;
  connection->state = BRIDGE_CONN_ACTIVE;
  connection->index = index;
  connection->own_generation = generation;
  // Copied because the exec request follows later, from on_channel_open, when the caller's memory
  // may be gone. Neither copy is terminated; the lengths travel with them.
  connection->command = static_cast<char*>(std::malloc(command_length));
  connection->input = input_length > 0 ? static_cast<unsigned char*>(std::malloc(input_length)) : nullptr;
  if (!connection->command || (input_length > 0 && !connection->input)) {
    bridge_conn_release(reactor, connection);
    return SSH_ERROR_ALLOC;
  }
  std::memcpy(connection->command, command, command_length);
  connection->command_length = command_length;
  if (input_length > 0) std::memcpy(connection->input, input, input_length);
  connection->input_length = input_length;
  // Stream ids begin at 1, as id 0 is used by frames that concern the connection itself, such as
  // READY and PING.
  connection->next_stream_id = 1;
  connection->user_data = user_data;
  connection->on_event = on_event;
  connection->on_frame = on_frame;
  connection->ready_timeout_ms = ready_timeout_ms;
  ChannelOpenRecord record{};
  record.callback = on_channel_open;
  record.index = index;
  record.generation = generation;
  uint64_t token = 0;
  int result = ssh_channel_open_session(reactor, &token, open_timeout_ms, record);
  // Fetched again because the table may have moved during the call.
  connection = &reactor->bridges.entries[index];
  if (result != 0) {
    bridge_conn_release(reactor, connection);
    return result;
  }
  connection->channel = token;
  *handle_out = BridgeHandle{index, generation};
  ssh_log(SSH_LOG_CHANNEL, SSH_LOG_DEBUG, "Starting ivrel-socket-bridge connection=%{public}llu channel=%{public}llu",
          ull(index), ull(token));
  return 0;
}

// False means the frame was not queued, and in most of these cases also that the connection has
// been ended. Callers must look it up again before further use.
bool bridge_conn_send(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t type, uint32_t id,
                      const void* payload, size_t length) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection || !ssh_reactor_is_active(reactor) || (!payload && length > 0)) return false;
  size_t pending = bridge_conn_pending_output(reactor, connection);
  // Payload and waiting output together may reach the limit but not pass it: with 100 bytes of
  // room left, a payload of 100 goes through and one of 101 ends the connection. The first test
  // keeps the subtraction from wrapping.
  if (length > BRIDGE_SEND_LIMIT || pending > BRIDGE_SEND_LIMIT - length) {
    bridge_conn_fail_protocol(reactor, connection, kOutputLimit);
    return false;
  }
  unsigned char header[BRIDGE_FRAME_HEADER_SIZE];
  // The type field of a frame has 16 bits, so a larger value is refused rather than cut by the
  // cast.
  if (type > UINT16_MAX || !bridge_frame_header_write(static_cast<uint16_t>(type), id, length, header)) {
    bridge_conn_fail_protocol(reactor, connection, kEncode);
    return false;
  }
  // A helper that went away cannot take frames: that ends this bridge, not
  // the SSH connection with everything else it carries.
  if (!channel_takes_data(reactor, connection)) {
    fail_and_close(reactor, connection, BRIDGE_EVENT_EXEC_FAILED, nullptr, 0);
    return false;
  }
  uint64_t token = connection->channel;
  ChannelSlot* slot = ssh_channel_slot(reactor, token);
  int result = ssh_channel_buffer_append(&slot->outgoing, header, sizeof header);
  if (result == 0 && length > 0) {
    result = ssh_channel_buffer_append(&slot->outgoing, payload, length);
    // A frame goes out whole or not at all.
    if (result != 0) slot->outgoing.end -= sizeof header;
  }
  if (result == 0) result = ssh_channel_queue_data(reactor, token);
  if (result != 0) {
    // Unlike the failures above, a channel that cannot queue its data is reported as a write
    // failure of the whole reactor.
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return false;
  }
  ssh_reactor_update_write_source(reactor);
  return true;
}

bool bridge_conn_send_frame(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t type_and_id,
                            const void* payload, size_t length) {
  ssh_reactor_assert_queue(reactor);
  // The low 32 bits are the type and the high 32 bits the id: 0x0000000500000002 is type 2 for
  // stream 5.
  return bridge_conn_send(reactor, index, generation, static_cast<uint32_t>(type_and_id),
                          static_cast<uint32_t>(type_and_id >> 32), payload, length);
}

void bridge_conn_close(SSHReactor* reactor, uint64_t index, uint64_t generation, bool graceful) {
  ssh_reactor_assert_queue(reactor);
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection) return;
  uint64_t channel = connection->channel;
  // The caller's own close is reported too: on_event gets BRIDGE_EVENT_CLOSED before this function
  // returns.
  bridge_conn_fail(reactor, connection, BRIDGE_EVENT_CLOSED, 0, nullptr, 0);
  bridge_conn_close_channel(reactor, channel, graceful);
}

void bridge_conn_fail(SSHReactor* reactor, BridgeConnection* connection, uint32_t event, uint32_t code,
                      const char* message, size_t message_length) {
  // Makes a second failure do nothing, so on_event hears of the end once even when ending the
  // streams leads back here.
  if (!connection || connection->state != BRIDGE_CONN_ACTIVE) return;
  uint64_t index = connection->index;
  uint64_t generation = connection->generation;
  // Saved now, because both fields are cleared before the callback is called.
  BridgeConnEventCallback on_event = connection->on_event;
  void* user_data = connection->user_data;
  char* copy = nullptr;
  if (message && message_length > 0 && on_event) {
    // The message may lie in a buffer that is freed below, so the streams and on_event get a copy.
    // If the allocation fails, the event is still delivered, without its text.
    copy = static_cast<char*>(std::malloc(message_length + 1));
    if (copy) {
      std::memcpy(copy, message, message_length);
      copy[message_length] = '\0';
    } else {
      message_length = 0;
    }
  } else {
    message_length = 0;
  }
  // Closing from here on: nothing reached from the openers' callbacks can
  // use the connection any more.
  // The extra count keeps the entry while the streams are ended, even when
  // the last of them is recycled at once.
  connection->state = BRIDGE_CONN_CLOSING;
  ++connection->streams_releasing;
  ssh_reactor_cancel_source(&connection->start_timer);
  ssh_reactor_cancel_source(&connection->ping_timer);
  // Lets the streams' openers tell the loss of the SSH session from the failure of this one
  // bridge.
  int32_t result = event == BRIDGE_EVENT_SESSION_LOST ? BRIDGE_STREAM_SESSION_LOST : BRIDGE_STREAM_CONNECTION_FAILED;
  bridge_streams_end_all(reactor, index, generation, result, copy, message_length);
  // bridge_conn_get would refuse the entry now that it is closing. The extra count guarantees that
  // it is still there to be found.
  connection = bridge_conn_entry(reactor, index, generation);
  --connection->streams_releasing;
  free_buffers(connection);
  connection->user_data = nullptr;
  connection->on_event = nullptr;
  connection->on_frame = nullptr;
  // With streams still being released, the entry stays taken in its closing state and keeps its
  // generation.
  if (connection->streams_releasing == 0) bridge_conn_release(reactor, connection);
  // Comes last, when the entry is finished with, so the callback may start a new connection. The
  // handle merely identifies the ended one, and the message is valid until the callback returns.
  if (on_event) on_event(user_data, index, generation, event, code, copy, message_length);
  std::free(copy);
}

// A channel that is still opening is left alone here; on_channel_open closes it later, when it
// finds its connection gone. graceful matters just for a channel marked as a bridge's.
void bridge_conn_close_channel(SSHReactor* reactor, uint64_t channel, bool graceful) {
  if (!ssh_reactor_is_active(reactor)) return;
  ChannelSlot* slot = ssh_channel_slot(reactor, channel);
  if (!slot) return;
  switch (slot->kind) {
    case CHANNEL_KIND_BRIDGE: {
      int result = ssh_channel_begin_close(reactor, slot, channel, graceful);
      if (result != 0) {
        ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
        return;
      }
      break;
    }
    case CHANNEL_KIND_NONE:
      ssh_channel_close(reactor, channel, false);
      break;
    default:  // opening, or another owner's
      return;
  }
  ssh_reactor_update_write_source(reactor);
}

void bridge_conn_ack_consumed_now(SSHReactor* reactor, BridgeConnection* connection) {
  // Bytes still queued toward local sockets are given back as the sockets
  // take them; everything else, partial frames included, has been taken.
  if (!connection || connection->pending_ack <= connection->queued_to_sockets) return;
  // With pending_ack at 1000 and 300 bytes queued to sockets, 700 are given back and 300 stay
  // pending until the sockets have taken them.
  uint64_t consumed = connection->pending_ack - connection->queued_to_sockets;
  connection->pending_ack = connection->queued_to_sockets;
  ChannelSlot* slot = ssh_channel_slot(reactor, connection->channel);
  if (!slot || !ssh_reactor_is_active(reactor)) return;
  int result = ssh_channel_consume(reactor, slot, connection->channel, consumed);
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return;
  }
  ssh_reactor_update_write_source(reactor);
}

void bridge_conn_ack_consumed(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  bridge_conn_ack_consumed_now(reactor, bridge_conn_get(reactor, index, generation));
}

void bridge_conn_on_input(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t stream,
                          const unsigned char* bytes, size_t length) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection) return;
  if (stream != 0) {
    append_error_text(reactor, connection, bytes, length);
    return;
  }
  // Bytes waiting for local sockets count against the same limit as undecoded frames, so slow
  // sockets cannot make the held input grow without bound.
  uint64_t held = bridge_frame_buffer_size(&connection->frames) + connection->queued_to_sockets;
  if (length > BRIDGE_INPUT_LIMIT || held > BRIDGE_INPUT_LIMIT - length ||
      !bridge_frame_buffer_append(&connection->frames, bytes, length)) {
    bridge_conn_fail_protocol(reactor, connection, kBufferOutput);
    return;
  }
  dispatch_frames(reactor, index, generation);
}

// Just a helper that ended has its standard error passed on as the message; other events carry no
// text.
void bridge_conn_on_channel_end(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t event) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  if (!connection) return;
  if (event == BRIDGE_EVENT_HELPER_ENDED)
    end_with_helper_text(reactor, connection, true);
  else
    fail_and_close(reactor, connection, event, nullptr, 0);
}

void bridge_conn_on_helper_exit(SSHReactor* reactor, uint64_t index, uint64_t generation) {
  BridgeConnection* connection = bridge_conn_get(reactor, index, generation);
  // The channel is left open here, unlike in bridge_conn_on_channel_end.
  if (connection) end_with_helper_text(reactor, connection, false);
}

void bridge_conn_fail_all(SSHReactor* reactor, uint32_t event) {
  for (uint64_t i = 0; i < reactor->bridges.taken; ++i) {
    // Passing the entry's own generation makes this a test of the state alone, skipping free and
    // closing entries. The table is read afresh on each pass, as callbacks may change it; the
    // channels are not closed here.
    BridgeConnection* connection = bridge_conn_get(reactor, i, reactor->bridges.entries[i].generation);
    if (connection) bridge_conn_fail(reactor, connection, event, 0, nullptr, 0);
  }
}
