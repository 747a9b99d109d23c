// Connection validation: the keepalive global request that goes out before
// new channel work after a long silence (or when asked), its reply timer and
// the reply.
//
// A reply that is late is not a dead server when the connection is visibly
// moving: on a slow uplink the keepalive waits behind everything written
// before it. So when the reply timer fires and, since it was armed, the
// server has been heard from (every inbound packet refreshes the last
// activity) or its TCP has acknowledged more of our bytes, the timer is
// armed again; only a whole timeout without either fails the connection.
#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "ssh/core/channel.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/transport/errors.h"
#include "ssh/transport/handlers.h"

const unsigned char SSH_KEEPALIVE_PACKET[28] = {80,  0,   0,   0,   22,  'k', 'e', 'e', 'p', 'a', 'l', 'i', 'v', 'e',
                                                '@', 'i', 'v', 'r', 'e', 'l', 's', 's', 'h', '.', 'o', 'r', 'g', 1};

namespace {

constexpr uint64_t kNsPerMs = 1000000ull;

const char* reason_of(const SSHReactor* reactor) {
  return reactor->validation_reason ? reactor->validation_reason : SSH_VALIDATION_DEFAULT_REASON;
}

uint64_t timeout_ms_of(const SSHReactor* reactor) {
  return reactor->validation_timeout_ms ? reactor->validation_timeout_ms : SSH_VALIDATION_TIMEOUT_MS;
}

// Bytes of ours the server's TCP has acknowledged (0 when unknown).
uint64_t bytes_acked(const SSHReactor* reactor) {
  tcp_info info{};
  socklen_t length = sizeof info;
  if (reactor->socket < 0 || getsockopt(reactor->socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return 0;
  return info.tcpi_bytes_acked;
}

// Whether bytes of ours wait for the server's TCP to acknowledge them.
bool bytes_unacknowledged(const SSHReactor* reactor) {
  int queued = 0;
  return reactor->socket >= 0 && ioctl(reactor->socket, SIOCOUTQ, &queued) == 0 && queued > 0;
}

int arm_after(SSHReactor* reactor, uint64_t delay_ns) {
  ssh_reactor_cancel_validation_timer(reactor);
  reactor->validation_armed_at = ssh_reactor_now();
  reactor->validation_acked = bytes_acked(reactor);
  ReactorTimerContext* context = nullptr;
  reactor->validation_timer = ssh_reactor_make_timer(reactor, delay_ns, ssh_reactor_on_validation_timeout, &context);
  if (!reactor->validation_timer) return SSH_ERROR_ALLOC;
  context->generation = reactor->validation_generation;
  return 0;
}

}  // namespace

int ssh_reactor_queue_keepalive(SSHReactor* reactor) {
  if (reactor->keepalive_outstanding) return 0;
  for (uint64_t j = 0; j < reactor->ops_count; ++j) {
    if (ssh_reactor_op_at(reactor, j)->type != CHANNEL_OP_KEEPALIVE) continue;
    if (j > 0 && !ssh_reactor_front_op_in_flight(reactor)) ssh_reactor_move_op_to_front(reactor, j);
    return 0;
  }
  auto* packet = static_cast<unsigned char*>(std::malloc(sizeof SSH_KEEPALIVE_PACKET));
  if (!packet) return SSH_ERROR_ALLOC;
  std::memcpy(packet, SSH_KEEPALIVE_PACKET, sizeof SSH_KEEPALIVE_PACKET);
  ChannelOp op{};
  op.type = CHANNEL_OP_KEEPALIVE;
  op.payload = packet;
  op.length = sizeof SSH_KEEPALIVE_PACKET;
  int result = ssh_reactor_push_op(reactor, !ssh_reactor_front_op_in_flight(reactor), op);
  if (result != 0) std::free(packet);
  return result;
}

int ssh_reactor_on_keepalive_sent(SSHReactor* reactor) {
  ssh_log(SSH_LOG_VALIDATION, SSH_LOG_NOTICE, "Sent SSH global request ping");
  reactor->keepalive_outstanding = true;
  if (!reactor->validation_pending) {
    reactor->validation_pending = true;
    reactor->validation_timeout_ms = SSH_VALIDATION_TIMEOUT_MS;
    if (!reactor->validation_reason) {
      reactor->validation_reason = static_cast<char*>(std::malloc(sizeof SSH_VALIDATION_DEFAULT_REASON));
      if (!reactor->validation_reason) {
        ssh_reactor_fail(reactor, REACTOR_OP_VALIDATION, SSH_ERROR_ALLOC);
        return SSH_ERROR_ALLOC;
      }
      std::memcpy(reactor->validation_reason, SSH_VALIDATION_DEFAULT_REASON, sizeof SSH_VALIDATION_DEFAULT_REASON);
    }
  }
  int result = ssh_reactor_arm_validation_timer(reactor);
  if (result != 0) ssh_reactor_fail(reactor, REACTOR_OP_VALIDATION, result);
  return result;
}

int ssh_reactor_arm_validation_timer(SSHReactor* reactor) {
  uint64_t timeout_ms = timeout_ms_of(reactor);
  if (timeout_ms > SSH_MAX_TIMEOUT_MS) return SSH_ERROR_INVAL;
  return arm_after(reactor, timeout_ms * kNsPerMs);
}

void ssh_reactor_on_validation_timeout(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  if (context->generation != reactor->validation_generation ||
      context->source != static_cast<void*>(reactor->validation_timer) || !reactor->validation_pending ||
      reactor->state == REACTOR_TEARING_DOWN || reactor->state == REACTOR_TORN_DOWN)
    return;
  bool heard = reactor->last_activity > reactor->validation_armed_at;
  // Acknowledgements count while more of our bytes wait for them: a stopped
  // server's kernel still acknowledges the keepalive itself.
  bool moving = bytes_acked(reactor) > reactor->validation_acked && bytes_unacknowledged(reactor);
  if (reactor->keepalive_outstanding && (heard || moving)) {
    ssh_log(SSH_LOG_VALIDATION, SSH_LOG_DEBUG,
            "SSH connection is still moving while the reply to the validation is pending; waiting on for %{public}s",
            reason_of(reactor));
    int result = ssh_reactor_arm_validation_timer(reactor);
    if (result != 0) ssh_reactor_fail(reactor, REACTOR_OP_VALIDATION, result);
    return;
  }
  reactor->validation_pending = false;
  ssh_reactor_cancel_validation_timer(reactor);
  ssh_log(SSH_LOG_VALIDATION, SSH_LOG_ERROR, "SSH global request timed out for %{public}s", reason_of(reactor));
  ssh_reactor_fail(reactor, REACTOR_OP_VALIDATION, SSH_ERROR_TIMEOUT);
}

void ssh_reactor_on_global_reply(SSHReactor* reactor, bool success) {
  reactor->last_activity = ssh_reactor_now();
  ssh_log(SSH_LOG_VALIDATION, SSH_LOG_DEBUG, "Received global request response success=%{public}s",
          success ? "true" : "false");
  reactor->keepalive_outstanding = false;
  ssh_log(SSH_LOG_VALIDATION, SSH_LOG_DEBUG, "SSH validation succeeded for %{public}s", reason_of(reactor));
  reactor->validation_pending = false;
  ssh_reactor_cancel_validation_timer(reactor);
  std::free(reactor->validation_reason);
  reactor->validation_reason = nullptr;
}

int ssh_reactor_validate(SSHReactor* reactor, const char* reason, size_t reason_length, uint64_t timeout_ms) {
  ssh_reactor_assert_queue(reactor);
  if (!ssh_reactor_is_active(reactor) || timeout_ms == 0 || timeout_ms > SSH_MAX_TIMEOUT_MS) return SSH_ERROR_INVAL;
  if (reactor->validation_pending) return 0;
  if (!reason) {
    reason = SSH_VALIDATION_DEFAULT_REASON;
    reason_length = sizeof SSH_VALIDATION_DEFAULT_REASON - 1;
  }
  if (reason_length > 0x7FFFFFFF) return SSH_ERROR_INVAL;
  auto* copy = static_cast<char*>(std::malloc(reason_length + 1));
  if (!copy) return SSH_ERROR_ALLOC;
  std::memcpy(copy, reason, reason_length);
  copy[reason_length] = '\0';
  ssh_log(SSH_LOG_VALIDATION, SSH_LOG_NOTICE, "Poking SSH session for %{public}s", copy);
  int result = ssh_reactor_queue_keepalive(reactor);
  if (result != 0) {
    ssh_log(SSH_LOG_VALIDATION, SSH_LOG_ERROR, "Failed to queue SSH global request ping for %{public}s code=%{public}d",
            copy, result);
    std::free(copy);
    return result;
  }
  std::free(reactor->validation_reason);
  reactor->validation_reason = copy;
  reactor->validation_pending = true;
  reactor->validation_timeout_ms = timeout_ms;
  ssh_reactor_update_write_source(reactor);
  return 0;
}
