// The reactor's calls into channels, outgoing operations and relays, for a
// connection that has none of them yet: the operation ring, channel and
// relay tables stay empty, so each call finds nothing to do (the frees still
// free what the reactor allocated). Connection-protocol messages from the
// server have no receiver and end the connection as protocol errors. Each
// function moves to its own module as that module is written.
#include <cstdlib>

#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/core/session_pool.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"

namespace {

void unexpected(SSHReactor* reactor, const char* what) {
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR, "Unexpected %{public}s from the SSH server", what);
  ssh_reactor_fail(reactor, REACTOR_OP_READ, SSH_ERROR_PROTO);
}

}  // namespace

bool ssh_reactor_ops_waiting(SSHReactor* reactor) { return reactor->ops_count > 0; }

bool ssh_reactor_write_pump(SSHReactor*) { return true; }

bool ssh_reactor_front_op_in_flight(SSHReactor*) { return false; }

bool ssh_reactor_flush_inflight_op(SSHReactor* reactor) { return ssh_reactor_is_active(reactor); }

int ssh_reactor_arm_validation_timer(SSHReactor*) { return 0; }

void ssh_reactor_free_ops(SSHReactor* reactor) {
  std::free(reactor->ops);
  reactor->ops = nullptr;
  reactor->ops_head = reactor->ops_count = reactor->ops_capacity = 0;
}

void ssh_reactor_suspend_relays(SSHReactor*) {}

void ssh_reactor_stop_channels(SSHReactor* reactor) {
  std::free(reactor->relay_buffer);
  reactor->relay_buffer = nullptr;
  reactor->relay_buffer_size = 0;
}

uint64_t ssh_reactor_free_live_channels(SSHReactor*) { return 0; }

void ssh_reactor_free_channel_table(SSHReactor* reactor) {
  std::free(reactor->channels);
  reactor->channels = nullptr;
  reactor->channel_capacity = 0;
}

// No relay to reopen yet: the failed connection is simply dropped.
void ssh_relay_recover(SessionPool* pool, uint64_t index, uint64_t generation, SSHReactor*) {
  ssh_pool_post_drop_session(pool, index, generation);
}

// Messages of the packet reader that need channels.

void ssh_reactor_on_global_reply(SSHReactor*, bool) {
  // No global request is ever sent, so a reply answers nothing.
}

int ssh_reactor_queue_raw_packet(SSHReactor*, const unsigned char*, size_t) { return SSH_ERROR_BAD_USE; }

void ssh_channel_on_open_confirmation(SSHReactor* reactor, uint32_t, uint32_t, uint32_t, uint32_t) {
  unexpected(reactor, "channel message");
}
void ssh_channel_on_open_failure(SSHReactor* reactor, uint32_t, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_window_adjust(SSHReactor* reactor, uint32_t, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_data(SSHReactor* reactor, uint32_t, uint32_t, const unsigned char*, size_t) {
  unexpected(reactor, "channel message");
}
void ssh_channel_on_eof(SSHReactor* reactor, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_close(SSHReactor* reactor, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_request_success(SSHReactor* reactor, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_request_failure(SSHReactor* reactor, uint32_t) { unexpected(reactor, "channel message"); }
void ssh_channel_on_exit_status(SSHReactor* reactor, uint32_t, uint32_t) { unexpected(reactor, "channel message"); }
bool ssh_channel_reply_failure(SSHReactor* reactor, uint32_t) {
  unexpected(reactor, "channel request");
  return false;
}
