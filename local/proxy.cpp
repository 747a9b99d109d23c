/*
 * Serves SOCKS5 clients on a Unix socket and joins each accepted one to a local target. A service
 * thread runs on_connection and serve: greeting, request, local_resolve_target, connect_target,
 * reply, and then the hand-over to a splice, which frees the thread. Targets that refuse this user
 * but are listed for root go through a root helper instead. The helpers and the failure callback
 * hang on the service object as its state, so they live until its last reference goes. Failures
 * travel from the service threads to the main loop before the callback sees them.
 */
#include "local/proxy.h"

#include <gio/gunixsocketaddress.h>
#include <sys/stat.h>

#include "foundation/socket_splice.h"
#include "local/reachability.h"
#include "local/root_helpers.h"
#include "local/socks_request.h"

namespace {

constexpr char kStateKey[] = "local-proxy";
constexpr int kListenBacklog = 128;
constexpr char kRootAppFailed[] = "Could not open the root app.";
constexpr char kPkexec[] = "/usr/bin/pkexec";

// Reply codes.
constexpr guint8 kSucceeded = 0;
constexpr guint8 kFailed = 1;
constexpr guint8 kNotAllowed = 2;
constexpr guint8 kRefused = 5;

struct LocalProxyState {
  RootHelperManager* helpers;
  LocalProxyFailure failure;
  gpointer failure_data;
  // Set once by local_proxy_stop; from then on report_failure keeps quiet.
  gint closing;
};

// Connections being negotiated or spliced, across the whole process. Service threads and the end
// of a splice both change it, hence the atomic calls.
gint in_flight = 0;

LocalProxyState* state_of(GSocketService* service) {
  return static_cast<LocalProxyState*>(g_object_get_data(G_OBJECT(service), kStateKey));
}

void state_free(gpointer data) {
  auto* state = static_cast<LocalProxyState*>(data);
  local_root_helpers_free(state->helpers);
  g_free(state);
}

// Reader handed to the SOCKS parser, with the input stream as context. g_input_stream_read_all
// also succeeds at end of stream, so a short count has to be checked to catch a client that hangs
// up halfway.
gboolean read_exactly(gpointer context, guint8* buffer, gsize length) {
  gsize got = 0;
  return g_input_stream_read_all(G_INPUT_STREAM(context), buffer, length, &got, nullptr, nullptr) && got == length;
}

gboolean write_exactly(GSocketConnection* connection, const guint8* bytes, gsize length) {
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(connection));
  return g_output_stream_write_all(out, bytes, length, nullptr, nullptr, nullptr);
}

// A refusal by the reachability rules arrives as PERMISSION_DENIED and becomes 2. Timeouts, a
// pending authorization and a missing error all become 1.
guint8 reply_code_of(const GError* error) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED)) return kNotAllowed;
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED)) return kRefused;
  return kFailed;
}

// Carries a failure to the main loop. It owns the text and a reference to the service, which keeps
// the state alive until report_failure has run.
struct FailureReport {
  GSocketService* service;
  char* text;
};

// Tests closing on the main loop, where the session also stops the proxy, so a report queued
// before the stop is dropped rather than delivered after it.
gboolean report_failure(gpointer data) {
  auto* report = static_cast<FailureReport*>(data);
  LocalProxyState* state = state_of(report->service);
  if (state != nullptr && !g_atomic_int_get(&state->closing) && state->failure != nullptr)
    state->failure(report->text, state->failure_data);
  g_object_unref(report->service);
  g_free(report->text);
  g_free(report);
  return G_SOURCE_REMOVE;
}

bool is_root_listed_socket(GSocketAddress* target) {
  return G_IS_UNIX_SOCKET_ADDRESS(target) &&
         local_is_root_allowlisted_socket(g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(target)));
}

// The target connected directly, or through its root helper when only
// root may open it and the administrator listed it.
GSocketConnection* connect_target(GSocketService* service, GSocketAddress* target, GCancellable** splice_cancellable,
                                  GError** error) {
  GSocketClient* client = g_socket_client_new();
  // The desktop's proxy settings must not divert a connection meant for this machine.
  g_socket_client_set_enable_proxy(client, FALSE);
  g_socket_client_set_timeout(client, LOCAL_PROXY_TIMEOUT_S);
  GSocketConnection* upstream = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(target), nullptr, error);
  g_object_unref(client);
  // A helper is tried only when the direct attempt failed for lack of permission and the target is
  // a root-listed socket; all other results go back as they are.
  if (upstream != nullptr || !g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED) ||
      !is_root_listed_socket(target))
    return upstream;
  // A GError must be unset before the next call may fill it.
  g_clear_error(error);
  LocalProxyState* state = state_of(service);
  const char* path = g_unix_socket_address_get_path(G_UNIX_SOCKET_ADDRESS(target));
  upstream = local_root_connect(state->helpers, path, splice_cancellable, error);
  // Cancelled: the helper ended before (already reported) or the session is
  // closing. Would block: an authorization is pending, its answer reports.
  if (upstream == nullptr && !g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_CANCELLED) &&
      !g_error_matches(*error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    auto* report = g_new0(FailureReport, 1);
    report->service = G_SOCKET_SERVICE(g_object_ref(service));
    report->text = g_strdup((*error)->message[0] != '\0' ? (*error)->message : kRootAppFailed);
    g_main_context_invoke(nullptr, report_failure, report);
  }
  return upstream;
}

