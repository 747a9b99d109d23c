// What the reactor's lifecycle and the key-exchange driver call in the
// connection's other modules: user authentication, channels, the outgoing
// operation ring and relays. All run on the reactor's queue.
#pragma once

#include <cstdint>

struct SSHReactor;
struct SessionPool;

// Outgoing operations.
// Whether the write source has work: the ring is not empty, or, while a
// keepalive is outstanding, it holds more than what waits behind it.
bool ssh_reactor_ops_waiting(SSHReactor* reactor);
// Writes queued operations while the socket takes them; true when the caller
// should apply the write rule afterwards.
bool ssh_reactor_write_pump(SSHReactor* reactor);
// The front operation is partly written.
bool ssh_reactor_front_op_in_flight(SSHReactor* reactor);
// The transport holds bytes of operations not yet sent: a batch, or the
// partly written front operation.
bool ssh_reactor_output_half_written(SSHReactor* reactor);
// Sends the batch and finishes the partly written front operation; true while
// the reactor stays active and nothing is left half written.
bool ssh_reactor_flush_inflight_op(SSHReactor* reactor);
// Arms the reply timer of an outstanding validation keepalive; 0 or a code.
int ssh_reactor_arm_validation_timer(SSHReactor* reactor);
// Frees every queued operation with its payload, and the ring.
void ssh_reactor_free_ops(SSHReactor* reactor);

// Channels and relays.
// Suspends the sources of every relay in use (the connection failed).
void ssh_reactor_suspend_relays(SSHReactor* reactor);
// The reactor stops: relays and channel slots let go of the connection,
// waiting opens are answered, relay streams are removed, the relay read
// buffer is freed.
void ssh_reactor_stop_channels(SSHReactor* reactor);
// Frees the channel slots in use; how many were freed.
uint64_t ssh_reactor_free_live_channels(SSHReactor* reactor);
// Frees the channel slot table itself.
void ssh_reactor_free_channel_table(SSHReactor* reactor);
// Hands the relays of a failed connection to recovery, which also makes the
// pool drop the connection.
void ssh_relay_recover(SessionPool* pool, uint64_t index, uint64_t generation, SSHReactor* reactor);

// User authentication.
// The connection failed during authentication: end it with `code`.
void ssh_auth_fail_reactor(SSHReactor* reactor, int code);
// Finishes a half-written authentication packet: 0, -37 or a code.
int ssh_auth_flush_pending(SSHReactor* reactor);
// Authentication holds a partly sent packet.
bool ssh_auth_has_partial_packet(SSHReactor* reactor);
// A key exchange during authentication completed: give the socket back.
void ssh_auth_resume_after_rekey(SSHReactor* reactor);
