// The This PC program's rules for messages from the browser: which are
// accepted and what they ask for, and the once-a-second throttles. Tab
// sockets are judged by the proxy. No widgets, no sockets.
#pragma once

#include <glib.h>

typedef enum {
  LOCAL_REQUEST_VIOLATION = 0,  // ends the session
  LOCAL_REQUEST_HOME,
  LOCAL_REQUEST_OPEN_SERVERS,
  LOCAL_REQUEST_TAB_SOCKETS,
  LOCAL_REQUEST_OPEN_LINK,
  LOCAL_REQUEST_INSTALL_COMPANION,
} LocalRequest;

LocalRequest local_browser_judge(guint32 type, guint32 number, const char* text1, const char* text2);

#define LOCAL_THROTTLE_US 1000000
// True, remembering now, when more than a second passed since *last.
gboolean local_throttle_accept(gint64* last, gint64 now);
