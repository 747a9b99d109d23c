// The session pool: creation, asking for a connection, making one,
// dropping one, and the shutdown.
#include "ssh/core/session_pool.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/core/auth.h"
#include "ssh/core/handshake.h"
#include "ssh/core/log.h"
#include "ssh/core/reactor.h"
#include "ssh/core/relay.h"
#include "ssh/transport/kex.h"
#include "ssh/transport/transport.h"

namespace {

// Starting size of both the slot table and the list of waiting requests; the latter then doubles
// to 8, 16 and so on.
constexpr uint64_t kFirstCapacity = 4;
// Differs from both 0 and 1, so that a zeroed pool does not already seem to know the answer.
constexpr uint8_t kUnknown = 255;

constexpr char kInvalid[] = "Invalid SSH session configuration.";
constexpr char kPoolAlloc[] = "Failed to allocate the SSH session pool.";
constexpr char kCopy[] = "Failed to copy the SSH session configuration.";
constexpr char kConnector[] = "Failed to create the SSH session pool connector.";
constexpr char kIds[] = "Failed to allocate socket bridge installation identifiers.";
constexpr char kAwaitAlloc[] = "Failed to allocate the SSH session context.";
constexpr char kClosing[] = "The SSH connection is closing.";
constexpr char kPendingAlloc[] = "Failed to allocate pending SSH session work.";
constexpr char kCreationAlloc[] = "Failed to allocate an SSH session creation operation.";
constexpr char kSessionAlloc[] = "Failed to create the SSH session.";
constexpr char kSessionAllocDetail[] = "Failed to allocate SSH session";
constexpr char kReactorAlloc[] = "Failed to create the SSH reactor.";
constexpr char kSlotAlloc[] = "Failed to allocate an SSH session slot.";

SshError closing_error() { return SSH_ERROR_LITERAL(SSH_CODE_CLOSING, kClosing); }

// The pool's slots, waiting list and counters have no lock; running on this queue is what protects
// them.
void assert_queue(SessionPool* pool) { dispatch_assert_queue(pool->queue); }

// A failed reactor can stay in its slot until it is dropped, so a filled slot alone is not enough.
bool usable(const SessionSlot& slot) { return slot.reactor && !ssh_reactor_is_failed(slot.reactor); }

// The first usable slot in index order that is not `avoid`, or false.
bool find_usable(SessionPool* pool, uint64_t* index, SessionRef avoid = {0, 0}) {
  // Index and generation must both match to be avoided: with avoid {1, 3}, slot 1 at generation 4
  // is still offered. The default {0, 0} excludes nothing, since generation 0 stands for no
  // connection.
  for (uint64_t i = 0; i < pool->slots.taken; ++i)
    if (usable(pool->slots.entries[i]) &&
        !(i == avoid.index && pool->slots.entries[i].generation == avoid.generation)) {
      *index = i;
      return true;
    }
  return false;
}

// Runs as the completion of the engine's release, once no holds or live reactors remain, so
// nothing else can still reach the pool.
void final_free(void* data) {
  auto* pool = static_cast<SessionPool*>(data);
  socket_service_free(pool);
  for (uint64_t i = 0; i < pool->bridge_record_count; ++i) std::free(pool->bridge_records[i].socket_path);
  std::free(pool->bridge_records);
  bridge_install_free(pool);
  std::free(pool->user_install_id);
  std::free(pool->sudo_install_id);
  std::free(pool->allowlist_args);
  for (SocketServiceHandler* handler : {&pool->watch_handler, &pool->pipe_identity_handler})
    if (handler->release) handler->release(handler->user_data);
  if (pool->binary_loader_release) pool->binary_loader_release(pool->binary_loader_user_data);
  if (pool->host_key_release) pool->host_key_release(pool->host_key_user_data);
  slot_table_free(&pool->slots);
  std::free(pool->pending);
  ssh_pool_free_config(pool);
  // The completion, its argument and the queue are copied out because they are needed after the
  // pool's memory is gone.
  void (*completion)(void*) = pool->shutdown_completion;
  void* user_data = pool->shutdown_user_data;
  dispatch_queue_t queue = pool->queue;
  std::free(pool);
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_INFO, "SSH session pool freed");
  if (completion) completion(user_data);
  // The pool's reference on its queue goes last, after the completion has run.
  dispatch_release(queue);
}

