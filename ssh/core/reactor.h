// SSHReactor: the event loop of one SSH connection.
//
// A reactor owns the connected TCP socket and the SshTransport on it and runs
// everything that touches the connection on one private serial queue
// ("org.ivrelssh.SSHReactor"): the handshake, user authentication, key
// re-exchanges, channels and their outgoing operations, relays, remote
// commands and socket-bridge connections. It supplies the socket's read and
// write sources and the rules that resume or suspend them, the read pump that
// feeds the transport's packet reader, the failure of the connection, and a
// teardown that frees the reactor only after every source and timer naming
// it has finished cancelling.
//
// Who holds the socket handlers is the phase: 1 handshake, 2 authentication,
// 3 connected (0 between them). A key exchange takes the handlers over inside
// any phase until it completes (handshake.h).
//
// Every field is touched only on the reactor's queue, except: creation (on
// the caller's queue, before anything is posted), the posts of
// ssh_reactor_start, ssh_reactor_teardown and ssh_handshake_start/abort,
// ssh_reactor_queue, ssh_reactor_add_pending (called from code already on the
// queue) and the failed flag, which other queues read (ssh_reactor_is_failed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/auth_state.h"
#include "ssh/core/slot_table.h"
#include "ssh/dispatch/dispatch.h"
#include "ssh/transport/kex.h"
#include "ssh/transport/transport.h"

struct ChannelSlot;
struct ChannelOp;
struct RelaySlot;
struct BridgeConnection;
struct SessionPool;
struct SSHReactor;

using ReactorHandler = void (*)(SSHReactor* reactor);
using HandshakeCompletion = void (*)(void* argument, int32_t result);

enum ReactorPhase : uint32_t {
  REACTOR_PHASE_NONE = 0,
  REACTOR_PHASE_HANDSHAKE = 1,
  REACTOR_PHASE_AUTHENTICATION = 2,
  REACTOR_PHASE_CONNECTED = 3,
};

enum ReactorState : uint32_t {
  REACTOR_ACTIVE = 0,
  REACTOR_FAILED = 1,
  REACTOR_TEARING_DOWN = 2,
  REACTOR_TORN_DOWN = 3,
};

// Which operation found the connection broken (it only reaches the log).
enum ReactorOperation : int {
  REACTOR_OP_READ = 0,  // the read side, or a timer
  REACTOR_OP_WRITE = 1,
  REACTOR_OP_VALIDATION = 2,
};

// Live channel tokens and the slots that hold them: open addressing with
// linear probing over a power-of-two capacity (kept at most half full).
struct ChannelTokenMap {
  uint64_t* keys;  // token + 1; 0 marks an empty place
  uint64_t* slots;
  uint64_t capacity;
  uint64_t count;
};

// The handshake's part of the phase state (handshake.h).
struct HandshakeState {
  SSHReactor* reactor;
  HandshakeCompletion completion;
  void* argument;             // the pool's connection being created
  ReactorHandler read_step;   // runs instead of the read pump while set
  ReactorHandler write_step;  // runs from the writable handler while set
  dispatch_source_t timer;    // the 60 s limit
  int32_t result;
  uint64_t identification_sent;  // bytes of our identification line written
  uint64_t server_identification_length;
  char server_identification[255];
  bool service_requested;    // the SERVICE_REQUEST is wholly written
  bool service_partly_sent;  // the transport holds the rest of it
};

