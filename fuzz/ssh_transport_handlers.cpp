// Handlers the packet reader calls, for fuzz targets that run the reader
// without a connection core: they accept everything and keep nothing.
#include "ssh/transport/handlers.h"
#include "ssh/transport/transport.h"
#include "ssh/transport/wire.h"

// The fuzz target sets the transport whose memory the key-exchange packets
// come from.
SshTransport* g_fuzz_transport = nullptr;

void ssh_handshake_on_kex_packet(SSHReactor*, unsigned char* packet, size_t) {
  ssh_transport_mem_free(g_fuzz_transport, packet);
}
void ssh_handshake_on_service_accept(SSHReactor*, const unsigned char*, size_t) {}
void ssh_auth_on_message(SSHReactor*, const unsigned char*, size_t) {}
void ssh_reactor_on_global_reply(SSHReactor*, bool) {}
int ssh_reactor_queue_raw_packet(SSHReactor*, const unsigned char*, size_t) { return 0; }
void ssh_channel_on_open_confirmation(SSHReactor*, uint32_t, uint32_t, uint32_t, uint32_t) {}
void ssh_channel_on_open_failure(SSHReactor*, uint32_t, uint32_t) {}
void ssh_channel_on_window_adjust(SSHReactor*, uint32_t, uint32_t) {}
void ssh_channel_on_data(SSHReactor*, uint32_t, uint32_t, const unsigned char*, size_t) {}
void ssh_channel_on_eof(SSHReactor*, uint32_t) {}
void ssh_channel_on_close(SSHReactor*, uint32_t) {}
void ssh_channel_on_request_success(SSHReactor*, uint32_t) {}
void ssh_channel_on_request_failure(SSHReactor*, uint32_t) {}
void ssh_channel_on_exit_status(SSHReactor*, uint32_t, uint32_t) {}
bool ssh_channel_reply_failure(SSHReactor*, uint32_t) { return true; }
