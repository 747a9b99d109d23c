// Bridge connections and their streams, on the reactor of the SSH connection
// that carries them: one helper process per connection, started with an
// exec request on a session channel and spoken to in bridge frames, and the
// byte streams it carries between local sockets and the helper's target.
//
// Everything here runs on that reactor's queue; other queues name a
// connection or a stream by (index, generation) and hop there. Starting the
// helper's installation, choosing its command line and routing proxy
// connections belong to the bridge manager and the proxy routing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/bridge/bridge_frame.h"
#include "ssh/core/slot_table.h"
#include "ssh/dispatch/dispatch.h"

struct SSHReactor;
struct RelayTransform;
struct RelayInbox;
struct BridgeStreamOpener;

// (index, generation) of a bridge record, connection or stream; (0, 0) for
// none.
struct BridgeHandle {
  uint64_t index;
  uint64_t generation;
};

enum BridgeConnState : uint32_t {
  BRIDGE_CONN_FREE = 0,
  BRIDGE_CONN_ACTIVE = 1,
  BRIDGE_CONN_CLOSING = 2,  // failed; waiting for its streams' sources
};

// What the owner's event callback hears: 0 once, when READY arrives, then
// one of 1 to 8, last of all, when the connection ends.
enum BridgeConnEvent : uint32_t {
  BRIDGE_EVENT_READY = 0,
  BRIDGE_EVENT_CLOSED = 1,
  BRIDGE_EVENT_REJECTED = 2,  // code: the server's reason
  BRIDGE_EVENT_OPEN_TIMED_OUT = 3,
  BRIDGE_EVENT_EXEC_FAILED = 4,  // also a write to a channel that no longer takes data
  BRIDGE_EVENT_READY_TIMED_OUT = 5,
  BRIDGE_EVENT_HELPER_ENDED = 6,    // message: the helper's standard error
  BRIDGE_EVENT_PROTOCOL_ERROR = 7,  // message: what went wrong
  BRIDGE_EVENT_SESSION_LOST = 8,
};

// The message is the connection's, freed when the callback returns. For an
// ending connection the handle is already stale when the callback runs.
using BridgeConnEventCallback = void (*)(void* user_data, uint64_t index, uint64_t generation, uint32_t event,
                                         uint32_t code, const char* message, size_t message_length);
// Service mode: every frame from the helper but READY and PING, PONG at any
// time and the rest only after READY. False fails the connection as an
// invalid frame.
using BridgeFrameHandler = bool (*)(void* user_data, const BridgeFrame* frame);

enum BridgeStreamState : uint32_t {
  BRIDGE_STREAM_FREE = 0,
  BRIDGE_STREAM_ACTIVE = 1,
  BRIDGE_STREAM_CLOSING = 2,  // removed; its sources are being cancelled
};

// What the opener of a stream hears, exactly once.
enum BridgeStreamOpenResult : int32_t {
  BRIDGE_STREAM_OPENED = 0,  // payload: the OPEN_OK payload
  BRIDGE_STREAM_CANCELLED = 1,
  BRIDGE_STREAM_FAILED = 2,  // payload: the helper's text, if any
  BRIDGE_STREAM_TIMED_OUT = 3,
  BRIDGE_STREAM_CONNECTION_FAILED = 4,  // payload: the connection's message
  BRIDGE_STREAM_SESSION_LOST = 5,
};

// The opener's record; it stays the caller's and must live until on_open
// has run. on_open runs on the reactor's queue, possibly before
// bridge_stream_open returns; the payload lives only for the call.
struct BridgeStreamOpener {
  void (*on_open)(BridgeStreamOpener* opener, SSHReactor* reactor, BridgeHandle connection, BridgeHandle stream,
                  int32_t result, const unsigned char* payload, size_t payload_length);
};

// One stream of a connection: a slot of its stream table, named by (slot
// number, generation).
struct BridgeStreamSlot {
  uint64_t generation;
  uint64_t owner_key;  // given when the local socket is attached
  uint64_t slot;
  uint32_t stream_id;
  int fd;  // the local socket, -1 until attached
  dispatch_source_t read_source;
  dispatch_source_t write_source;
  dispatch_source_t open_timer;  // while the open is pending
  RelayTransform* transform;
  BridgeStreamOpener* opener;  // set exactly while the open is pending
  // Bytes from the helper not yet written to the local socket: those
  // between start and end.
  unsigned char* queue;
  size_t queue_end;
  size_t queue_start;
  size_t queue_capacity;
  // Where the queue goes instead of the socket when the socket's owner is in
  // this process (the HTTP proxy): owned reference, or none.
  RelayInbox* inbox;
  // Where that owner leaves its bytes towards the helper instead of the
  // socket, when it has one (owned reference, or none), and the stream's
  // binding as its reader.
  RelayInbox* outbox;
  struct BridgeOutboxReader* outbox_reader;
  bool read_active;
  bool write_active;
  bool flush_queued;   // the queue waits for the connection's pass into the inbox
  bool inbox_waiting;  // the inbox is full; its room callback is pending
  bool local_open;     // no end of file read from the local socket yet
  bool helper_open;    // no EOF or CLOSE from the helper yet
  bool helper_closed;  // the helper sent CLOSE: it is never answered
  uint32_t live_sources;
  uint32_t state;  // BridgeStreamState
};