// Called wherever one of these conditions may have become true, so the last one to fall into place
// triggers the free. After a call the pool may be on its way out and must not be used.
void final_free_check(SessionPool* pool) {
  if (!pool->shutdown_requested || !pool->stopped || pool->holds != 0 || pool->live_reactors != 0 ||
      pool->install.user_in_progress != 0 || pool->install.sudo_in_progress != 0 || pool->bridge_starts ||
      !pool->engine)
    return;
  SocketEngine* engine = pool->engine;
  // Clearing the pointer also marks the free as started: a later check sees no engine and returns,
  // so the release happens once.
  pool->engine = nullptr;
  socket_engine_release(engine, final_free, pool);
}

// Answers every waiting request: with `error` when it has a kind, else with
// a usable connection (or why there is none).
void flush_pending(SessionPool* pool, const SshError& error) {
  // The list is taken off the pool before any callback runs. A callback may ask for a connection
  // again, and its request then goes into a fresh list instead of moving this array during the
  // loop.
  PendingSessionWork* items = pool->pending;
  uint64_t count = pool->pending_count;
  pool->pending = nullptr;
  pool->pending_count = pool->pending_capacity = 0;
  for (uint64_t i = 0; i < count; ++i) {
    const PendingSessionWork& item = items[i];
    uint64_t index = 0;
    if (error.kind != SSH_ERROR_NONE) {
      item.callback(item.request, 0, 0, nullptr, error);
    } else if (pool->stopping || pool->stopped) {
      // Tested for each item, as an earlier callback in the same loop may have changed the pool's
      // state.
      item.callback(item.request, 0, 0, nullptr, closing_error());
    } else if (find_usable(pool, &index, item.avoid)) {
      const SessionSlot& slot = pool->slots.entries[index];
      item.callback(item.request, index, slot.generation, slot.reactor, SshError{});
    } else {
      // Reached, for example, when the only usable connection is the one this request wants to
      // avoid.
      item.callback(item.request, 0, 0, nullptr, ssh_error_session_unavailable());
    }
  }
  std::free(items);
}

void free_creation(SessionCreation* creation) {
  // Set only while no reactor has taken the transport over, so it is not freed twice.
  if (creation->transport) ssh_transport_free(creation->transport);
  std::free(creation->result_text);
  std::free(creation);
}

// A creation that ended before it had a reactor.
void end_creation(SessionCreation* creation, const SshError& error) {
  SessionPool* pool = creation->pool;
  // Cleared before the flush, so that a callback asking again starts a new creation and does not
  // wait on one that is over.
  pool->creation = nullptr;
  flush_pending(pool, error);
  // Freed after the flush because the text of the error may live in creation->result_text.
  free_creation(creation);
  ssh_pool_release_hold(pool);
}

void creation_freed_on_queue(void* data) {
  auto* creation = static_cast<SessionCreation*>(data);
  SessionPool* pool = creation->pool;
  free_creation(creation);
  // The hold taken when the creation began; it kept the pool alive through the reactor's teardown.
  ssh_pool_release_hold(pool);
}

// The reactor of a failed creation is gone: back to the control queue.
void creation_reactor_freed(void* data) {
  // Holds may only be released on the control queue, so the teardown's callback posts there
  // instead of finishing here.
  auto* creation = static_cast<SessionCreation*>(data);
  dispatch_async_f(creation->pool->queue, creation, creation_freed_on_queue);
}

// A creation that ended with a reactor: flushed now, freed after the
// reactor's teardown.
void end_creation_with_reactor(SessionCreation* creation, const SshError& error) {
  // This reactor never got a slot and is not counted in live_reactors. The creation's hold is what
  // keeps the pool until the teardown has finished.
  SessionPool* pool = creation->pool;
  pool->creation = nullptr;
  flush_pending(pool, error);
  ssh_reactor_teardown(creation->reactor, creation_reactor_freed, creation);
}

