// SSH relays: one accepted local stream socket joined to one SSH channel of
// type "direct-tcpip" (a TCP port seen from the server) or
// "direct-streamlocal@openssh.com" (a Unix socket on the server).
//
// Opening and attaching are two steps. ssh_relay_open sends the channel open
// and leaves the relay opening; its outcome reaches the owner through
// the callback given to it on the reactor's queue, and after outcome 0
// the owner attaches its local socket with ssh_relay_attach. From then on
// the relay moves bytes both ways through the two buffers of its
// RelayStream, carries each direction's end of stream separately, gives the
// channel window back only for bytes the local socket has taken, and removes
// itself when both sides are finished.
//
// A relay whose channel has carried nothing yet can be detached from a
// failed connection with its local socket and the bytes already read, and
// reopened on another connection (relay recovery, relay_recovery.cpp).
//
// Relays live in the reactor's relay table and are named from other code by
// a RelayRef (index, generation); a stale ref is ignored, or rejected with
// -34 where a code is returned. Everything runs on the reactor's queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/channel.h"
#include "ssh/core/relay_stream.h"
#include "ssh/dispatch/dispatch.h"

struct RelayTransform;
struct RelayAttachRequest;
struct RelayInbox;
struct SessionPool;

struct RelayRef {
  uint64_t index;
  uint64_t generation;  // never 0 for a live relay
};

enum RelayRouteKind : int32_t {
  RELAY_ROUTE_TCP = 0,   // direct-tcpip to host:port
  RELAY_ROUTE_UNIX = 1,  // direct-streamlocal@openssh.com to a socket path
};

// Where a relay leads, as the owner names it to ssh_relay_open.
struct RelayRoute {
  int32_t kind;        // RelayRouteKind
  const char* target;  // host, or the socket path on the server
  size_t target_length;
  int32_t port;  // TCP only
};

// What the owner hears about an open.
enum RelayOutcome : int32_t {
  RELAY_OUTCOME_OPENED = 0,     // attach the local socket now
  RELAY_OUTCOME_REJECTED = 2,   // the server refused; its reason code is passed on
  RELAY_OUTCOME_TIMED_OUT = 3,  // the open timed out
  RELAY_OUTCOME_GONE = 4,       // the connection went away (or a protocol error)
  RELAY_OUTCOME_CANCELLED = 6,  // ssh_relay_cancel_open
};

enum RelayChannelPhase : int32_t {
  RELAY_CHANNEL_NONE = 0,
  RELAY_CHANNEL_OPENING = 1,
  RELAY_CHANNEL_OPEN = 2,
  RELAY_CHANNEL_CLOSING = 3,
  RELAY_CHANNEL_GONE = 4,
};

enum RelaySocketPhase : int32_t {
  RELAY_SOCKET_NONE = 0,
  RELAY_SOCKET_ATTACHED = 1,
  RELAY_SOCKET_STOPPING = 2,  // its sources are being cancelled
  RELAY_SOCKET_STOPPED = 3,   // the local fd is closed or handed on
};

// One entry of the reactor's relay table.
struct RelaySlot {
  uint64_t generation;
  RelayStream* stream;  // owned reference once attached
  uint64_t channel_token;
  int32_t fd;  // -1 when none
  dispatch_source_t read_source;
  dispatch_source_t write_source;
  RelayTransform* transform;  // own reference until attached; the stream's afterwards
  bool read_running;
  bool outbox_reading;  // with an outbox: reading is wanted (its socket is never watched for it)
  bool write_running;
  bool flush_queued;          // received bytes wait for the reactor's relay pass
  bool inbox_waiting;         // the stream's inbox is full; its room callback is pending
  uint8_t incoming_finished;  // the server's end of stream went through finish-incoming
  uint32_t pending_cancellations;
  int32_t channel_phase;  // RelayChannelPhase
  int32_t socket_phase;   // RelaySocketPhase
};

