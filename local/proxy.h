// The This PC SOCKS5 proxy on the browser's relay socket: a threaded socket
// service that checks each request against the reachability rules, connects
// locally and splices the two streams. Blocking reads and writes on its own
// service threads; the splices and the failure callback run on the main
// loop's context.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define LOCAL_PROXY_THREADS 32
#define LOCAL_PROXY_MAX_IN_FLIGHT 128
#define LOCAL_PROXY_TIMEOUT_S 10

// Called on the main loop with the text of a failed root-app connection.
typedef void (*LocalProxyFailure)(const char* text, gpointer data);

// Listens on socket_path (an existing file there is an error: nothing is
// removed before binding). NULL with the error.
GSocketService* local_proxy_new(const char* socket_path, GError** error);

// Sets the closing flag, ends every root helper and stops listening; drops
// the caller's reference.
void local_proxy_stop(GSocketService* service);

// A tab's committed and provisional socket paths (from the browser's
// message 4); false when the message breaks the rules.
gboolean local_proxy_set_tab_sockets(GSocketService* service, guint32 tab, const char* committed,
                                     const char* provisional);

void local_proxy_set_failure_callback(GSocketService* service, LocalProxyFailure callback, gpointer data);

G_END_DECLS
