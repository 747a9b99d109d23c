// What the channel layer tells the owners of channels: relays and remote
// commands. (Bridge connections are told through bridge_client.h.) All run
// on the reactor's queue.
#pragma once

#include <cstddef>
#include <cstdint>

struct SSHReactor;
struct ChannelSlot;
struct CommandExecution;

// Relays. A relay is named by the (index, generation) stored as the
// channel's owner; the token lets it check that the channel is still its.
// Server bytes (stream 0) on a relay channel: 0 or a code.
int ssh_relay_deliver(SSHReactor* reactor, ChannelSlot* slot, uint64_t token, const unsigned char* bytes,
                      size_t length);
// The server's EOF on a relay channel: 0, or -14 when the relay is gone.
int ssh_relay_on_channel_eof(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token);
// The channel was freed after both CLOSE messages: 0 or a code.
int ssh_relay_on_channel_released(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token);
// The channel's outgoing bytes have all been written: 0, or -14 when the
// relay no longer matches the channel.
int ssh_relay_on_channel_drained(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token);
// The channel began closing while the relay had it open.
void ssh_relay_on_channel_closing(SSHReactor* reactor, uint64_t index, uint64_t generation, uint64_t token);
// The reactor stops: relays whose local socket was never attached let go of
// their channel (before the channel slots are stopped) ...
void ssh_relay_stop_unattached(SSHReactor* reactor);
// ... and every relay that still holds a stream is removed (after).
void ssh_relay_remove_streams(SSHReactor* reactor);

// Remote commands.
void ssh_command_exec_on_open(CommandExecution* execution, uint64_t token, int32_t result, uint32_t reason);
void ssh_command_exec_on_accepted(CommandExecution* execution);
void ssh_command_exec_on_refused(CommandExecution* execution, int code);
// stream 0 standard output, 1 standard error.
void ssh_command_exec_append_output(CommandExecution* execution, uint32_t stream, const unsigned char* bytes,
                                    size_t length);
void ssh_command_exec_on_exit_status(CommandExecution* execution, uint32_t status);
// The channel was freed after both CLOSE messages.
void ssh_command_exec_on_channel_end(CommandExecution* execution);
// The reactor stops while the command's channel exists.
void ssh_command_exec_on_teardown(CommandExecution* execution);