bool take_slot(SessionPool* pool, SSHReactor* reactor, SessionRef* ref) {
  uint64_t index = 0;
  if (!slot_table_take(&pool->slots, kFirstCapacity, &index)) return false;
  SessionSlot& slot = pool->slots.entries[index];
  // A new generation on each use makes old references fail: once slot 2 is refilled, a reference
  // with its former generation finds nothing.
  slot.generation = slot_generation_next(slot.generation);
  slot.reactor = reactor;
  // Counted until the reactor has been freed, not just until the slot is emptied;
  // on_dropped_reactor_counted takes it back.
  ++pool->live_reactors;
  *ref = SessionRef{index, slot.generation};
  return true;
}

// The common end of handshake and authentication, for success and failure alike, back on the
// control queue.
void on_session_ready(void* data) {
  auto* creation = static_cast<SessionCreation*>(data);
  SessionPool* pool = creation->pool;
  if (creation->result.kind != SSH_ERROR_NONE) {
    end_creation_with_reactor(creation, creation->result);
    return;
  }
  // The shutdown may have begun while the handshake or authentication was running.
  if (pool->stopping || pool->stopped) {
    end_creation_with_reactor(creation, closing_error());
    return;
  }
  SessionRef ref;
  if (!take_slot(pool, creation->reactor, &ref)) {
    end_creation_with_reactor(creation, SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kSlotAlloc));
    return;
  }
  // Set by the identification line or by the bridge client, never cleared.
  if (creation->banner_is_windows) ssh_pool_mark_remote_windows(pool);
  // Set before the start, so that a failure right after it already knows which slot to recover.
  ssh_reactor_set_recovery_target(creation->reactor, pool, ref.index, ref.generation);
  ssh_reactor_start(creation->reactor);
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_INFO, "SSH session ready in slot %{public}llu",
          static_cast<unsigned long long>(ref.index));
  pool->creation = nullptr;
  // The slot is filled by now, so the waiting requests can find the new connection.
  flush_pending(pool, SshError{});
  // The reactor belongs to the slot from here on; freeing the creation leaves it alone.
  free_creation(creation);
  ssh_pool_release_hold(pool);
}

void on_auth_done(void* context, SshError result) {
  auto* creation = static_cast<SessionCreation*>(context);
  // Copied into the creation because it is read later, on another queue.
  ssh_error_copy(&creation->result, &creation->result_text, &result);
  dispatch_async_f(creation->pool->queue, creation, on_session_ready);
}

void on_handshake_done(void* argument, int32_t code) {
  auto* creation = static_cast<SessionCreation*>(argument);
  SSHReactor* reactor = creation->reactor;
  if (code != 0) {
    ssh_handshake_result_error(reactor->transport, code, &creation->result, &creation->result_text);
    dispatch_async_f(creation->pool->queue, creation, on_session_ready);
    return;
  }
  // Copied so that the control queue need not read the reactor's field.
  creation->banner_is_windows = reactor->banner_is_windows;
  // Nothing is posted on this path: on_auth_done brings the creation back to the control queue.
  ssh_auth_start(reactor, on_auth_done, creation, ssh_pool_auth_config(creation->pool));
}

