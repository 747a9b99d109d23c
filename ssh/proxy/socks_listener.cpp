// SOCKS5 listeners of a forwarder's socket engine: the listening sockets on
// 127.0.0.1, their credentials and their lifetime.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ssh/proxy/socket_slots.h"
#include "ssh/proxy/proxy_credentials.h"
#include "ssh/proxy/socks_server.h"
#include "ssh/transport/wire.h"

namespace {

// Creates, detaches, reopens and closes loopback TCP listeners kept in the engine's slot table.
// Creation fills a slot with copies of the credentials, then opens a socket whose dispatch read
// source calls socks_listener_on_accept; the slot is taken only once that has worked. A ConnHandle
// pairs the slot index with a generation, which lets socks_listener_at turn away handles of
// earlier occupants. The descriptor belongs to the SourceContext and closes when that is freed.
// Detaching drops the socket but keeps the slot, so a reopened listener serves the same handle.
constexpr char kCreateFailed[] = "Failed to create the SOCKS proxy listener.";
constexpr char kBindFailed[] = "Failed to bind the SOCKS proxy listener.";
constexpr char kListenFailed[] = "Failed to listen on the SOCKS proxy socket.";
constexpr char kResolveFailed[] = "Failed to resolve the SOCKS proxy listener address.";
constexpr int kBacklog = 128;

SshError create_error(int32_t sys_errno) {
  return ssh_error_local_of(SSH_LOCAL_SOCKS_CREATE, kCreateFailed, sizeof kCreateFailed - 1, sys_errno);
}

SshError ok() { return SshError{}; }

// Libdispatch runs this after cancellation, when no event handler can be using the descriptor any
// more. Freeing the context earlier would close the socket under a source that still watches it.
void listener_cancelled(void* context) { socket_engine_source_ctx_free(static_cast<SourceContext*>(context)); }

// Opens, binds and watches the listening socket of the listener at `index`
// (steps 4 to 9 of the creation). On failure nothing is left open and the
// engine may be freed if it was waiting.
SshError open_socket(SocketEngine* engine, uint64_t index, int32_t port, int32_t* bound_port) {
  SocksListener* listener = &engine->listeners.entries[index];
  SourceContext* context = socket_engine_source_ctx_new(engine, nullptr);
  if (!context) return create_error(ENOMEM);
  // The accept handler finds the listener through this index and generation instead of a pointer,
  // so an event for a listener that has gone resolves to nothing.
  context->listener_index = index;
  context->listener_generation = listener->generation;
  SshError error = ok();
  int one = 1;
  sockaddr_in address{};
  socklen_t address_length = sizeof address;
  dispatch_source_t source = nullptr;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = create_error(errno);
    goto failed;
  }
  context->fd = fd;  // closed with the context from here on
  // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT, which
  // matters when a detached listener reopens on its former port.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    error = create_error(errno);
    goto failed;
  }
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error = ssh_error_local_of(SSH_LOCAL_SOCKS_BIND, kBindFailed, sizeof kBindFailed - 1, errno);
    goto failed;
  }
  if (listen(fd, kBacklog) != 0) {
    error = ssh_error_local_of(SSH_LOCAL_SOCKS_LISTEN, kListenFailed, sizeof kListenFailed - 1, errno);
    goto failed;
  }
  // With port 0 the kernel picks the port during bind, so the address is read back to learn it. A
  // fixed port needs no lookup and is reported as requested.
  if (port == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) {
    error = ssh_error_local_of(SSH_LOCAL_SOCKS_RESOLVE, kResolveFailed, sizeof kResolveFailed - 1, errno);
    goto failed;
  }
  source = dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, static_cast<uintptr_t>(fd), 0, engine->queue);
  if (!source) {
    error = create_error(ENOMEM);
    goto failed;
  }
  // No step after this one can fail, so the failed label is not reached with a live source and the
  // context is not freed both there and in the cancel handler.
  context->source = source;
  dispatch_set_context(source, context);
  dispatch_source_set_event_handler_f(source, socks_listener_on_accept);
  dispatch_source_set_cancel_handler_f(source, listener_cancelled);
  listener->fd = fd;
  listener->read_source = source;
  listener->read_context = context;
  // A new dispatch source is inactive, so no accept event arrives before this call. The context,
  // the handlers and the listener's fields must all be set by then.
  dispatch_activate(source);
  if (bound_port) *bound_port = port == 0 ? ntohs(address.sin_port) : port;
  return ok();

failed:
  socket_engine_source_ctx_free(context);  // closes the socket; may free a released engine
  return error;
}

// Frees the secrets before memset erases their pointers and lengths. The generation survives the
// wipe so that the next create counts on from it and old handles do not match again. The
// descriptor is reset to -1 because the 0 left by memset would be a valid descriptor number.
void clear_listener(SocketEngine* engine, uint64_t index) {
  SocksListener* listener = &engine->listeners.entries[index];
  ssh_secret_free(listener->username, listener->username_length);
  ssh_secret_free(listener->password, listener->password_length);
  uint64_t generation = listener->generation;
  std::memset(static_cast<void*>(listener), 0, sizeof *listener);
  listener->generation = generation;
  listener->fd = -1;
}

}  // namespace

