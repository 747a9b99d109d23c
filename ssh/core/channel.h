// SSH channels of one reactor: channel slots and their tokens, the opening
// of channels, the exec request, the inbound connection-protocol messages
// and the outgoing operation ring with its write pump and the connection
// validation (keepalive) rule.
//
// A channel is named by its token: a counter of the reactor that every open
// advances and that is never reused, also the client's channel number on the
// wire. The slot memory behind a token is recycled: slots live in a slot
// table, and a small map from token to slot index finds the slot of a live
// token. A token whose channel was freed is simply not found again.
//
// Everything here runs on the reactor's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/reactor.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/transport/handlers.h"

struct RelayStream;
struct CommandExecution;

// A growable byte buffer: bytes between start and end are unread.
struct ByteBuffer {
  unsigned char* data;
  size_t end;
  size_t start;
  size_t capacity;
};

enum ChannelKind : uint32_t {
  CHANNEL_KIND_NONE = 0,  // opened, no owner yet
  CHANNEL_KIND_OPENING = 1,
  CHANNEL_KIND_RELAY = 2,
  CHANNEL_KIND_COMMAND = 3,
  CHANNEL_KIND_BRIDGE = 4,
};

enum ChannelDataMode : uint32_t {
  CHANNEL_MODE_STREAM = 0,   // direct-tcpip, direct-streamlocal@openssh.com
  CHANNEL_MODE_SESSION = 1,  // "session" with an exec request
};

// What an open's callback hears.
enum ChannelOpenResult : int32_t {
  CHANNEL_OPENED = 0,
  CHANNEL_OPEN_REJECTED = 1,  // reason = the server's reason code
  CHANNEL_OPEN_TIMED_OUT = 2,
  CHANNEL_OPEN_TORN_DOWN = 3,  // the reactor went away first
};

struct ChannelOpenRecord;
// Runs on the reactor's queue exactly once per open, with a copy of the
// record.
using ChannelOpenCallback = void (*)(SSHReactor* reactor, ChannelOpenRecord record, uint64_t token, int32_t result,
                                     uint32_t reason);

// Passed by value to the opens and kept in the opening slot.
struct ChannelOpenRecord {
  ChannelOpenCallback callback;
  dispatch_source_t timer;  // set by the open when a time limit is given; callers pass none
  void* context;            // caller data
  void* context2;
  uint8_t timed_out;  // set when the open timer fired; callers pass 0
  uint64_t index;     // caller data
  uint64_t generation;
};

struct ChannelSlot {
  uint64_t generation;  // of the slot memory (slot table)
  uint64_t token;
  uint8_t in_use;
  uint32_t remote_id;
  uint32_t remote_window;
  uint32_t remote_max_packet;
  uint32_t local_window;
  uint32_t local_max_packet;
  ByteBuffer outgoing;     // session channels: command input or bridge frames
  ByteBuffer inbound;      // bytes that arrived before anything was attached
  RelayStream* stream;     // stream channels attached to a relay
  uint32_t kind;           // ChannelKind
  ChannelOpenRecord open;  // while opening
  // The owner once the open has completed: a relay or bridge connection by
  // (index, generation), or a command.
  uint64_t owner_index;
  uint64_t owner_generation;
  CommandExecution* command;
  dispatch_source_t close_timer;  // command channels, after an exit status
  uint32_t data_mode;             // ChannelDataMode
  uint64_t consumed;              // taken from the channel and not yet given back by WINDOW_ADJUST
  uint8_t sent_eof;
  uint8_t received_eof;
  uint8_t remote_closed;
  uint8_t close_sent;
  uint8_t has_transmitted_data;
  uint8_t waiting_for_window;
  uint8_t eof_after_data;
  uint8_t closing;
};

enum ChannelOpType : uint32_t {
  CHANNEL_OP_DATA = 0,
  CHANNEL_OP_WINDOW_ADJUST = 1,
  CHANNEL_OP_EOF = 2,
  CHANNEL_OP_CLOSE = 3,
  CHANNEL_OP_OPEN = 4,
  CHANNEL_OP_EXEC = 5,
  CHANNEL_OP_KEEPALIVE = 6,
  CHANNEL_OP_RAW = 7,
};

