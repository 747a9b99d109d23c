// The forwarder: creation with its credentials and engine, registration in
// the pool, handler replacement, upstream connects, routing of connection
// slots, handles and holds, stopping and the release.
#include "ssh/proxy/forwarder.h"

#include "ssh/core/relay_inbox.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/core/context.h"
#include "ssh/core/reactor.h"
#include "ssh/core/session_pool.h"
#include "ssh/proxy/forwarder_internal.h"
#include "ssh/proxy/socket_slots.h"
#include "ssh/transport/wire.h"

namespace {

// Arrays rather than pointers, so that sizeof minus one gives the text length at the setup_error
// calls.
constexpr char kNoPool[] = "An SSH session pool is required.";
constexpr char kBadCredentials[] = "Invalid forwarding credentials.";
constexpr char kNoMemory[] = "Failed to allocate the SSH forwarder.";
// 16 random bytes, 32 hexadecimal digits, for each generated credential.
constexpr size_t kRandomCredentialBytes = 16;

void setup_error(SshError* error, const char* message, size_t length, int32_t sys_errno) {
  if (error) ssh_error_local(error, SSH_LOCAL_PROXY_SETUP, message, length, sys_errno);
}

// Runs after the engine has been freed.
void forwarder_free(void* context) {
  auto* forwarder = static_cast<Forwarder*>(context);
  if (forwarder->denied_release) forwarder->denied_release(forwarder->denied_user_data);
  if (forwarder->bridge_release) forwarder->bridge_release(forwarder->bridge_user_data);
  // Pairs with the ssh_pool_hold in register_in_pool; until this point the forwarder keeps its
  // pool held.
  ssh_pool_release_hold(forwarder->pool);
  ssh_secret_free(forwarder->username, forwarder->username_length);
  ssh_secret_free(forwarder->password, forwarder->password_length);
  // The callback, its argument and the queue are copied out because the record is freed before
  // done runs. done may therefore not touch the forwarder, and the queue reference is dropped
  // last.
  void (*done)(void*) = forwarder->done;
  void* done_user_data = forwarder->done_user_data;
  dispatch_queue_t queue = forwarder->queue;
  std::free(forwarder);
  if (done) done(done_user_data);
  dispatch_release(queue);
}

// Hands forwarder_free to the engine's release as its final callback, so the record stays valid
// while the engine, whose owner pointer refers to it, is taken down.
void free_now(Forwarder* forwarder) { socket_engine_release(forwarder->engine, forwarder_free, forwarder); }

// The pool's next forwarder generation (never 0). On the pool's queue.
uint64_t forwarder_next_generation(SessionPool* pool) {
  pool->forwarder_generation = slot_generation_next(pool->forwarder_generation);
  return pool->forwarder_generation;
}

void register_in_pool(void* context) {
  auto* forwarder = static_cast<Forwarder*>(context);
  SessionPool* pool = forwarder->pool;
  // The pool hold and the list insertion happen here, on the pool's queue, because
  // forwarder_create may run on any thread.
  ssh_pool_hold(pool);
  forwarder->next = pool->forwarders;
  pool->forwarders = forwarder;
  pool->relay_owner_live = forwarder_find_by_generation;
  // Registration already takes a generation although the forwarder is still inactive; the first
  // forwarder_activate takes another one, so a handle built in between does not match later.
  forwarder->generation = forwarder_next_generation(pool);
}

// Carries one replacement to the forwarder's queue. replace_handler owns it there and frees it.
struct HandlerReplacement {
  Forwarder* forwarder;
  bool denied;  // else the socket-preparation handler
  void* handler;
  void* user_data;
  ForwarderRelease release;
};

// Both handler kinds share this code: the flag selects which handler, user data and release fields
// are rewritten, and the function pointers travel as void*.
void replace_handler(void* context) {
  auto* replacement = static_cast<HandlerReplacement*>(context);
  Forwarder* forwarder = replacement->forwarder;
  void** handler = replacement->denied ? reinterpret_cast<void**>(&forwarder->denied_handler)
                                       : reinterpret_cast<void**>(&forwarder->bridge_handler);
  void** user_data = replacement->denied ? &forwarder->denied_user_data : &forwarder->bridge_user_data;
  ForwarderRelease* release = replacement->denied ? &forwarder->denied_release : &forwarder->bridge_release;
  // The old release must run before the fields are overwritten, since it needs the old user data.
  // It also runs when the new handler is none.
  if (*release) (*release)(*user_data);
  *handler = replacement->handler;
  *user_data = replacement->user_data;
  *release = replacement->release;
  std::free(replacement);
}

void queue_handler(Forwarder* forwarder, bool denied, void* handler, void* user_data, ForwarderRelease release) {
  auto* replacement = static_cast<HandlerReplacement*>(std::malloc(sizeof(HandlerReplacement)));
  if (!replacement) {
    // The caller has given up its user data in either case, so it is released here when no
    // replacement can be queued.
    if (release) release(user_data);
    return;
  }
  *replacement = HandlerReplacement{forwarder, denied, handler, user_data, release};
  dispatch_async_f(forwarder->queue, replacement, replace_handler);
}

struct UpstreamRequest {
  Forwarder* forwarder;
  ForwarderConnectCompletion completion;
  void* user_data;
};

// The completion runs before the hold is dropped, because dropping the last hold of a stopping
// forwarder frees it. Nothing may use the forwarder after that call.
void on_upstream_closed(void* context, bool handed_off, bool denied) {
  auto* request = static_cast<UpstreamRequest*>(context);
  Forwarder* forwarder = request->forwarder;
  request->completion(request->user_data, handed_off, denied);
  std::free(request);
  forwarder_release_hold(forwarder);
}

// dispatch_assert_queue stops the process when the caller is on another queue; the fields and the
// pending count have no lock and rely on this.
void assert_queue(const Forwarder* forwarder) { dispatch_assert_queue(forwarder->queue); }

}  // namespace

