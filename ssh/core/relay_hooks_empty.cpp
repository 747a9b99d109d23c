// What the channel layer calls in the relays, for a connection core that has
// no relays yet: nothing makes a relay channel, so no call reaches these but
// the stream release. Each moves to the relay module as it is written.
#include <cstdlib>

#include "ssh/core/channel_owners.h"
#include "ssh/core/relay_stream.h"
#include "ssh/transport/errors.h"

void ssh_relay_stream_release(RelayStream* stream) {
  if (!stream) return;
  ssh_channel_buffer_free(&stream->to_channel);
  ssh_channel_buffer_free(&stream->to_socket);
  std::free(stream->route_text);
  std::free(stream);
}

int ssh_relay_deliver(SSHReactor*, ChannelSlot*, uint64_t, const unsigned char*, size_t) { return SSH_ERROR_PROTO; }
int ssh_relay_on_channel_eof(SSHReactor*, uint64_t, uint64_t, uint64_t) { return SSH_ERROR_PROTO; }
int ssh_relay_on_channel_released(SSHReactor*, uint64_t, uint64_t, uint64_t) { return 0; }
int ssh_relay_on_channel_drained(SSHReactor*, uint64_t, uint64_t, uint64_t) { return SSH_ERROR_PROTO; }
void ssh_relay_on_channel_closing(SSHReactor*, uint64_t, uint64_t, uint64_t) {}
void ssh_relay_stop_unattached(SSHReactor*) {}
void ssh_relay_remove_streams(SSHReactor*) {}
