// Root-owned Unix sockets that the administrator listed, reached through a
// root helper: `ivrel-socket-bridge fd-bridge` started with pkexec on a
// stream socket pair, which connects as root and hands each connected
// descriptor back. One helper per socket path; it lives while a browser
// tab uses the path and ends 30 s after the last one stopped. Deciding
// whether a socket may be reached this way is the rules' business.
#pragma once

#include <gio/gio.h>

G_BEGIN_DECLS

#define LOCAL_ROOT_MAX_TABS 4096
#define LOCAL_ROOT_TAB_PATH_MAX 4096
#define LOCAL_ROOT_MAX_HELPERS 32
// Connections that may wait for one helper's authorization (its starter
// included), and for all authorizations together; the rest fail at once so
// that the proxy's threads keep serving everything else.
#define LOCAL_ROOT_MAX_WAITERS_PER_HELPER 4
#define LOCAL_ROOT_MAX_WAITERS 8
#define LOCAL_ROOT_AUTHORIZATION_TIMEOUT_S 120
#define LOCAL_ROOT_EXCHANGE_TIMEOUT_S 10
#define LOCAL_ROOT_UNUSED_LIMIT_US 29999999

typedef struct RootHelperManager RootHelperManager;

// pkexec and the helper program to run through it (absolute paths). With
// a main context running, expiry runs every second on the default one.
RootHelperManager* local_root_helpers_new(const char* pkexec, const char* helper_program);
// Closes the manager and frees it.
void local_root_helpers_free(RootHelperManager* manager);
// Marks the manager closing and ends every helper.
void local_root_helpers_close(RootHelperManager* manager);
// Records a tab's committed and provisional paths (both empty: forgets the
// tab); an ended helper of the provisional path is removed, so the next
// connection asks for authorization again. False for a tab id 0, a path
// that is neither empty nor absolute, one holding a line break or longer
// than LOCAL_ROOT_TAB_PATH_MAX bytes, or a new tab beyond LOCAL_ROOT_MAX_TABS.
gboolean local_root_helpers_set_tab(RootHelperManager* manager, guint32 tab, const char* committed,
                                    const char* provisional);
// Ends helpers whose path no tab has used for LOCAL_ROOT_UNUSED_LIMIT_US
// at monotonic time now_us.
void local_root_helpers_expire(RootHelperManager* manager, gint64 now_us);
// The number of helpers in the table.
guint local_root_helpers_count(RootHelperManager* manager);

// A connection to the root-owned socket at path through its helper,
// starting the helper (and asking for authorization) when needed. On
// success *cancellable is a reference to the helper's cancellable, which
// ends the connection with the helper. Errors: G_IO_ERROR_CANCELLED once
// the helper ended or the manager closed, G_IO_ERROR_WOULD_BLOCK while
// too many connections already wait for an authorization,
// G_IO_ERROR_BUSY with too many helpers, G_IO_ERROR_PERMISSION_DENIED for
// an authorization that was refused or a helper program that users could
// replace, others for a failed exchange.
GSocketConnection* local_root_connect(RootHelperManager* manager, const char* path, GCancellable** cancellable,
                                      GError** error);

// The error for a helper program that a user other than root could
// change: null when it and every folder above it belong to root and are
// writable by nobody else. resolved gets the path with links resolved.
gboolean local_root_helper_program_is_safe(const char* program, char** resolved, GError** error);

G_END_DECLS
