// What the browser reads from a session program on fd 3, without widgets: the
// session profile of message 100, the proxy URI that WebKit uses (built from
// message 101 and the in-sandbox relay's port), and the events that the
// session's other messages become for the server window. Sending and the fd
// watch live in channels.cpp.
#pragma once

#include <glib.h>

#include "foundation/address.h"
#include "foundation/ipc.h"
#include "foundation/server_profile.h"

G_BEGIN_DECLS

// The session profile's id for an ordinary server: it names the per-server
// storage directories, which the launcher's snapshot keeps apart per server.
#define BROWSER_SESSION_PROFILE_ID "session"

// Event 0 is made by the browser itself when the session link is attached.
#define BROWSER_SESSION_EVENT_CONNECTED 0u

#define BROWSER_SESSION_STOPPED_TEXT "The server connection process stopped. Close this window and reconnect."

typedef struct {
  guint32 type;  // 0 connected, or the session message's type 1, 2, 3, 7, 9 or 10
  gboolean error;
  char* error_text;  // text2 of the message (empty when none)
  gsize error_length;
  char* proxy_uri;      // event 0 only
  WebAddress* address;  // text1 of 2, 7 and 9 when it parses
  guint32 number;       // the message's number (request number)
} BrowserSessionEvent;

// How a message from the session program is handled.
typedef enum {
  SESSION_MESSAGE_IGNORED,   // 4, 6 and unknown types
  SESSION_MESSAGE_EVENT,     // 1, 2, 3, 7, 9, 10: an event for the window
  SESSION_MESSAGE_ACTIVATE,  // 110
  SESSION_MESSAGE_ALERT,     // 112, 113
} SessionMessageKind;

SessionMessageKind browser_session_message_kind(guint32 type);
// The alert title of 112 and 113.
const char* browser_session_alert_title(guint32 type);

// The event of a message of kind SESSION_MESSAGE_EVENT.
BrowserSessionEvent* browser_session_event_new(IpcMessage* message);
BrowserSessionEvent* browser_session_event_new_connected(const char* proxy_uri);
// The session program went away: event 1 with BROWSER_SESSION_STOPPED_TEXT.
BrowserSessionEvent* browser_session_event_new_stopped(void);
void browser_session_event_free(BrowserSessionEvent* event);

// The session profile described by message 100: the This PC id when number
// is 1, else BROWSER_SESSION_PROFILE_ID; name and username from the texts.
ServerProfile* browser_session_profile_new(guint32 number, const char* name, const char* username);

// WebKit's proxy URI for the proxy URL of message 101, through the relay on
// 127.0.0.1:relay_port: "socks5://127.0.0.1:<port>" for a socks5 URL, else
// "http://<user>:<password>@127.0.0.1:<port>" with both escaped for a URI
// (empty when absent). NULL with an error when the URL does not parse. The
// caller wipes the result (server_profile_free_secret).
char* browser_proxy_uri_build(const char* proxy_url, guint16 relay_port, GError** error);

G_END_DECLS
