/*
 * Accepts streams on a loopback port or Unix socket and joins each to a fresh connection to the
 * target held in the service's record. An accepted stream gets a RelayConnection, which passes
 * from the connect callback either to a retry timer, to the splice, or to connection_finish on
 * failure. The record is shared by the service and its connections through a reference count, so
 * it outlives a stopped service while connections remain. The count of active connections limits
 * how many are taken on.
 */
#include "foundation/loopback_relay.h"

#include <gio/gunixsocketaddress.h>

#include "foundation/socket_splice.h"

// A Unix target whose accept queue is full refuses a non-blocking connect at
// once (EAGAIN) instead of holding it as TCP does; such a connect is tried
// again at this interval until the connect time-out has passed.
enum { kUnixRetryIntervalMs = 10 };
// GLib's default of 10 drops connections when a page opens many at once.
enum { kListenBacklog = 128 };

// State of one accepted stream, from the incoming signal until connection_finish. One party holds
// it at a time: the pending connect, the retry timer or the splice.
struct RelayConnection {
  LoopbackRelay* relay;
  GSocketConnection* accepted;
  GSocketClient* client;
  GSocketAddress* target;
  gint64 connect_deadline_us;  // monotonic
};

// Serves both as the destructor of the service's object data and as the release for each
// connection, so whichever comes last frees the record.
void loopback_relay_unref(gpointer data) {
  LoopbackRelay* relay = (LoopbackRelay*)data;
  if (!g_atomic_int_dec_and_test(&relay->refcount)) return;
  g_free(relay->target_path);
  g_free(relay);
}

static void close_connection(GSocketConnection* connection) {
  if (connection != NULL) g_io_stream_close(G_IO_STREAM(connection), NULL, NULL);
}

// The count must drop before the unref, since that may free the relay. Both a failed connect and
// the splice's completion callback end here.
static void connection_finish(gpointer data) {
  RelayConnection* conn = (RelayConnection*)data;
  conn->relay->active--;
  loopback_relay_unref(conn->relay);
  g_clear_object(&conn->accepted);
  g_clear_object(&conn->client);
  g_clear_object(&conn->target);
  g_free(conn);
}

static void loopback_relay_on_connected(GObject* source, GAsyncResult* result, gpointer data);

static void connect_target(RelayConnection* conn) {
  g_socket_client_connect_async(conn->client, G_SOCKET_CONNECTABLE(conn->target), NULL, loopback_relay_on_connected,
                                conn);
}

static gboolean connect_target_again(gpointer data) {
  connect_target((RelayConnection*)data);
  return G_SOURCE_REMOVE;
}

static void loopback_relay_on_connected(GObject* source, GAsyncResult* result, gpointer data) {
  RelayConnection* conn = (RelayConnection*)data;
  GError* error = NULL;
  GSocketConnection* outgoing = g_socket_client_connect_finish(G_SOCKET_CLIENT(source), result, &error);
  if (outgoing == NULL) {
    gboolean queue_full =
        conn->relay->target_path != NULL && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK);
    g_error_free(error);
    // The next attempt must start before the deadline. With 30 s allowed, a refusal at 29.985 s is
    // tried again, but one at 29.995 s is not, because 10 ms more would pass the limit.
    if (queue_full && g_get_monotonic_time() + kUnixRetryIntervalMs * 1000 < conn->connect_deadline_us) {
      // On the context the relay runs on, which need not be the global default.
      GSource* retry = g_timeout_source_new(kUnixRetryIntervalMs);
      // The timer now holds conn, so this path returns without finishing it.
      g_source_set_callback(retry, connect_target_again, conn, NULL);
      GMainContext* context = g_main_context_ref_thread_default();
      g_source_attach(retry, context);
      g_main_context_unref(context);
      g_source_unref(retry);
      return;
    }
    close_connection(conn->accepted);
    connection_finish(conn);
    return;
  }
  // The time-out bounds only the connect; a spliced connection may stay idle.
  g_socket_set_timeout(g_socket_connection_get_socket(outgoing), 0);
  // conn goes to the splice together with connection_finish as its callback, so it must not be
  // touched after this call.
  socket_splice_start(conn->accepted, outgoing, NULL, connection_finish, conn);
  g_object_unref(outgoing);
}

