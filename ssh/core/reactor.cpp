// The SSH reactor: creation, socket sources and their rules, the read pump,
// the connected phase, failure, stop, teardown and the final free.
#include "ssh/core/reactor.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/core/handshake.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor_hooks.h"
#include "ssh/transport/errors.h"

namespace {

constexpr char kQueueLabel[] = "org.ivrelssh.SSHReactor";
constexpr uint32_t kSessionLost = BRIDGE_EVENT_SESSION_LOST;

void set_failed(SSHReactor* reactor) { std::atomic_ref<bool>(reactor->failed).store(true, std::memory_order_release); }

void final_free(SSHReactor* reactor) {
  slot_table_free(&reactor->relays);
  slot_table_free(&reactor->bridges);
  dispatch_queue_t queue = reactor->queue;
  void (*completion)(void*) = reactor->teardown_completion;
  void* argument = reactor->teardown_argument;
  std::free(reactor);
  if (completion) completion(argument);
  dispatch_release(queue);  // the reactor's own reference
}

void maybe_free(SSHReactor* reactor) {
  if (reactor->state == REACTOR_TORN_DOWN && reactor->pending_callbacks == 0) final_free(reactor);
}

void on_read_event(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  if (reactor->read_handler) reactor->read_handler(reactor);
}

// While the server keeps sending, one read can go on for many MiB. The
// passes queued behind it (the relays' received bytes on their way to their
// sockets and inboxes, the bridge streams', window adjustments and other
// queued packets) would wait for all of it, with every byte read meanwhile
// held in the relays' buffers: after a slice of packets a read lets them run
// and goes on behind them.
constexpr unsigned kReadSlice = 32;

bool passes_waiting(const SSHReactor* reactor) {
  return !reactor->kex_in_progress &&
         (reactor->relay_flush_queued || reactor->bridge_flush_queued || reactor->flush_queued);
}

void continue_read(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  reactor->read_continues = false;
  on_read_event(reactor);
  ssh_reactor_drop_pending(reactor);  // may free the reactor
}

void continue_read_later(SSHReactor* reactor) {
  if (reactor->read_continues) return;
  reactor->read_continues = true;
  ssh_reactor_add_pending(reactor);
  dispatch_async_f(reactor->queue, reactor, continue_read);
}

void on_write_event(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  if (reactor->write_handler) reactor->write_handler(reactor);
}

void on_socket_source_cancel(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  --reactor->socket_sources_left;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG,
          "SSH socket dispatch source cancelled; remaining dispatch sources=%{public}zu socket=%{public}lld",
          static_cast<size_t>(reactor->socket_sources_left), static_cast<long long>(reactor->socket));
  if (reactor->socket_sources_left == 0 && reactor->socket >= 0) {
    ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG, "Closing SSH socket %{public}lld after all dispatch sources cancelled",
            static_cast<long long>(reactor->socket));
    close(reactor->socket);
    reactor->socket = -1;
  }
  ssh_reactor_drop_pending(reactor);
}

dispatch_source_t make_socket_source(SSHReactor* reactor, dispatch_source_type_t type, int socket,
                                     dispatch_function_t handler) {
  dispatch_source_t source = dispatch_source_create(type, static_cast<uintptr_t>(socket), 0, reactor->queue);
  if (!source) return nullptr;
  dispatch_set_context(source, reactor);
  dispatch_source_set_event_handler_f(source, handler);
  dispatch_source_set_cancel_handler_f(source, on_socket_source_cancel);
  return source;
}

void on_readable(SSHReactor* reactor) {
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG, "SSH socket became readable");
  if (!ssh_reactor_can_read(reactor)) return;
  ssh_reactor_read_pump(reactor);
  if (reactor->started && ssh_reactor_is_active(reactor) && !reactor->kex_in_progress)
    ssh_reactor_update_write_source(reactor);
}

void on_writable(SSHReactor* reactor) {
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG, "SSH socket became writable");
  if (!ssh_reactor_can_write(reactor)) return;
  dispatch_suspend(reactor->write_source);
  reactor->write_resumed = false;
  if (ssh_reactor_write_pump(reactor) && !reactor->kex_in_progress) ssh_reactor_update_write_source(reactor);
}

