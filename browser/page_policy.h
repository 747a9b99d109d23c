// What a page may navigate to and what responses it may show: external web
// links go to the desktop's browser through the session program, app links
// load in the window, other schemes are refused, new windows become tabs,
// responses WebKit cannot show are refused (nothing is downloaded). Only
// what the user asked for by a gesture may raise an alert.
#pragma once

#include <webkit/webkit.h>

G_BEGIN_DECLS

gboolean browser_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer window);

G_END_DECLS
