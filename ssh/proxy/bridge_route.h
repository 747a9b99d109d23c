// Routing proxy connections through socket bridges: a connection whose
// target is a socket path (or pipe name) that the SSH user cannot reach
// directly gets a bridge from the bridge manager, a stream on it, and its
// socket handed over to that stream. A bridge that died under a request is
// restarted once; a root socket that needs the sudo password waits for the
// session program's answer to the socket-preparation event.
//
// Called by the attach logic on the pool's control queue.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/socket_engine.h"
#include "ssh/core/ssh_error.h"

struct ForwarderHandle;
struct ForwardTarget;

// Routes one accepted proxy connection through a bridge of the privilege
// mode (0 plain, 1 sudo) for its socket path; ends the connection when that
// cannot be done.
void bridge_route_proxy_conn(ConnHandle connection, const char* path, size_t length, uint8_t privilege_mode,
                             ForwarderHandle forwarder, const ForwardTarget& target);
// The socket needs a sudo bridge that cannot start without the user: asks
// the forwarder's socket-preparation handler and lets the connection wait
// for its answer (ended with `error`'s close code when there is no handler
// or the answer is not 1).
void bridge_route_raise_event(ConnHandle connection, const char* path, size_t length, ForwarderHandle forwarder,
                              const ForwardTarget& target, SshError error);