// The transport on the connected socket: 0, or *error set.
bool create_transport(SessionCreation* creation, int socket, SshError* error) {
  // Cleared so that the test below sees only a code set during the call. A false result with errno
  // still 0 is not treated as an error.
  errno = 0;
  bool ok = ssh_reactor_prepare_fd(socket);
  if (!ok && errno != 0) {
    // Saved at once, as later library calls may change errno.
    int e = errno;
    SshError base = SSH_ERROR_LITERAL(SSH_CODE_SOCKET_SETUP, "");
    // The formatted message is kept in creation->result_text, so the error is valid only as long
    // as the creation.
    base.library_code = e;
    ssh_error_format_on(error, &creation->result_text, "Failed to configure the SSH socket with code %d (%s).", &base,
                        e, std::strerror(e));
    return false;
  }
  SshTransport* transport = ssh_transport_new(nullptr, nullptr, nullptr, nullptr);
  if (!transport) {
    *error = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kSessionAlloc);
    error->library_code = SSH_ERROR_ALLOC;
    error->detail = kSessionAllocDetail;
    error->detail_length = sizeof kSessionAllocDetail - 1;
    return false;
  }
  // One cipher list serves both directions, client to server and server to client; the second is
  // set only if the first was accepted.
  const char* ciphers = ssh_pool_pick_ciphers();
  int result = ssh_transport_set_method_prefs(transport, SSH_METHOD_CRYPT_CS, ciphers);
  if (result == 0) result = ssh_transport_set_method_prefs(transport, SSH_METHOD_CRYPT_SC, ciphers);
  if (result != 0) {
    char* message = nullptr;
    size_t length = 0;
    ssh_transport_last_error(transport, &message, &length, false);
    if (!message || length == 0) {
      // The cast only satisfies the pointer type; the literal is read and neither written nor
      // freed.
      message = const_cast<char*>("Unknown error");
      length = std::strlen(message);
    }
    SshError base = SSH_ERROR_LITERAL(SSH_CODE_CIPHERS, "");
    base.library_code = result;
    ssh_error_format_on(error, &creation->result_text, "Failed to configure SSH ciphers with code %d (%.*s).", &base,
                        result, static_cast<int>(length), message);
    // Freed after the formatting, because message may point into the transport.
    ssh_transport_free(transport);
    return false;
  }
  ssh_transport_set_socket(transport, socket);
  // Handed to the creation only on success. On failure the creation has no transport and the
  // caller closes the socket.
  creation->transport = transport;
  return true;
}

// The cast works only while the requester is at the very start of SessionCreation, so that both
// have the same address.
SessionCreation* creation_of(TcpConnectRequester* requester) { return reinterpret_cast<SessionCreation*>(requester); }

void on_tcp_failed(TcpConnectRequester* requester, SshError error) {
  SessionCreation* creation = creation_of(requester);
  // A zero generation means that no connect is running, which keeps close_sessions from cancelling
  // one that has ended.
  creation->pool->tcp = TcpConnectHandle{0, 0};
  end_creation(creation, error);
}

void on_tcp_connected(TcpConnectRequester* requester, int socket) {
  SessionCreation* creation = creation_of(requester);
  SessionPool* pool = creation->pool;
  pool->tcp = TcpConnectHandle{0, 0};
  if (pool->stopping || pool->stopped) {
    // The socket is this function's to close, as nothing has taken it over yet.
    close(socket);
    end_creation(creation, closing_error());
    return;
  }
  SshError error{};
  errno = 0;
  if (!create_transport(creation, socket, &error)) {
    close(socket);
    end_creation(creation, error);
    return;
  }
  SSHReactor* reactor = ssh_reactor_create(socket, creation->transport);
  if (!reactor) {
    end_creation(creation, SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kReactorAlloc));
    return;
  }
  creation->transport = nullptr;  // the reactor's now
  creation->reactor = reactor;
  // From here the creation is used by the reactor's callbacks until on_session_ready is posted.
  ssh_handshake_start(reactor, on_handshake_done, creation);
}

// ------------------------------------------------------ dropping

struct DropRecord {
  // The record goes from the control queue to the reactor's queue and back, and is freed after the
  // return trip.
  SessionPool* pool;
  SSHReactor* reactor;
};

void on_dropped_reactor_counted(void* data) {
  auto* record = static_cast<DropRecord*>(data);
  SessionPool* pool = record->pool;
  std::free(record);
  // Lowered on the control queue like the other counters, which is why the teardown callback posts
  // here.
  --pool->live_reactors;
  final_free_check(pool);
}

