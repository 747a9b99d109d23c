// What the packet reader hands received messages to. The connection core
// provides these; each gets the connection's reactor as its first argument.
#pragma once

#include <cstddef>
#include <cstdint>

struct SSHReactor;

// KEXINIT, NEWKEYS and messages 30 to 49. The packet is allocated through the
// transport's allocator and belongs to the handler from here on.
void ssh_handshake_on_kex_packet(SSHReactor* reactor, unsigned char* packet, size_t length);
void ssh_handshake_on_service_accept(SSHReactor* reactor, const unsigned char* payload, size_t length);
// USERAUTH_FAILURE, USERAUTH_SUCCESS, USERAUTH_BANNER and message 60.
void ssh_auth_on_message(SSHReactor* reactor, const unsigned char* payload, size_t length);
// REQUEST_SUCCESS (true) and REQUEST_FAILURE (false).
void ssh_reactor_on_global_reply(SSHReactor* reactor, bool success);
// Queues a copy of a prebuilt reply packet for sending; 0 or an error code.
int ssh_reactor_queue_raw_packet(SSHReactor* reactor, const unsigned char* bytes, size_t length);

void ssh_channel_on_open_confirmation(SSHReactor* reactor, uint32_t channel, uint32_t sender, uint32_t window,
                                      uint32_t max_packet);
void ssh_channel_on_open_failure(SSHReactor* reactor, uint32_t channel, uint32_t reason);
void ssh_channel_on_window_adjust(SSHReactor* reactor, uint32_t channel, uint32_t bytes);
// stream 0 for CHANNEL_DATA, else the extended data type code.
void ssh_channel_on_data(SSHReactor* reactor, uint32_t channel, uint32_t stream, const unsigned char* data,
                         size_t length);
void ssh_channel_on_eof(SSHReactor* reactor, uint32_t channel);
void ssh_channel_on_close(SSHReactor* reactor, uint32_t channel);
void ssh_channel_on_request_success(SSHReactor* reactor, uint32_t channel);
void ssh_channel_on_request_failure(SSHReactor* reactor, uint32_t channel);
void ssh_channel_on_exit_status(SSHReactor* reactor, uint32_t channel, uint32_t status);
// Queues CHANNEL_FAILURE for a request that wants a reply; false when
// queueing failed (the connection has then been failed).
bool ssh_channel_reply_failure(SSHReactor* reactor, uint32_t channel);
