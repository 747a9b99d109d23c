// Handling of one received and decoded message by its number: transport
// messages here, everything else to the connection core's handlers.
#pragma once

#include <cstddef>

struct SshTransport;
struct SSHReactor;

// 0 when handled, or a negative code. payload_owned: the payload is an
// allocation of its own that a handler may take (then *taken is set);
// otherwise it lies inside the packet buffer and is copied where a handler
// keeps it. ext_info_allowed: this is the packet right after the first
// NEWKEYS, the only place EXT_INFO counts.
int ssh_transport_dispatch(SshTransport* transport, SSHReactor* reactor, unsigned char* payload, size_t length,
                           bool payload_owned, bool ext_info_allowed, bool* taken);