void on_dropped_reactor_freed(void* data) {
  auto* record = static_cast<DropRecord*>(data);
  dispatch_async_f(record->pool->queue, record, on_dropped_reactor_counted);
}

void drop_on_reactor(void* data) {
  auto* record = static_cast<DropRecord*>(data);
  SSHReactor* reactor = record->reactor;
  // The target set in on_session_ready is taken off and discarded, since the slot it names has
  // already been emptied.
  ssh_reactor_take_recovery_target(reactor, nullptr, nullptr);
  uint64_t created = 0, freed = 0;
  // Read before the teardown, after which the reactor may be gone. With 7 channels created and 5
  // freed, the log shows 2 live.
  ssh_reactor_teardown_stats(reactor, &created, &freed);
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_DEBUG,
          "SSH session disconnected; channels created=%{public}zu freed=%{public}zu live=%{public}zu",
          static_cast<size_t>(created), static_cast<size_t>(freed), static_cast<size_t>(created - freed));
  ssh_reactor_teardown(reactor, on_dropped_reactor_freed, record);
}

// Empties a slot and tears its reactor down. The record is preallocated by
// the caller so that nothing can fail here.
void drop_slot(SessionPool* pool, uint64_t index, DropRecord* record) {
  // The reactor moves to the record before the slot is cleared and given back. The slot can be
  // reused at once, while the old reactor stays counted in live_reactors until its teardown ends.
  SessionSlot& slot = pool->slots.entries[index];
  record->pool = pool;
  record->reactor = slot.reactor;
  slot.reactor = nullptr;
  slot_table_release(&pool->slots, index);
  dispatch_async_f(ssh_reactor_queue(record->reactor), record, drop_on_reactor);
}

// ------------------------------------------------------ shutdown

void close_sessions(void* data) {
  auto* pool = static_cast<SessionPool*>(data);
  if (pool->stopped) return;
  // Set before any callback below runs, so that a callback asking for a connection is refused and
  // does not start a new one.
  pool->stopping = true;
  if (pool->tcp.generation != 0) tcp_connect_cancel(pool->engine, pool->tcp);
  SessionCreation* creation = pool->creation;
  // A creation without a reactor is still connecting and is covered by the cancel above. The flag
  // limits the abort to one call.
  if (creation && creation->reactor && !creation->abort_requested) {
    creation->abort_requested = true;
    ssh_handshake_abort(creation->reactor);
  }
  // Waiting callers are answered now and do not have to wait for the running creation to end.
  flush_pending(pool, closing_error());
  for (uint64_t i = 0; i < pool->slots.taken; ++i) {
    if (!pool->slots.entries[i].reactor) continue;
    auto* record = static_cast<DropRecord*>(std::malloc(sizeof(DropRecord)));
    if (!record) {
      // Without a record the reactor cannot be handed back; it is torn
      // down without counting back and the pool never frees (a leak, not a
      // use after free).
      ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR, "Out of memory dropping SSH session %{public}llu",
              static_cast<unsigned long long>(i));
      continue;
    }
    drop_slot(pool, i, record);
  }
  // Set after the slots are emptied; final_free_check frees nothing before that.
  pool->stopped = true;
  final_free_check(pool);
}

void shutdown_on_queue(void* data) {
  auto* pool = static_cast<SessionPool*>(data);
  // A repeated shutdown skips these steps and only checks again whether the pool can go.
  if (!pool->closing) {
    pool->closing = true;
    ssh_log(SSH_LOG_CONNECTION, SSH_LOG_INFO, "Shutting the SSH session pool down");
    socket_service_stop(pool);
    for (uint64_t i = 0; i < pool->bridge_record_count; ++i) {
      const BridgeRecord& record = pool->bridge_records[i];
      if (record.active) bridge_close_record(pool, i, record.generation);
    }
    ssh_pool_continue_shutdown(pool);
  }
  // Marked only now, so that nothing finishing synchronously above can free
  // the pool under this call.
  pool->shutdown_requested = true;
  final_free_check(pool);
}

// ------------------------------------------------------ await

