// The start of a session inside the browser, from the session program's
// first two messages: the session profile of 100, and for 101 the
// in-sandbox relay to the session program's proxy socket with the proxy URI
// that WebKit is to use. The URI waits in memory until the session link
// takes it; it never enters the process environment, which GTK's threads
// read while they run.
#pragma once

#include <glib.h>

#include "foundation/ipc.h"
#include "foundation/server_profile.h"

G_BEGIN_DECLS

// first must be 100; the next message read from fd must be 101 with a proxy
// URL that parses, and the relay must listen. FALSE otherwise (a relay that
// cannot listen prints its error on standard error); the messages read stay
// consumed.
gboolean browser_accept_session(int fd, IpcMessage* first);
// The session profile (session mode, or after a hand-off), or NULL.
const ServerProfile* browser_session_profile(void);
// Hands over the proxy URI (the caller wipes it with
// server_profile_free_secret), or NULL when there is none.
char* browser_session_take_proxy_uri(void);
// Stops the relay and frees the profile and a proxy URI never taken.
void browser_session_release(void);

G_END_DECLS