Forwarder* forwarder_create(SessionPool* pool, bool auth_required, const ProxyCredentials* credentials,
                            SshError* error) {
  if (error) *error = SshError{};
  if (!pool) {
    setup_error(error, kNoPool, sizeof kNoPool - 1, 0);
    return nullptr;
  }
  SshError init{};
  // A library failure is passed on unchanged, while the other failures here are built by
  // setup_error.
  if (!ssh_context_init_library(&init)) {
    if (error) *error = init;
    return nullptr;
  }
  // Credentials given with authentication off are an error and are not silently ignored.
  if (credentials && (!auth_required || !proxy_credentials_valid(credentials))) {
    setup_error(error, kBadCredentials, sizeof kBadCredentials - 1, 0);
    return nullptr;
  }
  auto* forwarder = static_cast<Forwarder*>(std::calloc(1, sizeof(Forwarder)));
  SocketEngine* engine = forwarder ? socket_engine_create(pool->queue) : nullptr;
  // Starts as ENOMEM so that a failed ssh_secret_copy, which reports no errno here, is still
  // described as lack of memory.
  int random_errno = ENOMEM;
  if (engine) {
    forwarder->engine = engine;
    forwarder->auth_required = auth_required ? 1 : 0;
    if (!auth_required) {
      // Empty copies instead of null pointers: the check below reads null as a failed allocation,
      // and the later length and free code needs no special case.
      forwarder->username = ssh_secret_copy("", 0);
      forwarder->password = ssh_secret_copy("", 0);
    } else if (credentials) {
      forwarder->username = ssh_secret_copy(credentials->username, credentials->username_len);
      forwarder->password = ssh_secret_copy(credentials->password, credentials->password_len);
    } else {
      forwarder->username = ssh_context_random_hex(kRandomCredentialBytes, &random_errno);
      // Drawn only when the user name succeeded, so random_errno keeps the code of the first
      // failure.
      if (forwarder->username) forwarder->password = ssh_context_random_hex(kRandomCredentialBytes, &random_errno);
    }
  }
  if (!forwarder || !engine || !forwarder->username || !forwarder->password) {
    setup_error(error, kNoMemory, sizeof kNoMemory - 1, forwarder && engine ? random_errno : ENOMEM);
    if (forwarder) {
      // The stored lengths are still zero at this point, so the size to free is measured from the
      // text.
      if (forwarder->username) ssh_secret_free(forwarder->username, std::strlen(forwarder->username));
      if (forwarder->password) ssh_secret_free(forwarder->password, std::strlen(forwarder->password));
      std::free(forwarder);
    }
    socket_engine_release(engine, nullptr, nullptr);
    return nullptr;
  }
  forwarder->username_length = std::strlen(forwarder->username);
  forwarder->password_length = std::strlen(forwarder->password);
  forwarder->queue = pool->queue;
  dispatch_retain(forwarder->queue);
  socket_engine_use_proxy_tables(engine);
  engine->owner = forwarder;
  forwarder->pool = pool;
  // Queued before the pointer is returned, so a handler replacement that the caller queues
  // afterwards starts later than the registration.
  dispatch_async_f(forwarder->queue, forwarder, register_in_pool);
  return forwarder;
}