SshError socks_listener_create(SocketEngine* engine, ConnHandle* listener_out, int32_t port, int32_t* bound_port,
                               const char* username, size_t username_length, const char* password,
                               size_t password_length, bool auth_required, uint64_t time_limit_ms) {
  // The outputs are cleared before any check, so a failed call leaves port 0 and a handle with
  // generation 0, which socks_listener_at rejects.
  if (listener_out) *listener_out = ConnHandle{0, 0};
  if (bound_port) *bound_port = 0;
  // Without authentication the credentials are empty and may be absent.
  bool username_missing = !username && (auth_required || username_length != 0);
  bool password_missing = !password && (auth_required || password_length != 0);
  if (!listener_out || !engine || username_missing || password_missing || time_limit_ms < 1 ||
      time_limit_ms > SOCKS_TIME_LIMIT_MAX_MS || !engine->owner)
    return create_error(EINVAL);
  socket_engine_assert_queue(engine);
  if (engine->shut_down) return create_error(ECANCELED);
  if (port < 0 || port >= 65536 || !bound_port || username_length > PROXY_CREDENTIAL_MAX ||
      password_length > PROXY_CREDENTIAL_MAX)
    return create_error(EINVAL);

  uint64_t index = 0;
  // Peeking finds a slot without claiming it, so the failure paths below have nothing to release.
  // No other listener may take a slot until slot_table_take runs further down.
  if (!slot_table_peek(&engine->listeners, SOCKET_ENGINE_FIRST_LISTENERS, &index)) return create_error(ENOMEM);
  SocksListener* listener = &engine->listeners.entries[index];
  char* username_copy = ssh_secret_copy(username, username_length);
  char* password_copy = ssh_secret_copy(password, password_length);
  // One copy may have succeeded, so both are passed on to be freed. The entry itself has not been
  // changed yet.
  if (!username_copy || !password_copy) {
    ssh_secret_free(username_copy, username_length);
    ssh_secret_free(password_copy, password_length);
    return create_error(ENOMEM);
  }
  // Must come before open_socket, which copies the generation into the source context; changed
  // later, accept events would no longer find this listener.
  listener->generation = slot_generation_next(listener->generation);
  listener->fd = -1;
  listener->username = username_copy;
  listener->username_length = username_length;
  listener->password = password_copy;
  listener->password_length = password_length;
  listener->time_limit_ms = time_limit_ms;
  listener->auth_required = auth_required ? 1 : 0;
  listener->active = 1;
  listener->clients = 0;

  SshError error = open_socket(engine, index, port, bound_port);
  listener = &engine->listeners.entries[index];
  if (error.kind != SSH_ERROR_NONE) {
    // The socket is already released at this point, which leaves the credentials and the active
    // flag to undo.
    clear_listener(engine, index);
    return error;
  }
  uint64_t taken = 0;
  slot_table_take(&engine->listeners, SOCKET_ENGINE_FIRST_LISTENERS, &taken);  // the peeked index
  *listener_out = ConnHandle{index, listener->generation};
  return ok();
}

SshError socks_listener_reopen(SocketEngine* engine, ConnHandle handle, int32_t port) {
  SocksListener* listener = socks_listener_at(engine, handle);
  // Only a detached listener can be reopened: its slot is still active but has neither a
  // descriptor nor a source. Opening over a live one would overwrite the pointers needed to cancel
  // it.
  if (!listener || listener->fd >= 0 || listener->read_source) return create_error(EINVAL);
  if (engine->shut_down) return create_error(ECANCELED);
  if (port < 0 || port >= 65536) return create_error(EINVAL);
  int32_t bound = 0;
  return open_socket(engine, handle.index, port, &bound);
}

SocksListener* socks_listener_at(SocketEngine* engine, ConnHandle handle) {
  if (!engine || handle.generation == 0 || handle.index >= engine->listeners.taken) return nullptr;
  SocksListener* listener = &engine->listeners.entries[handle.index];
  // Both tests are needed, because a cleared slot keeps its generation. After a listener with
  // generation 5 closes, a handle with 5 still matches the number and fails on active; once the
  // slot is reused, it fails on the generation.
  return listener->active && listener->generation == handle.generation ? listener : nullptr;
}

void socks_listener_detach_socket(SocketEngine* engine, ConnHandle handle, void (*done)(void*), void* user_data) {
  socket_engine_assert_queue(engine);
  SocksListener* listener = socks_listener_at(engine, handle);
  if (!listener) return;
  // The callback is stored in the context before the source is cancelled, because the context is
  // what reaches the cancel handler and the listener lets go of it here. Without a source there is
  // nothing to wait for, and done runs at once.
  if (listener->read_context) {
    listener->read_context->done = done;
    listener->read_context->done_user_data = user_data;
  }
  listener->read_context = nullptr;
  listener->fd = -1;
  if (listener->read_source)
    socket_engine_cancel_source(&listener->read_source);
  else if (done)
    done(user_data);
}

bool socks_listener_close(SocketEngine* engine, ConnHandle handle) {
  if (!engine) return false;
  socket_engine_assert_queue(engine);
  SocksListener* listener = socks_listener_at(engine, handle);
  if (!listener) return false;
  // Has to precede clear_listener, whose memset would erase the source pointer and leave the
  // socket open and watched.
  socket_engine_cancel_source(&listener->read_source);  // the socket closes in its cancel handler
  clear_listener(engine, handle.index);
  slot_table_release(&engine->listeners, handle.index);
  // Clients are closed by handle, as the entry is already wiped. They do not need it: admit gave
  // each handshake its own copy of the credentials.
  socket_engine_close_listener_clients(engine, handle);
  return true;
}