void start_on_queue(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  if (reactor->started || (reactor->state != REACTOR_ACTIVE && reactor->state != REACTOR_FAILED)) return;
  reactor->phase = REACTOR_PHASE_CONNECTED;
  reactor->started = true;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_INFO, "Started SSH reactor");
  if (reactor->kex_in_progress)
    ssh_handshake_install_kex_handlers(reactor);
  else
    ssh_reactor_install_connected_handlers(reactor);
}

// Cancels a socket source, resuming it first when it is inactive or
// suspended: otherwise its cancel handler would never run.
void cancel_socket_source(dispatch_source_t* field, bool* resumed) {
  if (!*field) return;
  // Cancelled before it is resumed, a suspended source is not watched again
  // on its way out (a wake-up for nothing). It must be resumed before its
  // cancellation completes and before its last reference goes.
  dispatch_source_cancel(*field);
  if (!*resumed) dispatch_resume(*field);
  *resumed = true;
  dispatch_release(*field);
  *field = nullptr;
}

void stop(SSHReactor* reactor) {
  ssh_reactor_cancel_source(&reactor->kex_timer);
  if (reactor->state == REACTOR_TEARING_DOWN || reactor->state == REACTOR_TORN_DOWN) return;
  // A handshake still running is answered now: its completion is owed once.
  if (reactor->phase == REACTOR_PHASE_HANDSHAKE) ssh_handshake_fail(reactor, SSH_ERROR_SOCKET_DISCONNECT);
  reactor->state = REACTOR_TEARING_DOWN;
  reactor->validation_pending = false;
  ssh_reactor_cancel_validation_timer(reactor);
  std::free(reactor->validation_reason);
  reactor->validation_reason = nullptr;
  bridge_conn_fail_all(reactor, kSessionLost);
  std::free(reactor->bridge_read_buffer);
  reactor->bridge_read_buffer = nullptr;
  ssh_reactor_stop_channels(reactor);
  cancel_socket_source(&reactor->read_source, &reactor->read_resumed);
  cancel_socket_source(&reactor->write_source, &reactor->write_resumed);
}

// Runs with the teardown's own reference on the queue, taken by
// ssh_reactor_teardown; the final free releases only the reactor's own.
void teardown_on_queue(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  dispatch_queue_t queue = reactor->queue;
  if (reactor->state != REACTOR_TORN_DOWN) {
    stop(reactor);
    if (reactor->transport) ssh_kex_reset(reactor->transport, &reactor->kex);
    reactor->channels_freed += ssh_reactor_free_live_channels(reactor);
    ssh_reactor_free_ops(reactor);
    reactor->keepalive_outstanding = false;
    ssh_reactor_free_channel_table(reactor);
    if (reactor->transport) ssh_transport_free(reactor->transport);
    reactor->transport = nullptr;
    reactor->read_source = nullptr;
    reactor->write_source = nullptr;
    reactor->recovery_pool = nullptr;
    reactor->recovery_index = 0;
    reactor->recovery_generation = 0;
    reactor->state = REACTOR_TORN_DOWN;
    maybe_free(reactor);
  }
  // Released last: the queue outlives a final free that ran above.
  dispatch_release(queue);
}

}  // namespace

// The clock of the reactor's timers.
uint64_t ssh_reactor_now(void) { return dispatch_time(DISPATCH_TIME_NOW, 0); }

SSHReactor* ssh_reactor_create(int socket, SshTransport* transport) {
  auto* reactor = static_cast<SSHReactor*>(std::calloc(1, sizeof(SSHReactor)));
  if (!reactor) {
    close(socket);
    return nullptr;
  }
  reactor->socket = -1;
  reactor->transport = transport;
  reactor->last_activity = ssh_reactor_now();
  reactor->keys_installed_at = reactor->last_activity;
  reactor->queue = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
  if (!reactor->queue) {
    close(socket);
    std::free(reactor);
    return nullptr;
  }
  reactor->read_source = make_socket_source(reactor, DISPATCH_SOURCE_TYPE_READ, socket, on_read_event);
  if (!reactor->read_source) {
    dispatch_release(reactor->queue);
    ssh_kex_reset(transport, &reactor->kex);
    slot_table_free(&reactor->relays);
    slot_table_free(&reactor->bridges);
    close(socket);
    std::free(reactor);
    return nullptr;
  }
  reactor->socket = socket;
  reactor->socket_sources_left = 1;
  ++reactor->pending_callbacks;
  reactor->write_source = make_socket_source(reactor, DISPATCH_SOURCE_TYPE_WRITE, socket, on_write_event);
  if (!reactor->write_source) {
    // The read source's cancel handler closes the socket and, the reactor
    // being torn down, frees it.
    ssh_kex_reset(transport, &reactor->kex);
    slot_table_free(&reactor->relays);
    slot_table_free(&reactor->bridges);
    reactor->state = REACTOR_TORN_DOWN;
    dispatch_source_t read_source = reactor->read_source;
    reactor->read_source = nullptr;
    reactor->transport = nullptr;  // the caller's to free
    dispatch_activate(read_source);
    dispatch_source_cancel(read_source);
    dispatch_release(read_source);
    return nullptr;
  }
  reactor->socket_sources_left = 2;
  ++reactor->pending_callbacks;
  return reactor;
}