void forwarder_set_denied_handler(Forwarder* forwarder, ForwarderDeniedHandler handler, void* user_data,
                                  ForwarderRelease release) {
  queue_handler(forwarder, true, reinterpret_cast<void*>(handler), user_data, release);
}

void forwarder_set_bridge_handler(Forwarder* forwarder, ForwarderBridgeHandler handler, void* user_data,
                                  ForwarderRelease release) {
  queue_handler(forwarder, false, reinterpret_cast<void*>(handler), user_data, release);
}

// Each early exit closes the descriptor, releases the inbox and completes with false, false. A
// host that fits but classifies as refused, such as an empty one, is not stopped here: it goes to
// the engine as a refused target, and the result comes through on_upstream_closed.
void forwarder_connect_upstream(Forwarder* forwarder, int fd, const char* host, uint16_t port,
                                ForwarderConnectCompletion completion, void* user_data, RelayInbox* inbox) {
  assert_queue(forwarder);
  ForwardRequest request{};
  auto* upstream = static_cast<UpstreamRequest*>(std::malloc(sizeof(UpstreamRequest)));
  // A stopping forwarder takes no new holder: its free may already be under
  // way.
  if (!upstream || !host || !forward_request_make(host, std::strlen(host), port, &request) || !forwarder->active ||
      forwarder->stopping || !ssh_reactor_prepare_fd(fd)) {
    // The request was never filled and no hold was taken, so it is freed directly and not through
    // on_upstream_closed, which would drop a hold.
    std::free(upstream);
    close(fd);
    relay_inbox_release(inbox);
    completion(user_data, false, false);
    return;
  }
  *upstream = UpstreamRequest{forwarder, completion, user_data};
  // Taken before the engine gets the request, since on_upstream_closed gives it back. Without it
  // the unsigned count could wrap below zero or the forwarder be freed under a running connect.
  forwarder_hold(forwarder);
  socket_engine_add_upstream(forwarder->engine, fd, on_upstream_closed, upstream, forward_target_classify(request),
                             inbox);
}

// Picks one taker for the slot, in this order: the SOCKS hook for a SOCKS slot, then the route
// hook, then the SSH side.
void forwarder_attach_socket(Forwarder* forwarder, ConnHandle connection, ForwardTarget target) {
  SessionPool* pool = forwarder->pool;
  if (!forwarder->active || (pool && pool->closing)) {
    socket_engine_conn_fail(forwarder->engine, connection, CLOSE_CODE_NOT_ALLOWED);
    return;
  }
  // Set before any taker sees the slot, so that forwarder_stop, which closes by pool and
  // generation, also reaches slots held by a hook.
  socket_engine_conn_set_owner(forwarder->engine, connection, pool, forwarder->generation);
  ConnectionSlot* slot = socket_engine_conn_at(forwarder->engine, connection);
  if (slot && slot->socks && forwarder->socks_hook) {
    forwarder->socks_hook(forwarder->socks_hook_user_data, connection, target);
    return;
  }
  if (forwarder->route_hook) {
    forwarder->route_hook(forwarder->route_hook_user_data, forwarder, connection, target);
    return;
  }
  proxy_attach_route(connection, ForwarderHandle{forwarder, pool, forwarder->generation}, target);
}

// Calling it again while active changes only the port. The generation stays, so existing handles
// remain live.
void forwarder_activate(Forwarder* forwarder, int32_t port) {
  assert_queue(forwarder);
  forwarder->port = port;
  if (forwarder->active) return;
  forwarder->generation = forwarder_next_generation(forwarder->pool);
  forwarder->active = 1;
}