// The proxy attach calls opens with these.
inline constexpr char SSH_RELAY_ORIGINATOR[] = "127.0.0.1";
constexpr uint64_t SSH_RELAY_OPEN_TIMEOUT_MS = 10000;
// Reading from the local socket pauses while this many bytes wait to go
// out; the block that holds them is taken at the first bytes, starts
// smaller and doubles when a read fills it, up to this size.
constexpr size_t SSH_RELAY_BUFFER_SIZE = 0x200000;
constexpr size_t SSH_RELAY_FIRST_BLOCK = 0x10000;

// ------------------------------------------------------------- the owner

// Tells the owner of an open its outcome, on the reactor's queue.
using RelayOpenResult = void (*)(RelayAttachRequest* owner, uint64_t relay_index, uint64_t relay_generation,
                                 int32_t outcome, uint32_t ssh_reason);

// Opens the channel for a new relay. 0 with *out set (the outcome follows
// later through on_result), or a code with *out cleared (no outcome follows).
int ssh_relay_open(SSHReactor* reactor, RelayRef* out, RelayAttachRequest* owner, RelayOpenResult on_result,
                   const RelayRoute* route, const char* originator, size_t originator_length, int32_t originator_port,
                   RelayTransform* transform, uint64_t timeout_ms);
// Attaches the local socket after outcome 0. Takes the fd in every case but
// fd < 0 (-34, nothing closed). With an inbox (whose reference it takes in
// every case) the server's bytes go there rather than to the socket, which
// then carries only the end of stream that way (relay_inbox.h).
int ssh_relay_attach(SSHReactor* reactor, uint64_t index, uint64_t generation, int fd, uint64_t relay_number,
                     uint64_t owner_key, int32_t route_kind, const char* route_text, size_t route_text_length,
                     int32_t port, RelayInbox* inbox = nullptr);
// Gives up a relay that is opening (outcome 6 follows at once), or open and
// never attached (its channel is closed).
void ssh_relay_cancel_open(SSHReactor* reactor, uint64_t index, uint64_t generation);
// Closes every relay and bridge stream of an owner key on this reactor.
void ssh_relay_close_owner(SSHReactor* reactor, uint64_t owner_key);

// ---------------------------------------------------------- channel opens

// Build the CHANNEL_OPEN and hand it to ssh_channel_open in stream mode.
int ssh_channel_open_direct_tcpip(SSHReactor* reactor, uint64_t* token_out, const char* host, size_t host_length,
                                  int32_t port, const char* originator, size_t originator_length,
                                  int32_t originator_port, uint64_t timeout_ms, ChannelOpenRecord record);
int ssh_channel_open_direct_streamlocal(SSHReactor* reactor, uint64_t* token_out, const char* path, size_t path_length,
                                        const char* originator, size_t originator_length, int32_t originator_port,
                                        uint64_t timeout_ms, ChannelOpenRecord record);

// --------------------------------------------------------------- recovery

// The next relay from *cursor on whose channel has carried nothing, detached
// with its fd and buffers (the stream idle); the caller gets its reference.
// None when no such relay is left.
RelayStream* ssh_relay_detach_for_recovery(SSHReactor* reactor, uint64_t* cursor);
// Reopen a detached stream on this reactor; the outcome goes to
// ssh_relay_recovery_report(context, ...). 0, or a code (nothing reported).
int ssh_relay_reopen_tcpip(SSHReactor* reactor, RelayStream* stream, void* context, const char* host,
                           size_t host_length, int32_t port, const char* originator, size_t originator_length,
                           int32_t originator_port, uint64_t timeout_ms);
int ssh_relay_reopen_streamlocal(SSHReactor* reactor, RelayStream* stream, void* context, const char* path,
                                 size_t path_length, const char* originator, size_t originator_length,
                                 int32_t originator_port, uint64_t timeout_ms);
// Closes an idle stream's fd; true when it did.
bool ssh_relay_stream_close(RelayStream* stream);
// Recovery's side (relay_recovery.cpp): a reopen's outcome, with the stream
// unless it now belongs to a new relay.
void ssh_relay_recovery_report(void* item, int32_t outcome, RelayStream* stream);

// ------------------------------------------------------------ inspection

// The live relay of a ref, or none.
RelaySlot* ssh_relay_slot(SSHReactor* reactor, uint64_t index, uint64_t generation);