void ssh_reactor_start(SSHReactor* reactor) { dispatch_async_f(reactor->queue, reactor, start_on_queue); }

void ssh_reactor_install_connected_handlers(SSHReactor* reactor) {
  reactor->read_handler = on_readable;
  reactor->write_handler = on_writable;
  ssh_reactor_want_read(reactor, true);
  if (!reactor->kex_in_progress) ssh_reactor_update_write_source(reactor);
  // Bytes the transport already holds raise no socket event.
  on_readable(reactor);
}

void ssh_reactor_teardown(SSHReactor* reactor, void (*completion)(void*), void* argument) {
  reactor->teardown_completion = completion;
  reactor->teardown_argument = argument;
  dispatch_retain(reactor->queue);
  dispatch_async_f(reactor->queue, reactor, teardown_on_queue);
}

int ssh_reactor_teardown_stats(SSHReactor* reactor, uint64_t* created, uint64_t* freed) {
  ssh_reactor_assert_queue(reactor);
  stop(reactor);
  if (reactor->transport) reactor->channels_freed += ssh_reactor_free_live_channels(reactor);
  if (created) *created = reactor->channels_created;
  if (freed) *freed = reactor->channels_freed;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_NOTICE,
          "SSH reactor teardown complete; channels created=%{public}zu freed=%{public}zu live=%{public}zu "
          "result=%{public}d",
          static_cast<size_t>(reactor->channels_created), static_cast<size_t>(reactor->channels_freed),
          static_cast<size_t>(reactor->channels_created - reactor->channels_freed), 0);
  return 0;
}

void ssh_reactor_fail(SSHReactor* reactor, int operation, int code) {
  ssh_reactor_assert_queue(reactor);
  // Only an active reactor fails: a second failure must not run recovery
  // again or move a stopping reactor back.
  if (reactor->state != REACTOR_ACTIVE) return;
  set_failed(reactor);
  char* reason = reactor->validation_reason;
  reactor->validation_reason = nullptr;
  reactor->state = REACTOR_FAILED;
  reactor->validation_pending = false;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR,
          "Failing SSH session operation=%{public}d error=%{public}d reason=%{public}s", operation, code,
          reason ? reason : "none");
  ssh_reactor_cancel_validation_timer(reactor);
  ssh_reactor_cancel_source(&reactor->kex_timer);
  bridge_conn_fail_all(reactor, kSessionLost);
  if (reactor->started) {
    if (reactor->read_resumed) {
      dispatch_suspend(reactor->read_source);
      reactor->read_resumed = false;
    }
    if (reactor->write_resumed) {
      dispatch_suspend(reactor->write_source);
      reactor->write_resumed = false;
    }
    ssh_reactor_suspend_relays(reactor);
  }
  if (reactor->recovery_pool)
    ssh_relay_recover(reactor->recovery_pool, reactor->recovery_index, reactor->recovery_generation, reactor);
  std::free(reason);
  if (reactor->phase == REACTOR_PHASE_AUTHENTICATION)
    ssh_auth_fail_reactor(reactor, code);
  else if (reactor->phase == REACTOR_PHASE_HANDSHAKE)
    ssh_handshake_fail(reactor, code);
}

dispatch_queue_t ssh_reactor_queue(const SSHReactor* reactor) { return reactor ? reactor->queue : nullptr; }

void ssh_reactor_assert_queue(const SSHReactor* reactor) { dispatch_assert_queue(reactor->queue); }