struct AwaitRecord {
  SessionPool* pool;
  void (*callback)(void* user_data, SshError error);
  void* user_data;
};

void await_answered(void* request, uint64_t, uint64_t, SSHReactor*, SshError error) {
  auto* record = static_cast<AwaitRecord*>(request);
  SessionPool* pool = record->pool;
  // The callback runs before the hold is released, so the pool still exists during it.
  record->callback(record->user_data, error);
  std::free(record);
  ssh_pool_release_hold(pool);
}

void await_on_queue(void* data) {
  auto* record = static_cast<AwaitRecord*>(data);
  SessionPool* pool = record->pool;
  // Taken before either path, because await_answered releases a hold on both of them.
  ssh_pool_hold(pool);
  // ssh_pool_with_session still serves requests between closing and stopping, so these callers
  // have to be turned away here.
  if (pool->closing) {
    SshError error;
    ssh_error_closing(&error);
    await_answered(record, 0, 0, nullptr, error);
    return;
  }
  ssh_pool_with_session(pool, record, await_answered);
}

// Frees a pool that ssh_pool_create could not finish: whatever of it was
// made by then.
void discard_unfinished(SessionPool* pool) {
  // The pool came zeroed, so whatever was not made yet is null and is skipped or freed as nothing.
  std::free(pool->user_install_id);
  std::free(pool->sudo_install_id);
  std::free(pool->allowlist_args);
  ssh_pool_free_config(pool);
  if (pool->engine) socket_engine_release(pool->engine, nullptr, nullptr);
  if (pool->queue) dispatch_release(pool->queue);
  std::free(pool);
}

}  // namespace

SessionPool* ssh_pool_create(ControlContext* context, const SessionPoolConfig* config, SshError* error) {
  SshError ignored;
  // Lets the rest of the function write its error without testing for a null pointer.
  if (!error) error = &ignored;
  *error = SshError{};
  if (!ssh_context_init_library(error)) return nullptr;
  if (!config) {
    *error = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kInvalid);
    return nullptr;
  }
  auto* pool = static_cast<SessionPool*>(std::calloc(1, sizeof(SessionPool)));
  if (!pool) {
    *error = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kPoolAlloc);
    return nullptr;
  }
  int copied = ssh_pool_copy_config(pool, config);
  // The code picks the message below: -1 reports an invalid configuration, any other non-zero
  // code, such as the -2 used here, a failed copy.
  if (copied == 0) {
    pool->allowlist_args = bridge_script_allowlist_args(config->allowlist, config->allowlist_count);
    if (!pool->allowlist_args) copied = -2;
  }
  if (copied != 0) {
    discard_unfinished(pool);
    *error =
        copied == -1 ? SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kInvalid) : SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kCopy);
    return nullptr;
  }
  // Without a context the engine stays null and the next check returns, so the context can be used
  // freely after it.
  if (context) pool->engine = socket_engine_create(context->queue);
  if (!pool->engine) {
    discard_unfinished(pool);
    *error = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kConnector);
    return nullptr;
  }
  pool->queue = context->queue;
  // The pool keeps its own reference on the queue, given back in final_free or discard_unfinished.
  dispatch_retain(pool->queue);
  pool->user_install_id = ssh_context_random_hex(32, nullptr);
  pool->sudo_install_id = ssh_context_random_hex(32, nullptr);
  if (!pool->user_install_id || !pool->sudo_install_id) {
    discard_unfinished(pool);
    *error = SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kIds);
    return nullptr;
  }
  // 32 random bytes make 64 hexadecimal characters.
  pool->user_install_id_length = pool->sudo_install_id_length = 64;
  pool->remote_user_is_root = kUnknown;
  pool->relay_number = 1;
  // The callbacks are stored only once nothing can fail any more, so a failed creation never calls
  // their release functions.
  pool->binary_loader = config->binary_loader;
  pool->binary_loader_user_data = config->binary_loader_user_data;
  pool->binary_loader_release = config->binary_loader_release;
  pool->host_key_callback = config->host_key_callback;
  pool->host_key_user_data = config->host_key_user_data;
  pool->host_key_release = config->host_key_release;
  return pool;
}