// Written directly, with no hop to the queue and no release function, unlike the two handlers. The
// user data must stay valid until the hook is cleared or replaced.
void forwarder_set_socks_hook(Forwarder* forwarder, ForwarderSocksHook hook, void* user_data) {
  forwarder->socks_hook = hook;
  forwarder->socks_hook_user_data = user_data;
}

void forwarder_set_route_hook(Forwarder* forwarder, ForwarderRouteHook hook, void* user_data) {
  forwarder->route_hook = hook;
  forwarder->route_hook_user_data = user_data;
}

// Reads the forwarder's fields, so the record must still be allocated, normally through a hold.
// Example: a handle with generation 6 loses its pool after a stop because active is 0; if the
// forwarder is then activated as generation 7, active is 1 again but 6 differs from 7, so the
// handle stays stale.
ForwarderHandle forwarder_handle_resolve(ForwarderHandle handle) {
  Forwarder* forwarder = handle.forwarder;
  bool live = forwarder && forwarder->active && forwarder->pool && !forwarder->pool->closing &&
              handle.generation == forwarder->generation;
  return ForwarderHandle{forwarder, live ? forwarder->pool : nullptr, handle.generation};
}

bool forwarder_handle_is_live(ForwarderHandle handle) {
  // The handle's own pool is tested first because resolving ignores it: a handle already marked
  // stale must not count as live again.
  return handle.pool && forwarder_handle_resolve(handle).pool != nullptr;
}

void forwarder_handle_hold(ForwarderHandle handle) {
  ssh_pool_hold(handle.pool);
  forwarder_hold(handle.forwarder);
}

// Pass the handle that was held, not a resolved copy, whose pool may be none. The forwarder comes
// last because its release can free it.
void forwarder_handle_release(ForwarderHandle handle) {
  ssh_pool_release_hold(handle.pool);
  forwarder_release_hold(handle.forwarder);
}

// Installed as the pool's relay_owner_live callback. A stopped forwarder can still be in the list,
// hence the test of active besides the generation.
bool forwarder_find_by_generation(SessionPool* pool, uint64_t generation) {
  for (Forwarder* forwarder = pool->forwarders; forwarder; forwarder = forwarder->next)
    if (forwarder->active && forwarder->generation == generation) return true;
  return false;
}

void forwarder_hold(Forwarder* forwarder) {
  assert_queue(forwarder);
  ++forwarder->pending;
}

void forwarder_release_hold(Forwarder* forwarder) {
  assert_queue(forwarder);
  // Reaching 0 alone frees nothing; an idle forwarder stays until its owner has called
  // forwarder_release.
  if (--forwarder->pending == 0 && forwarder->stopping) free_now(forwarder);
}

// Does not free or unlink anything, so the forwarder can be activated again afterwards.
void forwarder_stop(Forwarder* forwarder) {
  assert_queue(forwarder);
  forwarder_fail_queued_starts(forwarder);
  if (forwarder->active && !forwarder->http_front) socks_listener_close(forwarder->engine, forwarder->socks_listener);
  // Cleared before the slots and relays are closed, so that work triggered by the closing finds
  // its handle stale and a new attach fails. The generation is left unchanged because the two
  // calls below use it as their key.
  forwarder->active = 0;
  socket_engine_close_owner(forwarder->engine, forwarder->pool, forwarder->generation);
  ssh_pool_close_owner(forwarder->pool, forwarder->generation);
}

void forwarder_release(Forwarder* forwarder, void (*done)(void* user_data), void* user_data) {
  assert_queue(forwarder);
  // Stored first, since the free at the end of this call or at a later hold release reads them.
  forwarder->done = done;
  forwarder->done_user_data = user_data;
  forwarder_stop(forwarder);
  // Walks the links rather than the nodes, so removing the head needs no separate case.
  for (Forwarder** link = &forwarder->pool->forwarders; *link; link = &(*link)->next) {
    if (*link == forwarder) {
      *link = forwarder->next;
      break;
    }
  }
  forwarder->next = nullptr;
  // Set only after the stop: holds dropped while stopping may bring pending to 0, and an earlier
  // flag would free the record while this function still uses it. From here either the check below
  // frees it at once, or the last forwarder_release_hold does.
  forwarder->stopping = 1;
  if (forwarder->pending == 0) free_now(forwarder);
}
