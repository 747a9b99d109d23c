// Records the sockets a test program makes while a recording runs: which call
// made each one and the type or flags word it was given, so a test can show
// that a descriptor was non-blocking and close-on-exec from its creation.
// Only calls from threads other than the recording one count (the library's
// queues, not the test's own clients); a test's stand-ins on those threads
// mark their own sockets with SocketCreationsIgnored.
#pragma once

#include <string>
#include <vector>

namespace ivrel::test {

struct SocketCreation {
  std::string call;  // "socket", "socketpair", "accept" or "accept4"
  int flags;         // SOCK_* bits given (none for accept)
};

void socket_creations_start();
std::vector<SocketCreation> socket_creations_stop();
// Whether the call gave both SOCK_CLOEXEC and SOCK_NONBLOCK.
bool socket_creation_complete(const SocketCreation& creation);

// Sockets made on this thread while it lives are not recorded.
class SocketCreationsIgnored {
 public:
  SocketCreationsIgnored();
  ~SocketCreationsIgnored();
  SocketCreationsIgnored(const SocketCreationsIgnored&) = delete;
  SocketCreationsIgnored& operator=(const SocketCreationsIgnored&) = delete;
};

}  // namespace ivrel::test
