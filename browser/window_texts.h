// The texts a server window shows, built without widgets: tab labels, the
// address label, the window title, the companion's display label, and the
// host-and-port test by which a forwarding refusal finds its tabs.
#pragma once

#include <glib.h>

#include "foundation/address.h"

G_BEGIN_DECLS

#define BROWSER_NEW_TAB_LABEL "New Tab"

// A tab's label: the page title when not empty; else, for a URI, the part of
// the remembered address's display label after its last "/" (trimmed), the
// last element of its socket path, or the URI's host; else "New Tab".
char* browser_tab_label_text(const char* title, const char* uri, const WebAddress* remembered);

// The address label while not editing: address_display_text() of uri with
// the remembered address, shortened by the "<server name> / " prefix when
// the display label starts with it and holds another " / " after it; without
// a URI "Enter a URL or port" (ready) or "Connecting…".
char* browser_address_label_text(const char* uri, const WebAddress* remembered, const char* server_name,
                                 gboolean ready);

// "<page title> — <server name> — Ivrel Vesk", "Server Home" standing in for
// a missing or empty page title.
char* browser_window_title_text(const char* page_title, const char* server_name);

// The display label a homepage on the companion's own socket gets when it
// has none ("<username> / Ivrel Dazi"), or NULL for any other address.
char* browser_companion_label(const WebAddress* address, const char* username);

// Whether two http(s) URLs name the same host (any case) and port (80 or 443
// when not written).
gboolean browser_same_host_and_port(const char* url_a, const char* url_b);

G_END_DECLS