void ssh_pool_await_session(SessionPool* pool, void (*callback)(void*, SshError), void* user_data) {
  auto* record = static_cast<AwaitRecord*>(std::malloc(sizeof(AwaitRecord)));
  if (!record) {
    // On this path the callback runs on the caller's thread; otherwise it runs on the control
    // queue.
    SshError error;
    ssh_error_local(&error, SSH_LOCAL_INTERNAL, kAwaitAlloc, sizeof kAwaitAlloc - 1, 0);
    callback(user_data, error);
    return;
  }
  *record = AwaitRecord{pool, callback, user_data};
  // The hold is taken only when the block runs, so the caller must keep the pool alive until then.
  dispatch_async_f(pool->queue, record, await_on_queue);
}

void ssh_pool_shutdown(SessionPool* pool, void (*completion)(void*), void* user_data) {
  // Called from final_free after the pool's memory is released, so the completion must not use the
  // pool.
  pool->shutdown_completion = completion;
  pool->shutdown_user_data = user_data;
  dispatch_async_f(pool->queue, pool, shutdown_on_queue);
}

bool ssh_pool_remote_is_windows(SessionPool* pool) {
  // Atomic because the flag is not tied to the control queue; the acquire load pairs with the
  // exchange in ssh_pool_mark_remote_windows.
  return std::atomic_ref<uint8_t>(pool->remote_is_windows).load(std::memory_order_acquire) != 0;
}

void ssh_pool_mark_remote_windows(SessionPool* pool) {
  std::atomic_ref<uint8_t>(pool->remote_is_windows).exchange(1, std::memory_order_acq_rel);
}

void ssh_pool_with_session(SessionPool* pool, void* request, SessionWorkCallback callback) {
  ssh_pool_with_other_session(pool, request, callback, SessionRef{0, 0});
}

// The callback may run before this returns or later from flush_pending, so a caller must not use
// the request after the call.
void ssh_pool_with_other_session(SessionPool* pool, void* request, SessionWorkCallback callback, SessionRef avoid) {
  assert_queue(pool);
  if (pool->stopping || pool->stopped) {
    callback(request, 0, 0, nullptr, closing_error());
    return;
  }
  uint64_t index = 0;
  if (find_usable(pool, &index, avoid)) {
    const SessionSlot& slot = pool->slots.entries[index];
    callback(request, index, slot.generation, slot.reactor, SshError{});
    return;
  }
  if (pool->pending_count == pool->pending_capacity) {
    uint64_t capacity = pool->pending_capacity ? pool->pending_capacity * 2 : kFirstCapacity;
    auto* grown = static_cast<PendingSessionWork*>(std::realloc(pool->pending, capacity * sizeof(PendingSessionWork)));
    // A failed realloc leaves the old list intact, so only this request is refused and the others
    // keep waiting.
    if (!grown) {
      callback(request, 0, 0, nullptr, SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kPendingAlloc));
      return;
    }
    pool->pending = grown;
    pool->pending_capacity = capacity;
  }
  pool->pending[pool->pending_count++] = PendingSessionWork{callback, request, avoid};
  // One creation runs at a time and its result answers the whole list, so this request just joins
  // it.
  if (pool->creation) return;
  auto* creation = static_cast<SessionCreation*>(std::calloc(1, sizeof(SessionCreation)));
  if (!creation) {
    // The request is already in the list, so the flush answers it along with the others.
    flush_pending(pool, SSH_ERROR_LITERAL(SSH_CODE_INTERNAL, kCreationAlloc));
    return;
  }
  creation->pool = pool;
  creation->requester.connected = on_tcp_connected;
  creation->requester.failed = on_tcp_failed;
  // Kept for the life of the creation and released on whichever path ends it.
  ssh_pool_hold(pool);
  pool->creation = creation;
  ssh_log(SSH_LOG_CONNECTION, SSH_LOG_INFO, "Connecting to SSH server %{public}s port %{public}d", pool->host,
          pool->port);
  // The handle lands in pool->tcp, where close_sessions finds it if the connect has to be
  // cancelled.
  tcp_connect_start(pool->engine, pool->host, pool->host_length, pool->port, &creation->requester, &pool->tcp);
}

