// How a server window's web views are made and what they may do beyond
// navigation: one network session per window with persistent storage per
// server and the session's proxy, the views' settings, the page scripts
// (page_api.cpp, resources/), the proxy's Basic challenge and permission
// requests. Navigation and response decisions are
// in page_policy.cpp.
#pragma once

#include <webkit/webkit.h>

#include "browser/window.h"

G_BEGIN_DECLS

// Most bytes of a username the page API can carry.
#define BROWSER_USERNAME_MAX 4096

// The web view of a new tab (floating reference), making the window's network
// session first when it has none. NULL when it cannot be made: the window's
// status page then says why.
WebKitWebView* browser_web_view_new(BrowserWindow* window, const char* proxy_uri);

gboolean browser_on_authenticate(WebKitWebView* view, WebKitAuthenticationRequest* request, gpointer window);
gboolean browser_on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer window);

G_END_DECLS