struct SSHReactor {
  SshTransport* transport;               // owned; freed by the teardown
  bool banner_is_windows;                // the server's line began "SSH-2.0-OpenSSH_for_Windows_"
  SlotTable<ChannelSlot> channel_slots;  // recycled slot memory
  ChannelTokenMap channel_map;           // live channel token -> slot index
  uint64_t next_channel_token;           // never reused on the wire
  ChannelOp* ops;                        // ring of outgoing operations
  uint64_t ops_head;
  uint64_t ops_count;
  uint64_t ops_capacity;
  uint32_t phase;  // ReactorPhase
  union {
    HandshakeState handshake;
    AuthState auth;  // auth.h
  } phase_state;
  KexState kex;
  bool kex_waits_for_write;  // a half-written packet must be finished first
  bool kex_in_progress;
  dispatch_source_t kex_timer;  // the 60 s limit of a re-exchange
  bool keepalive_outstanding;
  uint64_t last_activity;      // monotonic nanoseconds
  uint64_t keys_installed_at;  // monotonic nanoseconds: the last key exchange completed
  uint64_t rekey_bytes;        // 0: SSH_REKEY_BYTES (handshake.h)
  uint64_t rekey_packets;      // 0: SSH_REKEY_PACKETS
  uint64_t rekey_interval_ns;  // 0: SSH_REKEY_INTERVAL_NS
  dispatch_queue_t queue;
  dispatch_source_t read_source;
  dispatch_source_t write_source;
  dispatch_source_t validation_timer;
  int socket;                    // -1 once closed
  uint64_t socket_sources_left;  // the socket closes when this reaches 0
  bool read_resumed;
  bool write_resumed;
  bool flush_queued;        // a write pass is queued behind the current work
  bool relay_flush_queued;  // a pass writing relays' received bytes is queued
  bool read_continues;      // a long read lets the passes behind it run, then goes on
  bool batch_pending;       // the transport holds queued packets not yet sent
  bool started;             // the current phase has installed its handlers
  uint32_t state;           // ReactorState
  bool validation_pending;
  char* validation_reason;
  void* validation_request;
  uint64_t validation_generation;
  uint64_t validation_timeout_ms;  // 0: the default
  uint64_t validation_armed_at;    // monotonic nanoseconds when the reply timer was armed
  uint64_t validation_acked;       // bytes the server's TCP had acknowledged then
  uint64_t channels_created;
  uint64_t channels_freed;
  SlotTable<RelaySlot> relays;
  unsigned char* relay_buffer;  // shared by every relay of the reactor
  size_t relay_buffer_size;
  SlotTable<BridgeConnection> bridges;
  unsigned char* bridge_read_buffer;  // shared by the bridge connections
  bool bridge_flush_queued;           // a pass putting bridge streams' bytes into inboxes is queued
  uint64_t pending_callbacks;         // sources and timer contexts still naming the reactor
  void (*teardown_completion)(void* argument);
  void* teardown_argument;
  SessionPool* recovery_pool;
  uint64_t recovery_index;
  uint64_t recovery_generation;
  bool failed;                   // read from other queues: use ssh_reactor_is_failed
  ReactorHandler read_handler;   // what the readable event runs
  ReactorHandler write_handler;  // what the writable event runs
};

// The context of a reactor timer (or other source): it counts one pending
// callback on the reactor until ssh_reactor_on_timer_context_cancel.
struct ReactorTimerContext {
  SSHReactor* reactor;
  void* source;  // the word given at creation (callers pass the source)
  uint64_t generation;
  uint64_t index;
  uint64_t index_generation;
  void* data;
};

// A reactor on a connected socket that is non-blocking and close-on-exec and
// already set on the transport. None when memory, the queue or a source
// cannot be made; the socket is then closed (the transport is the caller's
// to free).
SSHReactor* ssh_reactor_create(int socket, SshTransport* transport);

// Posts the start of the connected phase; returns at once.
void ssh_reactor_start(SSHReactor* reactor);

// Posts the teardown: stop, free channels, operations and transport, and
// free the reactor once the last source has finished cancelling;
// completion(argument) then runs on the reactor's queue. Called once.
void ssh_reactor_teardown(SSHReactor* reactor, void (*completion)(void* argument), void* argument);

// On the queue: stops the reactor, frees its live channels, reports the
// channel counters and logs the teardown line. Returns 0.
int ssh_reactor_teardown_stats(SSHReactor* reactor, uint64_t* created, uint64_t* freed);