// Returns a failed reactor as well, as long as it is in its slot; callers that need a working one
// must test it themselves.
SSHReactor* ssh_pool_session_at(SessionPool* pool, uint64_t index, uint64_t generation) {
  assert_queue(pool);
  if (generation == 0 || index >= pool->slots.taken) return nullptr;
  const SessionSlot& slot = pool->slots.entries[index];
  return slot.generation == generation ? slot.reactor : nullptr;
}

void ssh_pool_drop_session(SessionPool* pool, uint64_t index, uint64_t generation) {
  // A stale or already dropped reference does nothing, so two reports of the same failure drop the
  // connection once.
  if (!ssh_pool_session_at(pool, index, generation)) return;
  auto* record = static_cast<DropRecord*>(std::malloc(sizeof(DropRecord)));
  if (!record) {
    // The slot keeps its reactor here. If that reactor has failed, usable still keeps it from
    // being handed out.
    ssh_log(SSH_LOG_CONNECTION, SSH_LOG_ERROR, "Out of memory dropping SSH session %{public}llu",
            static_cast<unsigned long long>(index));
    return;
  }
  drop_slot(pool, index, record);
}

SessionPool* ssh_pool_if_usable(SessionPool* pool) {
  assert_queue(pool);
  // Stricter than ssh_pool_with_session, which does not look at closing.
  return pool->closing || pool->stopping || pool->stopped ? nullptr : pool;
}

void ssh_pool_hold(SessionPool* pool) {
  assert_queue(pool);
  ++pool->holds;
}

void ssh_pool_release_hold(SessionPool* pool) {
  assert_queue(pool);
  // Each hold must be released exactly once; after this call the pool may be freed, so the caller
  // must be done with it.
  --pool->holds;
  final_free_check(pool);
}

void ssh_pool_continue_shutdown(SessionPool* pool) {
  assert_queue(pool);
  // May be called repeatedly: it does nothing while an install runs or once the closing of
  // sessions has started.
  if (!pool->closing || pool->sessions_closing_started || pool->install.user_in_progress != 0 ||
      pool->install.sudo_in_progress != 0)
    return;
  pool->sessions_closing_started = true;
  // close_sessions is passed as the completion, so the connections are still up while the removal
  // runs.
  bridge_install_remove_all(pool, close_sessions, pool);
}

namespace {

struct CloseOwnerRecord {
  // Carries the key across to the reactor's queue, where the relays are closed.
  SSHReactor* reactor;
  uint64_t owner_key;
};

void close_owner_on_reactor(void* data) {
  auto* record = static_cast<CloseOwnerRecord*>(data);
  ssh_relay_close_owner(record->reactor, record->owner_key);
  std::free(record);
}

}  // namespace

void ssh_pool_close_owner(SessionPool* pool, uint64_t owner_key) {
  assert_queue(pool);
  // The owner may have relays on several connections, so each filled slot gets its own record.
  for (uint64_t i = 0; i < pool->slots.taken; ++i) {
    SessionSlot& slot = pool->slots.entries[i];
    if (!slot.reactor) continue;
    auto* record = static_cast<CloseOwnerRecord*>(std::malloc(sizeof(CloseOwnerRecord)));
    if (!record) {
      // Without memory for the record the whole connection is dropped, which ends this owner's
      // relays there along with those of other owners.
      ssh_pool_drop_session(pool, i, slot.generation);
      continue;
    }
    *record = CloseOwnerRecord{slot.reactor, owner_key};
    // A later drop posts its teardown to the same queue, behind this block, so the reactor still
    // exists when the block runs.
    dispatch_async_f(ssh_reactor_queue(slot.reactor), record, close_owner_on_reactor);
  }
}