void on_spliced(gpointer data) { g_atomic_int_add(&in_flight, -1); }

// Negotiates one client; true when the connection was handed to a splice.
bool serve(GSocketService* service, GSocketConnection* connection) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  // Limits how long a silent client can occupy one of the 32 threads.
  g_socket_set_timeout(socket, LOCAL_PROXY_TIMEOUT_S);
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(connection));
  LocalSocksGreeting greeting = local_socks_read_greeting(read_exactly, in);
  if (greeting == LOCAL_SOCKS_BROKEN) return false;
  // SOCKS version 5, then the chosen method: 0 for no authentication, 0xFF when the client offered
  // nothing acceptable. The refusal is still written before the connection ends.
  const guint8 choice[2] = {5, greeting == LOCAL_SOCKS_NO_AUTHENTICATION ? (guint8)0 : (guint8)0xFF};
  if (!write_exactly(connection, choice, sizeof choice) || greeting != LOCAL_SOCKS_NO_AUTHENTICATION) return false;
  char host[LOCAL_SOCKS_HOST_MAX + 1];
  guint16 port = 0;
  if (!local_socks_read_request(read_exactly, in, host, &port)) return false;

  GError* error = nullptr;
  GSocketConnection* upstream = nullptr;
  GCancellable* splice_cancellable = nullptr;
  GSocketAddress* target = local_resolve_target(host, port, &error);
  if (target != nullptr) {
    upstream = connect_target(service, target, &splice_cancellable, &error);
    g_object_unref(target);
  }
  guint8 reply[LOCAL_SOCKS_REPLY_SIZE];
  // Sent for failures too, so the client learns the reason before the close.
  local_socks_reply(upstream != nullptr ? kSucceeded : reply_code_of(error), reply);
  g_clear_error(&error);
  bool written = write_exactly(connection, reply, sizeof reply);
  if (upstream == nullptr || !written) {
    if (upstream != nullptr) g_io_stream_close(G_IO_STREAM(upstream), nullptr, nullptr);
    g_clear_object(&upstream);
    g_clear_object(&splice_cancellable);
    return false;
  }
  // A spliced connection may stay idle as long as both ends like.
  g_socket_set_timeout(socket, 0);
  g_socket_set_timeout(g_socket_connection_get_socket(upstream), 0);
  socket_splice_start(connection, upstream, splice_cancellable, on_spliced, nullptr);
  // Drops this function's own references; the client connection stays the caller's.
  g_object_unref(upstream);
  g_clear_object(&splice_cancellable);
  return true;
}

gboolean on_connection(GThreadedSocketService* service, GSocketConnection* connection, GObject* source, gpointer data) {
  // The add returns the old count. With 127 in flight the newcomer gets the last slot; with 128 it
  // is undone and closed without a reply. Splices count as well, so the limit can exceed the
  // number of threads.
  if (g_atomic_int_add(&in_flight, 1) >= LOCAL_PROXY_MAX_IN_FLIGHT) {
    g_atomic_int_add(&in_flight, -1);
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    return TRUE;
  }
  // Exactly one side gives the slot back: here when serve fails, on_spliced when the connection
  // was handed over.
  if (!serve(G_SOCKET_SERVICE(service), connection)) {
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_atomic_int_add(&in_flight, -1);
  }
  return TRUE;
}

}  // namespace

GSocketService* local_proxy_new(const char* socket_path, GError** error) {
  GSocketService* service = g_threaded_socket_service_new(LOCAL_PROXY_THREADS);
  // GLib's default backlog of 10 refuses the bursts a page load makes.
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), kListenBacklog);
  GSocketAddress* address = g_unix_socket_address_new(socket_path);
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, error);
  g_object_unref(address);
  if (!ok) {
    g_object_unref(service);
    return nullptr;
  }
  auto* state = g_new0(LocalProxyState, 1);
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  // Without a readable executable path the helper path names nothing, and sockets that need no
  // helper still work.
  char* dir = exe != nullptr ? g_path_get_dirname(exe) : g_strdup("/nonexistent");
  char* helper = g_build_filename(dir, "ivrel-socket-bridge", nullptr);
  state->helpers = local_root_helpers_new(kPkexec, helper);
  g_free(helper);
  g_free(dir);
  g_free(exe);
  // Attached before the "run" handler is connected, because serving a connection relies on
  // state_of finding it.
  g_object_set_data_full(G_OBJECT(service), kStateKey, state, state_free);
  g_signal_connect(service, "run", G_CALLBACK(on_connection), nullptr);
  g_socket_service_start(service);
  return service;
}

void local_proxy_stop(GSocketService* service) {
  if (service == nullptr) return;
  LocalProxyState* state = state_of(service);
  // Set first, so that failures caused by ending the helpers are not reported to the user.
  g_atomic_int_set(&state->closing, 1);
  local_root_helpers_close(state->helpers);
  g_socket_service_stop(service);
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
}

gboolean local_proxy_set_tab_sockets(GSocketService* service, guint32 tab, const char* committed,
                                     const char* provisional) {
  return local_root_helpers_set_tab(state_of(service)->helpers, tab, committed, provisional);
}

// The fields have no lock: report_failure reads them on the main loop, so set them from that
// thread.
void local_proxy_set_failure_callback(GSocketService* service, LocalProxyFailure callback, gpointer data) {
  LocalProxyState* state = state_of(service);
  state->failure = callback;
  state->failure_data = data;
}