// One queued outgoing operation.
struct ChannelOp {
  uint32_t type;   // ChannelOpType
  uint64_t token;  // 0 for keepalive and raw packets
  bool in_flight;  // the transport holds a partly written packet of it
  // OPEN, exec, keepalive and raw: the owned packet (exec: the command
  // text), freed when the operation is removed.
  unsigned char* payload;
  // The payload's length; for DATA and WINDOW_ADJUST the byte count placed
  // in the packet being written.
  size_t length;
};

// Channel windows and limits.
constexpr uint32_t SSH_CHANNEL_LOCAL_WINDOW = 0x200000;
constexpr uint32_t SSH_CHANNEL_LOCAL_MAX_PACKET = 0x8000;
constexpr size_t SSH_CHANNEL_SESSION_BUFFER = 0x200000;
constexpr size_t SSH_CHANNEL_INBOUND_LIMIT = 0x200000;
constexpr uint64_t SSH_CHANNEL_ADJUST_THRESHOLD = 0xFFFFF;
constexpr size_t SSH_CHANNEL_DATA_CHUNK = 32700;
// Opens and validations take time limits in milliseconds that must still be
// expressible in nanoseconds.
constexpr uint64_t SSH_MAX_TIMEOUT_MS = 9223372036854ull;
// Validation: silence before new channel work sends a keepalive first, and
// how long its reply may take.
constexpr uint64_t SSH_VALIDATION_IDLE_NS = 60ull * 1000000000ull;
constexpr uint64_t SSH_VALIDATION_TIMEOUT_MS = 5000;
// The keepalive global request (28 bytes) and the default reason text.
extern const unsigned char SSH_KEEPALIVE_PACKET[28];
inline constexpr char SSH_VALIDATION_DEFAULT_REASON[] = "automatic SSH validation";

// ------------------------------------------------------------ byte buffer

// Appends: 0, -34 for a null source with a length or an overflowing length,
// -6 when it cannot grow (the buffer unchanged). Compacts first; grows by
// doubling from 4096 (or the exact size when doubling overflows).
int ssh_channel_buffer_append(ByteBuffer* buffer, const void* bytes, size_t length);
inline size_t ssh_channel_buffer_size(const ByteBuffer* buffer) { return buffer->end - buffer->start; }
// Drops n unread bytes (offsets back to 0 once empty).
void ssh_channel_buffer_consume(ByteBuffer* buffer, size_t n);
void ssh_channel_buffer_free(ByteBuffer* buffer);
// An empty buffer whose block is larger than keep gives the block back to
// the allocator (the next append takes a new one): bytes that passed
// through leave no block behind them. Cheap; called where a buffer drains.
void ssh_channel_buffer_release_drained(ByteBuffer* buffer, size_t keep);
// The largest block a drained relay or inbox buffer keeps: one packet of
// channel data. A block that a burst grew past a packet goes back.
constexpr size_t SSH_DRAINED_BLOCK_KEPT = SSH_CHANNEL_LOCAL_MAX_PACKET;
// A drained buffer of a relay or an inbox: a block of one packet goes to a
// small cache shared by every buffer, from which the next buffer that takes
// more than a few KiB is served; a smaller one stays, a larger one goes back
// to the allocator.
void ssh_channel_buffer_recycle_drained(ByteBuffer* buffer);

// ------------------------------------------------------------- slot table

// The slot of a live token, or none.
ChannelSlot* ssh_channel_slot(SSHReactor* reactor, uint64_t token);
// How many channel slots are in use.
uint64_t ssh_channel_live_count(SSHReactor* reactor);

// ----------------------------------------------------------------- opening

// Queues the prebuilt CHANNEL_OPEN `packet` for channel `token` (the
// reactor's next token, which the packet names as sender channel). Takes
// the packet in every case. With a time limit the open times out after it.
// 0 (the callback will run once), or a code (the callback never runs).
int ssh_channel_open(SSHReactor* reactor, unsigned char* packet, size_t length, uint64_t token, uint32_t data_mode,
                     uint64_t* token_out, uint64_t timeout_ms, ChannelOpenRecord record);
// A "session" channel (bridge connections).
int ssh_channel_open_session(SSHReactor* reactor, uint64_t* token_out, uint64_t timeout_ms, ChannelOpenRecord record);
// A "session" channel for a command; its open result goes to
// ssh_command_exec_on_open.
int ssh_channel_open_for_command(SSHReactor* reactor, uint64_t* token_out, uint64_t timeout_ms,
                                 CommandExecution* execution);