static gboolean loopback_relay_on_incoming(GSocketService* service, GSocketConnection* connection, GObject* source,
                                           gpointer data) {
  LoopbackRelay* relay = (LoopbackRelay*)g_object_get_data(G_OBJECT(service), "relay");
  // With 128 streams active, the next one is accepted and closed at once instead of waiting. The
  // slot is counted from acceptance, so connects still being retried use up the limit too.
  if (relay->active >= LOOPBACK_RELAY_MAX_CONNECTIONS) {
    close_connection(connection);
    return TRUE;
  }
  relay->active++;
  // The connection's own reference keeps the record valid after loopback_relay_stop has let the
  // service go.
  g_atomic_int_inc(&relay->refcount);
  RelayConnection* conn = g_new0(RelayConnection, 1);
  conn->relay = relay;
  // The service drops its reference once the signal handlers return, while the connect is still
  // running.
  conn->accepted = (GSocketConnection*)g_object_ref(connection);
  conn->client = g_socket_client_new();
  g_socket_client_set_timeout(conn->client, LOOPBACK_RELAY_CONNECT_TIMEOUT_S);
  // A proxy from the desktop settings must not be put between the relay and its local target.
  g_socket_client_set_enable_proxy(conn->client, FALSE);
  if (relay->target_path != NULL) {
    conn->target = g_unix_socket_address_new(relay->target_path);
  } else {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    conn->target = g_inet_socket_address_new(loopback, relay->target_port);
    g_object_unref(loopback);
  }
  // The client's time-out starts afresh with each attempt; this deadline is set once and spans the
  // retries.
  conn->connect_deadline_us = g_get_monotonic_time() + (gint64)LOOPBACK_RELAY_CONNECT_TIMEOUT_S * G_USEC_PER_SEC;
  connect_target(conn);
  return TRUE;
}

GSocketService* loopback_relay_new(const char* listen_path, guint16 target_port, const char* target_path,
                                   guint16* chosen_port, GError** error) {
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address;
  if (listen_path != NULL) {
    address = g_unix_socket_address_new(listen_path);
  } else {
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    // Port 0 lets the kernel choose, so the real port is known only from the bound address filled
    // in below.
    address = g_inet_socket_address_new(loopback, 0);
    g_object_unref(loopback);
  }
  g_socket_listener_set_backlog(G_SOCKET_LISTENER(service), kListenBacklog);
  GSocketAddress* bound = NULL;
  gboolean ok = g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                              G_SOCKET_PROTOCOL_DEFAULT, NULL, &bound, error);
  g_object_unref(address);
  if (!ok) {
    g_object_unref(service);
    return NULL;
  }
  // For a Unix listener *chosen_port is left as it was.
  if (chosen_port != NULL && G_IS_INET_SOCKET_ADDRESS(bound))
    *chosen_port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(bound));
  g_clear_object(&bound);

  LoopbackRelay* relay = g_new0(LoopbackRelay, 1);
  relay->target_path = g_strdup(target_path);
  relay->target_port = target_port;
  relay->refcount = 1;
  // The service owns the record's first reference from here on and releases it when finalized.
  g_object_set_data_full(G_OBJECT(service), "relay", relay, loopback_relay_unref);
  g_signal_connect(service, "incoming", G_CALLBACK(loopback_relay_on_incoming), NULL);
  g_socket_service_start(service);
  return service;
}

void loopback_relay_stop(GSocketService* service) {
  if (service == NULL) return;
  // Cancels the outstanding accept, which holds a reference to the service;
  // once it has been delivered the service is finalized with its record.
  g_socket_service_stop(service);
  // Stopping only pauses accepting; closing releases the listening socket, so that clients are
  // refused instead of waiting in the backlog.
  g_socket_listener_close(G_SOCKET_LISTENER(service));
  g_object_unref(service);
}
