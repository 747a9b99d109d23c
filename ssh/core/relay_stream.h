// RelayStream: the local-socket side of a relay, shared by the relay slot,
// the channel slot it is attached to and relay recovery (reference-counted).
// The channel layer reads the to-channel buffer when it writes CHANNEL_DATA
// and clears the open flags on the server's EOF and CLOSE; the relays own
// everything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/channel.h"

struct RelayTransform;
struct RelayInbox;

enum RelayStreamState : int32_t {
  RELAY_STREAM_IDLE = 0,  // detached, waiting for recovery
  RELAY_STREAM_REOPENING = 1,
  RELAY_STREAM_ATTACHING = 2,
  RELAY_STREAM_ATTACHED = 3,
  RELAY_STREAM_CLOSED = 4,
};

struct RelayStream {
  uint64_t references;    // atomic
  int32_t fd;             // atomically exchanged with -1 when the stream closes it
  int32_t state;          // RelayStreamState, compare-and-swap
  ByteBuffer to_channel;  // read from the local socket, waiting to go out as CHANNEL_DATA
  ByteBuffer to_socket;   // from the server, waiting for the local socket
  RelayInbox* inbox;      // owned reference; where to_socket goes instead of the socket, when set
  RelayInbox* outbox;     // owned reference; read before the socket, when set
  // The relay reading the outbox (set while bound, on that reactor's queue).
  SSHReactor* reader_reactor;
  uint64_t reader_index;
  uint64_t reader_generation;
  size_t to_channel_limit;
  uint64_t pending_ack;  // put into to_socket and not yet counted as consumed
  uint8_t local_open;
  uint8_t remote_open;
  uint8_t write_shut;
  RelayTransform* transform;
  uint64_t relay_number;
  uint64_t owner_key;
  int32_t route_kind;  // 0 TCP, 1 Unix socket
  char* route_text;
  size_t route_text_length;
  int32_t port;
};

// Drops one reference; the last one closes the fd, releases the transform
// and frees the stream.
void ssh_relay_stream_release(RelayStream* stream);
