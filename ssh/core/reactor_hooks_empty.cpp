// The reactor's calls into relays, for a connection that has none yet: the
// relay table stays empty, so each call finds nothing to do. Each function
// moves to the relay module as it is written.
#include "ssh/core/reactor.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/session_pool.h"

void ssh_reactor_suspend_relays(SSHReactor*) {}

// No relay to reopen yet: the failed connection is simply dropped.
void ssh_relay_recover(SessionPool* pool, uint64_t index, uint64_t generation, SSHReactor*) {
  ssh_pool_post_drop_session(pool, index, generation);
}