bool ssh_reactor_is_active(const SSHReactor* reactor) {
  return reactor->state == REACTOR_ACTIVE && reactor->transport != nullptr;
}

bool ssh_reactor_is_failed(const SSHReactor* reactor) {
  return std::atomic_ref<bool>(const_cast<SSHReactor*>(reactor)->failed).load(std::memory_order_acquire);
}

void ssh_reactor_set_recovery_target(SSHReactor* reactor, SessionPool* pool, uint64_t index, uint64_t generation) {
  reactor->recovery_pool = pool;
  reactor->recovery_index = index;
  reactor->recovery_generation = generation;
}

SessionPool* ssh_reactor_take_recovery_target(SSHReactor* reactor, uint64_t* index, uint64_t* generation) {
  ssh_reactor_assert_queue(reactor);
  SessionPool* pool = reactor->recovery_pool;
  if (index) *index = reactor->recovery_index;
  if (generation) *generation = reactor->recovery_generation;
  reactor->recovery_pool = nullptr;
  reactor->recovery_index = 0;
  reactor->recovery_generation = 0;
  return pool;
}

void ssh_reactor_set_source_active(SSHReactor* reactor, dispatch_source_t source, bool wanted, bool* resumed) {
  if (!source || reactor->state == REACTOR_TEARING_DOWN || reactor->state == REACTOR_TORN_DOWN) return;
  if (wanted == *resumed) return;
  if (wanted)
    dispatch_resume(source);
  else
    dispatch_suspend(source);
  *resumed = wanted;
}

void ssh_reactor_want_read(SSHReactor* reactor, bool wanted) {
  if (!reactor->started) return;
  ssh_reactor_set_source_active(reactor, reactor->read_source, wanted && ssh_reactor_is_active(reactor),
                                &reactor->read_resumed);
}

void ssh_reactor_want_write(SSHReactor* reactor, bool wanted) {
  if (!reactor->started) return;
  ssh_reactor_set_source_active(reactor, reactor->write_source, wanted && ssh_reactor_is_active(reactor),
                                &reactor->write_resumed);
}

namespace {

// Whether queued operations are written by a pass on the reactor's queue: the
// connected handlers hold the socket and it is not known to be full.
bool writes_by_pass(const SSHReactor* reactor) {
  return !reactor->write_resumed && reactor->write_handler == on_writable;
}

// A write pass queued on the reactor's own queue: it runs on the same worker
// right after the work that queued operations, when all of them are there.
void flush_on_queue(void* context) {
  auto* reactor = static_cast<SSHReactor*>(context);
  reactor->flush_queued = false;
  if (reactor->started && ssh_reactor_is_active(reactor) && !reactor->kex_in_progress && writes_by_pass(reactor) &&
      ssh_reactor_write_pump(reactor))
    ssh_reactor_update_write_source(reactor);
  ssh_reactor_drop_pending(reactor);
}

}  // namespace

void ssh_reactor_update_write_source(SSHReactor* reactor) {
  if (!reactor->started || reactor->kex_in_progress) return;
  bool waiting = ssh_reactor_ops_waiting(reactor) && ssh_reactor_is_active(reactor);
  // With the connected handlers and a socket not known to be full, queued
  // operations are written by a pass queued behind the current work instead
  // of by resuming the write source (a wake-up of the event thread, a hand-off
  // to a worker and two changes of the watch for every batch of packets).
  if (waiting && writes_by_pass(reactor)) {
    if (!reactor->flush_queued) {
      reactor->flush_queued = true;
      ssh_reactor_add_pending(reactor);
      dispatch_async_f(reactor->queue, reactor, flush_on_queue);
    }
    return;
  }
  ssh_reactor_set_source_active(reactor, reactor->write_source, waiting, &reactor->write_resumed);
}

bool ssh_reactor_can_read(const SSHReactor* reactor) {
  return reactor->started && ssh_reactor_is_active(reactor) && reactor->read_resumed;
}

bool ssh_reactor_can_write(const SSHReactor* reactor) {
  return reactor->started && ssh_reactor_is_active(reactor) && reactor->write_resumed;
}

bool ssh_reactor_write_done(SSHReactor* reactor, int result) {
  if (result == SSH_ERROR_EAGAIN) {
    ssh_reactor_want_write(reactor, true);
    return false;
  }
  if (result != 0) {
    ssh_reactor_fail(reactor, REACTOR_OP_WRITE, result);
    return false;
  }
  return true;
}