// One helper process on one SSH exec channel: an entry of the reactor's
// bridge table (SSHReactor::bridges).
struct BridgeConnection {
  uint64_t generation;
  uint32_t state;  // BridgeConnState
  uint64_t index;  // the entry's own handle
  uint64_t own_generation;
  uint64_t channel;  // token of its session channel
  char* command;     // until the exec request is issued
  size_t command_length;
  unsigned char* input;  // written after the exec request; wiped when freed
  size_t input_length;
  BridgeFrameBuffer frames;
  char* error_text;  // the helper's standard error, NUL-terminated
  size_t error_length;
  size_t error_capacity;
  // Streams: their slots, and the slot numbers of live streams ordered by
  // stream id.
  SlotTable<BridgeStreamSlot> streams;
  uint64_t streams_releasing;  // removed, waiting for their sources
  uint64_t* id_index;
  uint64_t id_count;
  uint64_t id_capacity;
  uint64_t queued_to_sockets;  // all streams' queues together
  uint32_t next_stream_id;
  dispatch_source_t start_timer;
  dispatch_source_t ping_timer;
  void* user_data;
  BridgeConnEventCallback on_event;
  BridgeFrameHandler on_frame;  // service mode only
  uint64_t ready_timeout_ms;
  // Channel data taken from the channel and not yet counted as consumed on
  // it (the deferred window bytes).
  uint64_t pending_ack;
  bool ready;
  bool flush_queued;  // a pass putting streams' queues into their inboxes is queued
};

// ------------------------------------------------------------ connections

// Starts a helper with `command` on a new session channel, writing `input`
// (a sudo password line, say) right after the exec request. 0 with the
// handle set, -34 for bad arguments, an inactive reactor or a table that
// cannot grow, -6 when the copies cannot be made, else the channel open's
// code. Time limits are in milliseconds, 1 to 9223372036854.
int bridge_conn_start(SSHReactor* reactor, BridgeHandle* handle_out, const char* command, size_t command_length,
                      const unsigned char* input, size_t input_length, void* user_data,
                      BridgeConnEventCallback on_event, BridgeFrameHandler on_frame, uint64_t open_timeout_ms,
                      uint64_t ready_timeout_ms);
// The active connection with that handle, or none.
BridgeConnection* bridge_conn_get(SSHReactor* reactor, uint64_t index, uint64_t generation);
// Queues one frame on the connection's channel; false when it was not
// (limits, encoding and channel failures end the connection first).
bool bridge_conn_send(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t type, uint32_t id,
                      const void* payload, size_t length);
// The same with the type in the low and the id in the high 32 bits.
bool bridge_conn_send_frame(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t type_and_id,
                            const void* payload, size_t length);
// Ends the connection with event 1 and closes its channel, with EOF first
// when graceful and nothing is left unsent.
void bridge_conn_close(SSHReactor* reactor, uint64_t index, uint64_t generation, bool graceful);
// Ends a connection: pending opens are answered, streams removed, the
// owner told last.
void bridge_conn_fail(SSHReactor* reactor, BridgeConnection* connection, uint32_t event, uint32_t code,
                      const char* message, size_t message_length);
// Closes the channel behind a connection as far as its state allows.
void bridge_conn_close_channel(SSHReactor* reactor, uint64_t channel, bool graceful);
// Counts as consumed on the channel every byte taken from it except those
// still queued toward local sockets.
void bridge_conn_ack_consumed(SSHReactor* reactor, uint64_t index, uint64_t generation);

// What the reactor calls for a channel owned by a bridge connection.
// Channel data (stream 0: the helper's standard output) or extended data
// (its standard error). Never fails the reactor; the connection may be
// gone afterwards.
void bridge_conn_on_input(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t stream,
                          const unsigned char* bytes, size_t length);
// After the reactor added delivered bytes to pending_ack.
void bridge_conn_ack_consumed_now(SSHReactor* reactor, BridgeConnection* connection);
// The channel reached EOF (event 6) or its exec request failed (event 4).
void bridge_conn_on_channel_end(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t event);
// The channel was freed.
void bridge_conn_on_helper_exit(SSHReactor* reactor, uint64_t index, uint64_t generation);
// Fails every active connection (the reactor passes 8).
void bridge_conn_fail_all(SSHReactor* reactor, uint32_t event);
// The channel's outgoing bytes have all been written: reading resumes on
// every stream whose local socket is still open.
void bridge_conn_resume_reads(SSHReactor* reactor, uint64_t index, uint64_t generation);

// ---------------------------------------------------------------- streams

// Opens a stream on a READY stream-mode connection: 0 with the handle set
// (OPEN sent, or its failure already reported to the opener), -34 for bad
// arguments or a connection that is stale, not ready or in service mode,
// -6 when no stream can be added.
int bridge_stream_open(SSHReactor* reactor, uint64_t index, uint64_t generation, BridgeHandle* stream_out,
                       BridgeStreamOpener* opener, RelayTransform* transform, uint64_t open_timeout_ms);
// Joins an opened stream to its local socket. Takes the descriptor and the
// inbox reference in every case: on failure the descriptor is closed, and a
// stream that still exists is closed with CLOSE. With an inbox, the helper's
// bytes go there instead of into the socket, which then carries only their
// end. True when the descriptor now belongs to the stream.
bool bridge_stream_attach_fd(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t slot,
                             uint64_t slot_generation, int fd, uint64_t owner_key, RelayInbox* inbox = nullptr);
// Removes the stream with that id, sending CLOSE first when asked. 1 when it
// was removed; 0 when there was none or the CLOSE could not be queued (the
// connection's failure then removes it).
int bridge_stream_close_by_id(SSHReactor* reactor, uint64_t index, uint64_t generation, uint32_t stream_id,
                              bool send_close);
// A pending open ends with result 1 and CLOSE; an open stream is closed
// with CLOSE.
void bridge_stream_cancel(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t slot,
                          uint64_t slot_generation);
// The active stream with that id, or none.
BridgeStreamSlot* bridge_stream_find(BridgeConnection* connection, uint32_t stream_id);
