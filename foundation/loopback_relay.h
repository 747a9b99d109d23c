// A socket service that splices every accepted stream, in both directions,
// to a new connection to one fixed target (127.0.0.1:<port> or a Unix
// socket). The browser's traffic crosses the sandbox wall through two of
// them. Runs on the main loop of the thread that creates it.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define LOOPBACK_RELAY_MAX_CONNECTIONS 128
#define LOOPBACK_RELAY_CONNECT_TIMEOUT_S 30

// The target record, hung on the service as object data "relay".
typedef struct LoopbackRelay {
  char* target_path;  // Unix socket target, or NULL for TCP to 127.0.0.1
  guint16 target_port;
  guint32 active;  // accepted and not yet finished
  gint refcount;   // the service's reference and one per connection
} LoopbackRelay;

// Listens on listen_path (a Unix socket path), or on 127.0.0.1 with a port
// the system picks (returned in *chosen_port) when listen_path is NULL.
// Returns the service, already listening, or NULL with GLib's error.
GSocketService* loopback_relay_new(const char* listen_path, guint16 target_port, const char* target_path,
                                   guint16* chosen_port, GError** error);

// Stops listening and drops the caller's reference; connections already
// accepted run on until their splices end. A plain g_object_unref() is not
// enough: an accepting GSocketService keeps itself alive and listening.
// A Unix socket file stays in place for its owner to remove.
void loopback_relay_stop(GSocketService* service);

void loopback_relay_unref(gpointer relay);

G_END_DECLS
