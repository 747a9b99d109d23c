// What a This PC page may reach: loopback TCP ports, the companion's own
// user socket, and Unix sockets that the user's or the administrator's
// http-unix.allow names; and how the local allowlists and homepage files
// are read. No state: every call reads the files again. Connecting is the
// proxy's business.
#pragma once

#include <gio/gio.h>

#include "foundation/address.h"

G_BEGIN_DECLS

#define LOCAL_ALLOWLIST_LIMIT 65536
#define LOCAL_HOMEPAGE_LIMIT 8192
#define LOCAL_SYSTEM_ALLOWLIST "/etc/ivrelssh/http-unix.allow"
#define LOCAL_SYSTEM_HOMEPAGE "/etc/ivrelssh/homepage"
#define LOCAL_REFUSED_TEXT "This PC can reach only loopback ports and explicitly allowed local HTTP sockets."

// The socket address a page may reach at host and port, or NULL with a
// G_IO_ERROR_PERMISSION_DENIED error.
GSocketAddress* local_resolve_target(const char* host, guint port, GError** error);

// The local homepage, or NULL: with an error when a homepage file is bad or
// unreachable, without one when there is none.
WebAddress* local_find_homepage(GError** error);

// The text of a local configuration file (regular, at most limit bytes, no
// NUL; with check_owner also owned by owner and writable by nobody else).
// NULL without an error when the file does not exist.
char* local_read_config_file(const char* path, gsize limit, gboolean check_owner, uid_t owner, GError** error);

// Whether the allowlist at list_path (owned by owner) names socket_path as
// This PC reads it. A list that cannot be read names nothing.
gboolean local_allowlist_contains(const char* list_path, const char* socket_path, uid_t owner);

// Whether an allowlist's text (as local_read_config_file returns it) names
// socket_path.
gboolean local_allowlist_text_names(const char* text, const char* socket_path);

// A homepage file's text as an address: one http, https or http+unix URL,
// white space around it trimmed. NULL without an error for an empty text.
// Reachability is not checked here.
WebAddress* local_homepage_parse(const char* text, GError** error);

// Whether path is a socket owned by root (not following a final link) that
// the system allowlist names both as This PC reads it and as the helper
// reads it when pkexec runs it as root: only then may This PC ask the
// administrator to let the helper reach it.
gboolean local_is_root_allowlisted_socket(const char* path);

// The companion's socket in the user runtime directory (newly allocated).
char* local_companion_socket_path(void);
// The user's http-unix.allow (newly allocated).
char* local_user_allowlist_path(void);

G_END_DECLS