void ssh_reactor_read_pump(SSHReactor* reactor) {
  for (unsigned packets = 0; ssh_reactor_can_read(reactor); ++packets) {
    if (packets >= kReadSlice && passes_waiting(reactor)) {
      continue_read_later(reactor);
      return;
    }
    int result = ssh_transport_read_packet(reactor->transport, reactor);
    if (!reactor->started || !ssh_reactor_is_active(reactor)) return;
    if (result < 0 && result != SSH_ERROR_EAGAIN) {
      ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR, "SSH transport read failed with code %{public}d", result);
      ssh_reactor_fail(reactor, REACTOR_OP_READ, result);
      return;
    }
    if (result >= 0) {
      reactor->last_activity = ssh_reactor_now();
      if (reactor->kex.state == SSH_KEX_AWAITING) {
        int driven = ssh_handshake_drive_kex(reactor);
        if (driven != 0) {
          ssh_reactor_fail(reactor, REACTOR_OP_READ, driven);
          return;
        }
      }
      if (ssh_handshake_rekey_if_due(reactor, REACTOR_OP_READ)) return;
    }
    if (result == SSH_ERROR_EAGAIN || !reactor->read_resumed) return;
  }
}

void ssh_reactor_add_pending(SSHReactor* reactor) { ++reactor->pending_callbacks; }

void ssh_reactor_drop_pending(SSHReactor* reactor) {
  ssh_reactor_assert_queue(reactor);
  --reactor->pending_callbacks;
  maybe_free(reactor);
}

void ssh_reactor_cancel_source(dispatch_source_t* field) {
  if (!*field) return;
  dispatch_source_cancel(*field);
  dispatch_release(*field);
  *field = nullptr;
}

void ssh_reactor_cancel_tracked_source(SSHReactor*, dispatch_source_t* field, bool* resumed) {
  cancel_socket_source(field, resumed);
}

bool ssh_reactor_prepare_fd(int fd) {
  // Most descriptors come made so (accept4, socketpair): only what is
  // missing is set.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || (!(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)) return false;
  int descriptor_flags = fcntl(fd, F_GETFD);
  return descriptor_flags >= 0 &&
         ((descriptor_flags & FD_CLOEXEC) || fcntl(fd, F_SETFD, descriptor_flags | FD_CLOEXEC) == 0);
}

ReactorTimerContext* ssh_reactor_new_timer_context(SSHReactor* reactor, void* word) {
  auto* context = static_cast<ReactorTimerContext*>(std::calloc(1, sizeof(ReactorTimerContext)));
  if (!context) return nullptr;
  context->reactor = reactor;
  context->source = word;
  return context;
}

void ssh_reactor_on_timer_context_cancel(void* data) {
  auto* context = static_cast<ReactorTimerContext*>(data);
  SSHReactor* reactor = context->reactor;
  std::free(context);
  ssh_reactor_drop_pending(reactor);
}

dispatch_source_t ssh_reactor_make_timer(SSHReactor* reactor, uint64_t delay_ns, dispatch_function_t handler,
                                         ReactorTimerContext** context_out) {
  ReactorTimerContext* context = ssh_reactor_new_timer_context(reactor, nullptr);
  if (!context) return nullptr;
  dispatch_source_t timer = dispatch_source_create(DISPATCH_SOURCE_TYPE_TIMER, 0, 0, reactor->queue);
  if (!timer) {
    std::free(context);
    return nullptr;
  }
  context->source = timer;
  ssh_reactor_add_pending(reactor);
  dispatch_set_context(timer, context);
  dispatch_source_set_cancel_handler_f(timer, ssh_reactor_on_timer_context_cancel);
  dispatch_source_set_event_handler_f(timer, handler);
  dispatch_time_t start = delay_ns == DISPATCH_TIME_FOREVER
                              ? DISPATCH_TIME_FOREVER
                              : dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(delay_ns));
  dispatch_source_set_timer(timer, start, DISPATCH_TIME_FOREVER, 0);
  dispatch_activate(timer);
  if (context_out) *context_out = context;
  return timer;
}

void ssh_reactor_cancel_validation_timer(SSHReactor* reactor) {
  ++reactor->validation_generation;
  ssh_reactor_cancel_source(&reactor->validation_timer);
}