// A CHANNEL_OPEN packet of `length` bytes (malloc'd; none when memory runs
// out) with the channel type, `token` as sender channel and the local window
// and packet size written; *cursor points at the type-specific rest.
unsigned char* ssh_channel_open_packet(size_t length, const char* type, size_t type_length, uint64_t token,
                                       unsigned char** cursor);
// The next token, checked against the 32-bit channel-number space: 0 or -41.
int ssh_channel_next_token(SSHReactor* reactor, uint64_t* token);

// Queues the exec request (no reply wanted), the input as channel data and,
// with eof_after_input, EOF once the input has gone. 0, -34, -39 or -6; on
// failure nothing is queued.
int ssh_channel_exec(SSHReactor* reactor, uint64_t token, const char* command, size_t command_length,
                     const unsigned char* input, size_t input_length, bool eof_after_input);
int ssh_channel_exec_command(SSHReactor* reactor, uint64_t token, const char* command, size_t command_length,
                             const unsigned char* input, size_t input_length, bool eof_after_input,
                             CommandExecution* execution);
// Bytes still in a session channel's outgoing buffer (0 for unknown or
// stream channels).
size_t ssh_channel_pending_output(SSHReactor* reactor, uint64_t token);
// Queues a DATA operation unless the channel waits for window or one is
// queued. 0 or a code.
int ssh_channel_queue_data(SSHReactor* reactor, uint64_t token);
// Begins closing a command channel; a failure fails the reactor.
void ssh_channel_close_command(SSHReactor* reactor, uint64_t token, bool eof_first);
// Frees the slot of a token: buffers, relay stream, slot memory.
void ssh_channel_free_slot(SSHReactor* reactor, uint64_t token);
// The open timer's event handler.
void ssh_channel_on_open_timeout(void* context);

// --------------------------------------------------------------- inbound

// Counts bytes as consumed and queues a WINDOW_ADJUST when due: 0 or -34.
int ssh_channel_consume(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, uint64_t bytes);
// Frees a channel after both sides sent CLOSE and tells its owner.
int ssh_channel_release(SSHReactor* reactor, uint64_t token);

// ------------------------------------------------------------ operations

int ssh_reactor_push_op(SSHReactor* reactor, bool at_front, ChannelOp op);
// Pushes an operation of `type` for a channel at the back, unless one of
// that type is already queued for it. 0 or -6.
int ssh_channel_queue_op(SSHReactor* reactor, uint32_t type, uint64_t token);
// Makes room for `more` further operations: 0 or -6.
int ssh_reactor_reserve_ops(SSHReactor* reactor, uint64_t more);
// The operation at ring position i (0 is the front).
ChannelOp* ssh_reactor_op_at(SSHReactor* reactor, uint64_t i);
// Moves the operation at position i to the front; the ones before it shift
// back one place in their order.
void ssh_reactor_move_op_to_front(SSHReactor* reactor, uint64_t i);
void ssh_reactor_pop_op(SSHReactor* reactor);
bool ssh_reactor_has_op(SSHReactor* reactor, uint32_t type, uint64_t token);
// The leading operations that wait while a keepalive is outstanding.
uint64_t ssh_reactor_held_op_count(SSHReactor* reactor);

int ssh_channel_send_eof(SSHReactor* reactor, ChannelSlot* slot, uint64_t token);
// Starts closing a channel (EOF first when asked and nothing would be lost,
// else CLOSE), dropping its superseded queued operations. 0 or a code.
int ssh_channel_begin_close(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, bool send_eof);
// By token; a failure fails the reactor, else the write source is updated.
void ssh_channel_close(SSHReactor* reactor, uint64_t token, bool send_eof);

// ------------------------------------------------------------- validation

int ssh_reactor_queue_keepalive(SSHReactor* reactor);
// Asks for a validation now (coalesced with one that is pending): 0 or a code.
int ssh_reactor_validate(SSHReactor* reactor, const char* reason, size_t reason_length, uint64_t timeout_ms);
void ssh_reactor_on_validation_timeout(void* context);
// The keepalive was written: it is outstanding and its reply timer runs.
int ssh_reactor_on_keepalive_sent(SSHReactor* reactor);
