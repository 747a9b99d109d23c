// The HTTP proxy object: creation with its forwarder and credential, the
// listener on 127.0.0.1 and its accept bursts, and the release, which ends
// every connection and frees the proxy after its forwarder.
#include "ssh/proxy/http_proxy.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ssh/core/session_pool.h"
#include "ssh/proxy/http_auth.h"
#include "ssh/proxy/socket_slots.h"
#include "ssh/proxy/http_proxy_conn.h"
#include "ssh/transport/wire.h"

namespace {

// Records errno as it stands, so call it before cleanup that could change it. proxy_create and
// proxy_listen zero errno first, so that a failure without a system error does not report a stale
// one.
void local_error(SshError* error, const char* message) {
  if (error != nullptr) ssh_error_local(error, SSH_LOCAL_PROXY_SETUP, message, strlen(message), errno);
}

struct StartOperation {
  HttpProxy* proxy;
  int port;
  HttpProxyStartCompletion completion;
  void* user_data;
};

struct ReleaseRequest {
  HttpProxy* proxy;
  void (*callback)(void* user_data);
  void* user_data;
};

// Also serves half-built proxies in proxy_create, and leaves the proxy itself to the caller. The
// credential size must match the allocation there.
void proxy_free_texts(HttpProxy* proxy) {
  ssh_secret_free(proxy->basic_credential, HTTP_PROXY_BASIC_CREDENTIAL_SIZE);
  free(proxy->realm);
}

// A SOCKS client whose handshake named a target becomes one of the proxy's
// connections, as if it had sent CONNECT.
struct SocksTake {
  HttpProxy* proxy;
  char host[256];
  uint16_t port;
};

// Gets the client's socket from the engine, or a negative fd, and frees take in either case. Flags
// and target are set before open_upstream, which learns the target only through the connection.
// With message_complete set, http_parse_execute leaves the client's bytes unparsed.
void socks_taken(void* context, int fd) {
  SocksTake* take = static_cast<SocksTake*>(context);
  HttpProxyConnection* connection = fd >= 0 ? http_proxy_conn_new(take->proxy, fd) : nullptr;
  if (connection != nullptr) {
    connection->socks_client = 1;
    connection->connect = 1;
    connection->request_in_progress = 1;
    connection->request.message_complete = 1;  // later client bytes belong to the tunnel
    memcpy(connection->target_host, take->host, sizeof connection->target_host);
    connection->target_port = take->port;
    if (!take->proxy->open_upstream(connection, take->proxy->open_upstream_data))
      http_proxy_conn_destroy(connection);
    else
      http_proxy_conn_after_event(connection);
  }
  free(take);
}

// Moves a client from the forwarder's engine to this proxy. Host and port travel in a heap block,
// which socks_taken frees.
void socks_hook(void* context, ConnHandle handle, ForwardTarget target) {
  HttpProxy* proxy = static_cast<HttpProxy*>(context);
  SocksTake* take = static_cast<SocksTake*>(calloc(1, sizeof(SocksTake)));
  SocketEngine* engine = proxy->forwarder->engine;
  // The host as the CONNECT path keeps it: lower case, without brackets.
  size_t n = 0;
  const ForwardRequest& requested = target.requested;
  // "[::1]" becomes "::1" and "Example.COM" becomes "example.com". Stopping one byte short keeps
  // the last zero from calloc as the terminator.
  for (size_t i = 0; take != nullptr && i < requested.host_len && n + 1 < sizeof take->host; i++) {
    char c = requested.host[i];
    if (c == '[' || c == ']') continue;
    take->host[n++] = (char)(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (take == nullptr || n == 0) {
    free(take);
    socket_engine_conn_fail(engine, handle, CLOSE_CODE_GENERAL_FAILURE);
    return;
  }
  take->proxy = proxy;
  take->port = requested.port;
  socket_engine_conn_take(engine, handle, socks_taken, take);
}

// Queued by proxy_create before the caller has the proxy, so it comes ahead of the blocks of
// http_proxy_start and http_proxy_release. The last http_proxy_unref lets the hold go.
void hold_forwarder(void* context) {
  HttpProxy* proxy = static_cast<HttpProxy*>(context);
  forwarder_hold(proxy->forwarder);
  if (proxy->socks_front) forwarder_set_socks_hook(proxy->forwarder, socks_hook, proxy);
}

// The forwarder's done callback: the last step of the release.
void proxy_final_free(void* context) {
  HttpProxy* proxy = static_cast<HttpProxy*>(context);
  // Copied out because the callback runs after the proxy is freed; the queue reference is dropped
  // last.
  void (*callback)(void*) = proxy->release_callback;
  void* user_data = proxy->release_user_data;
  dispatch_queue_t queue = proxy->queue;
  proxy_free_texts(proxy);
  free(proxy);
  if (callback != nullptr) callback(user_data);
  dispatch_release(queue);
}

void listener_accept(void* context) {
  ProxyListener* listener = static_cast<ProxyListener*>(context);
  HttpProxy* proxy = listener->proxy;
  // The burst limit gives other work on the queue a turn; connections still waiting make the read
  // source fire again. The listener is compared each round because handling a connection might
  // stop or replace it, and then no more may be accepted.
  for (unsigned i = 0; i < HTTP_PROXY_ACCEPT_BURST && proxy->listener == listener; i++) {
    int fd = accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;
    if (HttpProxyConnection* connection = http_proxy_conn_new(proxy, fd)) http_proxy_conn_read_first(connection);
  }
}

// The descriptor is closed here and not in listener_stop, because libdispatch may still be using
// it until the cancel handler runs. Also drops the reference that proxy_listen took for the
// listener.
void listener_cancelled(void* context) {
  ProxyListener* listener = static_cast<ProxyListener*>(context);
  HttpProxy* proxy = listener->proxy;
  close(listener->fd);
  free(listener);
  http_proxy_unref(proxy);
}

// Clearing proxy->listener first ends a running accept loop. Cancelling only schedules
// listener_cancelled on the same queue, so listener can still be read on the next line. Does
// nothing without a listener.
void listener_stop(HttpProxy* proxy) {
  ProxyListener* listener = proxy->listener;
  if (listener == nullptr) return;
  proxy->listener = nullptr;
  dispatch_source_cancel(listener->read_source);
  dispatch_release(listener->read_source);
}

// An AF_INET listening socket on 127.0.0.1:port; -1 with errno set.
int listen_socket(int port, int* bound_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return -1;
  int one = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons((uint16_t)port);
  socklen_t length = sizeof address;
  // Port 0 lets the kernel pick a free port, so getsockname reads the real one back into address.
  // SO_REUSEADDR must come before bind to have an effect on it.
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
      bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  *bound_port = ntohs(address.sin_port);
  return fd;
}

// The username and password are pointers into the forwarder, not copies.
void report_started(HttpProxy* proxy, int port, HttpProxyStartCompletion completion, void* user_data) {
  HttpProxyStarted started{};
  started.port = port;
  const Forwarder* forwarder = proxy->forwarder;
  started.username = forwarder->username;
  started.username_len = forwarder->username_length;
  started.password = forwarder->password;
  started.password_len = forwarder->password_length;
  completion(user_data, &started, SshError{});
}

// Runs on the proxy's queue and calls the completion once, with either the bound port or an error.
// Listener memory, socket and source are made in that order, each only if the one before
// succeeded, so the first failure is the one reported.
void proxy_listen(void* context) {
  StartOperation* operation = static_cast<StartOperation*>(context);
  HttpProxy* proxy = operation->proxy;
  SshError error{};
  int bound_port = 0;
  errno = 0;
  if (proxy->forwarder->pool->closing) {
    ssh_error_closing(&error);
  } else if (operation->port < 0 || operation->port > 65535) {
    local_error(&error, "Invalid HTTP proxy port.");
  } else {
    ProxyListener* listener = static_cast<ProxyListener*>(calloc(1, sizeof(ProxyListener)));
    int fd = listener != nullptr ? listen_socket(operation->port, &bound_port) : -1;
    dispatch_source_t source =
        fd >= 0 ? dispatch_source_create(DISPATCH_SOURCE_TYPE_READ, (uintptr_t)fd, 0, proxy->queue) : nullptr;
    if (listener == nullptr) {
      local_error(&error, "Could not allocate HTTP listener.");
    } else if (fd < 0) {
      local_error(&error, "Could not listen for HTTP proxy connections.");
    } else if (source == nullptr) {
      local_error(&error, "Could not create HTTP listener source.");
    }
    if (error.kind != SSH_ERROR_NONE) {
      // An error here means that no source was made, so the socket can be closed directly. After
      // success only listener_cancelled closes it.
      if (fd >= 0) close(fd);
      free(listener);
    } else {
      // The earlier listener is stopped only once the new one is ready, so a failed start leaves
      // it accepting.
      listener_stop(proxy);
      listener->proxy = proxy;
      listener->fd = fd;
      listener->read_source = source;
      proxy->listener = listener;
      // The listener's own reference, held until its cancel handler has run.
      proxy->reference_count++;
      dispatch_set_context(source, listener);
      dispatch_source_set_event_handler_f(source, listener_accept);
      dispatch_source_set_cancel_handler_f(source, listener_cancelled);
      dispatch_activate(source);
      forwarder_activate(proxy->forwarder, bound_port);
    }
  }
  if (error.kind == SSH_ERROR_NONE)
    report_started(proxy, bound_port, operation->completion, operation->user_data);
  else
    operation->completion(operation->user_data, nullptr, error);
  free(operation);
}

// The loop takes the list head each time, so it relies on http_proxy_conn_destroy unlinking the
// connection.
void stop_all(HttpProxy* proxy) {
  listener_stop(proxy);
  while (proxy->connections != nullptr) http_proxy_conn_destroy(proxy->connections);
}

// The callback is stored first because proxy_final_free reads it. Then the listener and
// connections end, the forwarder is released, and the reference from proxy_create is dropped last.
// A listener whose cancel handler is still to run keeps the count above zero, and with it the hold
// on the forwarder.
void proxy_release(void* context) {
  ReleaseRequest* request = static_cast<ReleaseRequest*>(context);
  HttpProxy* proxy = request->proxy;
  proxy->release_callback = request->callback;
  proxy->release_user_data = request->user_data;
  free(request);
  stop_all(proxy);
  forwarder_release(proxy->forwarder, proxy_final_free, proxy);
  http_proxy_unref(proxy);
}

struct MemoryQuery {
  HttpProxy* proxy;
  void (*report)(void* user_data, HttpProxyMemory memory);
  void* user_data;
};

// Counts capacity, not length, as that is the memory taken. Buffers of 4096 and 16384 bytes give a
// total of 20480 and a largest of 16384.
void add_buffer(HttpProxyMemory* memory, const ProxyBuffer& buffer) {
  memory->buffered_bytes += buffer.capacity;
  if (buffer.capacity > memory->largest_buffer) memory->largest_buffer = buffer.capacity;
}

// Walks the connections on the proxy's queue, where the list is also changed. Collected head texts
// and header slots are not part of the sum. The report runs on the queue too.
void memory_query(void* context) {
  MemoryQuery* query = static_cast<MemoryQuery*>(context);
  HttpProxyMemory memory{};
  for (HttpProxyConnection* c = query->proxy->connections; c != nullptr; c = c->next) {
    memory.connections++;
    add_buffer(&memory, c->pending_request);
    for (ProxySide* side : c->sides) {
      if (side == nullptr) continue;
      add_buffer(&memory, side->input);
      add_buffer(&memory, side->output);
    }
  }
  query->report(query->user_data, memory);
  free(query);
}

}  // namespace

namespace {
HttpProxy* proxy_create(SessionPool* pool, const HttpProxyOptions* options, bool socks_front, SshError* error);
}  // namespace

// Reaching zero does not free the proxy; it only lets go of the forwarder, whose done callback,
// proxy_final_free, does that.
void http_proxy_unref(HttpProxy* proxy) {
  if (--proxy->reference_count == 0) forwarder_release_hold(proxy->forwarder);
}

HttpProxy* http_proxy_create(SessionPool* pool, const HttpProxyOptions* options, SshError* error) {
  return proxy_create(pool, options, false, error);
}

// Here the forwarder does the listening, and clients reach the proxy through socks_hook instead of
// listener_accept.
HttpProxy* http_proxy_create_socks(SessionPool* pool, const HttpProxyOptions* options, SshError* error) {
  return proxy_create(pool, options, true, error);
}

namespace {

// Builds the proxy in steps and undoes them on failure, returning null with the error filled in if
// the caller gave one. The queue is known only once the forwarder exists, so the hold is queued
// last.
HttpProxy* proxy_create(SessionPool* pool, const HttpProxyOptions* options, bool socks_front, SshError* error) {
  if (error != nullptr) *error = SshError{};
  errno = 0;
  if (pool == nullptr || options == nullptr) {
    local_error(error, "An SSH session pool is required.");
    return nullptr;
  }
  HttpProxy* proxy = static_cast<HttpProxy*>(calloc(1, sizeof(HttpProxy)));
  if (proxy == nullptr) {
    local_error(error, "Could not allocate HTTP proxy.");
    return nullptr;
  }
  proxy->reference_count = 1;
  proxy->open_upstream = http_proxy_conn_open_upstream;
  proxy->rewrite_hosts = options->rewrite_hosts;
  proxy->rewrite_html = options->rewrite_html;
  const char* realm = options->realm;
  size_t realm_len = options->realm_len;
  // Only a null realm of length zero takes the default; a non-null empty one goes to the validity
  // check as it is.
  if (realm == nullptr && realm_len == 0) {
    realm = HTTP_PROXY_DEFAULT_REALM;
    realm_len = strlen(realm);
  }
  bool valid = http_proxy_realm_valid(realm, realm_len) &&
               (options->auth_mode == HTTP_PROXY_AUTH_BASIC || options->auth_mode == HTTP_PROXY_AUTH_NONE);
  const ProxyCredentials* credentials = options->credentials;
  // Basic authentication joins name and password with a colon, so "a:b" with password "c" would
  // read as name "a" and password "b:c". Such names are refused in both modes. Names over the
  // maximum length are not scanned here.
  if (valid && credentials != nullptr && credentials->username != nullptr &&
      credentials->username_len <= PROXY_CREDENTIAL_MAX &&
      memchr(credentials->username, ':', credentials->username_len) != nullptr)
    valid = false;
  if (valid) {
    proxy->realm = static_cast<char*>(malloc(realm_len + 1));
    if (proxy->realm != nullptr) {
      if (realm_len > 0) memcpy(proxy->realm, realm, realm_len);
      proxy->realm[realm_len] = '\0';
      proxy->realm_len = realm_len;
    }
    if (options->auth_mode == HTTP_PROXY_AUTH_BASIC)
      proxy->basic_credential = static_cast<char*>(calloc(1, HTTP_PROXY_BASIC_CREDENTIAL_SIZE));
  }
  if (!valid || proxy->realm == nullptr ||
      (options->auth_mode == HTTP_PROXY_AUTH_BASIC && proxy->basic_credential == nullptr)) {
    local_error(error, "Invalid HTTP proxy configuration or allocation failure.");
    proxy_free_texts(proxy);
    free(proxy);
    return nullptr;
  }
  SshError forwarder_error{};
  proxy->forwarder = forwarder_create(pool, options->auth_mode == HTTP_PROXY_AUTH_BASIC, credentials, &forwarder_error);
  if (proxy->forwarder == nullptr) {
    if (error != nullptr) *error = forwarder_error;
    proxy_free_texts(proxy);
    free(proxy);
    return nullptr;
  }
  proxy->socks_front = socks_front;
  proxy->forwarder->http_front = !socks_front;
  proxy->queue = proxy->forwarder->queue;
  // The proxy's own reference, because proxy_final_free still needs the queue after the forwarder
  // is done.
  dispatch_retain(proxy->queue);
  const Forwarder* forwarder = proxy->forwarder;
  // Built from what the forwarder holds, the same pair report_started hands out, since
  // options->credentials may be null.
  if (proxy->basic_credential != nullptr)
    http_proxy_basic_credential(forwarder->username, forwarder->username_length, forwarder->password,
                                forwarder->password_length, proxy->basic_credential);
  dispatch_async_f(proxy->queue, proxy, hold_forwarder);
  return proxy;
}

}  // namespace

void http_proxy_set_denied_handler(HttpProxy* proxy, ForwarderDeniedHandler handler, void* user_data,
                                   ForwarderRelease release) {
  forwarder_set_denied_handler(proxy->forwarder, handler, user_data, release);
}

void http_proxy_set_bridge_handler(HttpProxy* proxy, ForwarderBridgeHandler handler, void* user_data,
                                   ForwarderRelease release) {
  forwarder_set_bridge_handler(proxy->forwarder, handler, user_data, release);
}

// The completion normally runs later on the queue, but on the caller's thread, before this
// returns, if the operation cannot be allocated. The port range is checked in proxy_listen. A
// SOCKS proxy leaves all of it to the forwarder.
void http_proxy_start(HttpProxy* proxy, int port, HttpProxyStartCompletion completion, void* user_data) {
  if (proxy->socks_front) {
    forwarder_start(proxy->forwarder, port, completion, user_data);
    return;
  }
  StartOperation* operation = static_cast<StartOperation*>(malloc(sizeof(StartOperation)));
  if (operation == nullptr) {
    SshError error{};
    errno = ENOMEM;
    local_error(&error, "Could not allocate HTTP start operation.");
    completion(user_data, nullptr, error);
    return;
  }
  *operation = StartOperation{proxy, port, completion, user_data};
  dispatch_async_f(proxy->queue, operation, proxy_listen);
}

void http_proxy_release(HttpProxy* proxy, void (*release_callback)(void* user_data), void* user_data) {
  ReleaseRequest* request = static_cast<ReleaseRequest*>(malloc(sizeof(ReleaseRequest)));
  // There is no way to report a failure here, and returning would leave the proxy alive and the
  // callback uncalled.
  if (request == nullptr) abort();
  *request = ReleaseRequest{proxy, release_callback, user_data};
  dispatch_async_f(proxy->queue, request, proxy_release);
}

// The queued block takes no reference on the proxy, so call this before http_proxy_release, not
// after.
void http_proxy_query_memory(HttpProxy* proxy, void (*report)(void* user_data, HttpProxyMemory memory),
                             void* user_data) {
  MemoryQuery* query = static_cast<MemoryQuery*>(malloc(sizeof(MemoryQuery)));
  if (query == nullptr) abort();
  *query = MemoryQuery{proxy, report, user_data};
  dispatch_async_f(proxy->queue, query, memory_query);
}