// Fails the whole connection; see reactor.cpp. A reactor that is no longer
// active ignores it.
void ssh_reactor_fail(SSHReactor* reactor, int operation, int code);

dispatch_queue_t ssh_reactor_queue(const SSHReactor* reactor);
void ssh_reactor_assert_queue(const SSHReactor* reactor);
bool ssh_reactor_is_active(const SSHReactor* reactor);
bool ssh_reactor_is_failed(const SSHReactor* reactor);  // any queue

void ssh_reactor_set_recovery_target(SSHReactor* reactor, SessionPool* pool, uint64_t index, uint64_t generation);
// Clears the target; the pool, or none.
SessionPool* ssh_reactor_take_recovery_target(SSHReactor* reactor, uint64_t* index, uint64_t* generation);

// Source rules. want_read/want_write resume the source exactly when wanted,
// the reactor is active and the transport present; the write rule resumes
// the write source exactly when operations wait. They act only while the
// reactor is started and not stopping.
void ssh_reactor_want_read(SSHReactor* reactor, bool wanted);
void ssh_reactor_want_write(SSHReactor* reactor, bool wanted);
void ssh_reactor_update_write_source(SSHReactor* reactor);
// Resumes or suspends `source` to match `wanted`, tracked in *resumed; does
// nothing once the reactor is stopping.
void ssh_reactor_set_source_active(SSHReactor* reactor, dispatch_source_t source, bool wanted, bool* resumed);

// Whether the phase holding the socket may serve a readable (writable)
// event now: the reactor is started and active and that source resumed.
bool ssh_reactor_can_read(const SSHReactor* reactor);
bool ssh_reactor_can_write(const SSHReactor* reactor);
// The outcome of a write step of the phase holding the socket: true when it
// completed; on -37 the reactor waits to write again, on any other code it
// fails.
bool ssh_reactor_write_done(SSHReactor* reactor, int result);

// Reads packets while the reactor is started, active and reading.
void ssh_reactor_read_pump(SSHReactor* reactor);

// Installs the connected phase's handlers, applies the rules and reads what
// has arrived (start, and the end of a key exchange while connected).
void ssh_reactor_install_connected_handlers(SSHReactor* reactor);

void ssh_reactor_add_pending(SSHReactor* reactor);
void ssh_reactor_drop_pending(SSHReactor* reactor);

// Cancels and releases a source (none is allowed).
void ssh_reactor_cancel_source(dispatch_source_t* field);
// The same for a source whose suspension is tracked in *resumed: a
// suspended source is resumed first, so that its cancel handler runs.
void ssh_reactor_cancel_tracked_source(SSHReactor* reactor, dispatch_source_t* field, bool* resumed);

// O_NONBLOCK, then FD_CLOEXEC, for a descriptor handed in by a caller; false
// when a step fails. Descriptors the library makes itself get both flags in
// the call that creates them: other threads may fork and exec in between.
bool ssh_reactor_prepare_fd(int fd);

ReactorTimerContext* ssh_reactor_new_timer_context(SSHReactor* reactor, void* word);
// Cancel handler for sources whose context came from
// ssh_reactor_new_timer_context: drops the pending callback, frees the
// context (and the reactor, when it was the last).
void ssh_reactor_on_timer_context_cancel(void* context);
// Makes a one-shot timer on the reactor's queue firing after `delay_ns`,
// counted in the pending callbacks, with `handler` as event handler (its
// context is the ReactorTimerContext); a delay of DISPATCH_TIME_FOREVER
// leaves it disarmed. None when it cannot be made.
dispatch_source_t ssh_reactor_make_timer(SSHReactor* reactor, uint64_t delay_ns, dispatch_function_t handler,
                                         ReactorTimerContext** context_out);

// Advances the validation generation (late validation events are ignored)
// and cancels the validation timer.
void ssh_reactor_cancel_validation_timer(SSHReactor* reactor);

// Monotonic nanoseconds; a clock that cannot be read is fatal.
uint64_t ssh_reactor_now(void);
