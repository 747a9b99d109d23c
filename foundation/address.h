// Web addresses as the desktop programs pass them around: what the user
// types, app links, the http+unix:// and http+pipe:// user forms, the
// external-link test and the short texts that name a page.
#pragma once

#include <glib.h>

#include "foundation/socket_host.h"

G_BEGIN_DECLS

typedef struct WebAddress {
  char* url;          // http or https, socket targets in pseudo-host form
  char* socket_path;  // Unix socket path or pipe name behind url, or NULL
  char* display;      // label from an app link, or NULL
} WebAddress;

WebAddress* address_copy(const WebAddress* address);
void address_free(WebAddress* address);

WebAddress* address_parse_url(const char* text);
WebAddress* address_parse_input(const char* text, const char* base_url, GError** error);
char* address_origin(const char* url);
gboolean address_is_external_web(const char* url, const char* current_url);
gboolean address_ipv4_is_public(const guint8 bytes[4]);
char* address_display_text(const WebAddress* address, const char* url);
char* address_path_query_fragment(GUri* uri);
char* address_user_url(const WebAddress* address, const char* url);

// True when host (any case, with or without one final dot) is the server's
// loopback pseudo host.
gboolean address_is_loopback_pseudo_host(const char* host);

// True when the first length bytes of host are a This PC loopback alias:
// "loopback-" and a port written in canonical decimal (1 to 65535, no
// leading zero), then "." and the This PC domain, in any letter case, with
// or without one final dot. The port goes to *port.
gboolean address_this_pc_loopback_host(const char* host, gsize length, guint16* port);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(WebAddress, address_free)

G_END_DECLS
