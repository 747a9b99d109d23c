// What the relay files share: slot bookkeeping, the source rules and the
// finishing steps. Reactor queue only.
#pragma once

#include <cstdint>

#include "ssh/core/relay.h"

struct RelayTransform;

// The context of one of a relay's two dispatch sources.
struct RelaySourceContext {
  SSHReactor* reactor;
  dispatch_source_t source;
  uint64_t index;
  uint64_t generation;
  bool is_write;
  bool outbox_only = false;  // a read of the owner's outbox leaves the socket alone
};

inline unsigned long long relay_ull(uint64_t value) { return static_cast<unsigned long long>(value); }

// Recycles the slot when its channel is gone, its socket side is none or
// stopped, and no cancel handler is outstanding.
void relay_recycle_if_idle(SSHReactor* reactor, uint64_t index);
// Gives up the slot's channel side: transform released, token 0, phase gone,
// recycled when idle.
void relay_release_channel_side(SSHReactor* reactor, uint64_t index);
// Socket phase stopping: both sources cancelled (resumed first when
// suspended), the stream closed (state closed, its fd copy -1); the slot
// keeps the fd, which the last cancel handler closes.
void relay_stop_sources(SSHReactor* reactor, RelaySlot* slot);
// Removes an attached relay: sources stopped, channel let go, stream
// reference dropped.
void relay_remove(SSHReactor* reactor, uint64_t index, uint64_t generation);
// A relay whose local side is done both ways is removed (channel gone) or
// has its sources stopped; true when so, or when it is no longer attached.
bool relay_check_finished(SSHReactor* reactor, uint64_t index);
void relay_update_read_source(SSHReactor* reactor, RelaySlot* slot);
void relay_update_write_source(SSHReactor* reactor, RelaySlot* slot);
// Gives up waiting for room in the stream's inbox (its callback will find
// nothing to do, or is taken back and its hold on the reactor let go).
void relay_stop_inbox_wait(SSHReactor* reactor, RelaySlot* slot);
// Makes the relay the reader of its stream's outbox, or lets go of it
// (when it stops or moves to another connection).
void relay_bind_outbox(SSHReactor* reactor, uint64_t index, uint64_t generation, RelayStream* stream);
void relay_unbind_outbox(RelayStream* stream);
// Lets go of the outbox for good: nothing more is taken, and the owner's
// next bytes fail as on a socket whose reader is gone.
void relay_drop_outbox(RelayStream* stream);
// The outbox's ready step: a read of the relay bound to it.
void relay_outbox_ready(void* context);
// After an attach or a reopen: finished, or both sources updated; then the
// reactor's write source.
void relay_settle(SSHReactor* reactor, uint64_t index);

// Binds a stream to an opened channel, into the relay (index, generation),
// or into a new slot when generation is 0. The stream's state must be
// `expected`. On success the slot holds the caller's stream reference.
int relay_bind_stream(SSHReactor* reactor, RelayRef* out, uint64_t index, uint64_t generation, uint64_t token,
                      RelayStream* stream, int32_t expected);

// The sources' handlers (relay_io.cpp).
void relay_on_socket_event(void* context);
void relay_on_source_cancel(void* context);
// Runs finish-incoming of the stream's transform into its to-socket buffer.
int relay_finish_incoming(RelayStream* stream);
int relay_append_to_buffer(void* target, const unsigned char* bytes, size_t length);

// Atomic views of the stream fields other queues see.
int32_t relay_stream_exchange_fd(RelayStream* stream, int32_t fd);
bool relay_stream_change_state(RelayStream* stream, int32_t from, int32_t to);
void relay_stream_set_state(RelayStream* stream, int32_t state);
