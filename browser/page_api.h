// The page API script that shows pages on the server's loopback and socket
// hosts who the session's SSH user is, built at run time around the
// escaped username, and the URL patterns that receive the loopback
// compatibility script. Injecting them into a web view is web_view.cpp's.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// The username as a double-quoted script string literal that no byte of it
// can end early: control bytes, '"', '<' and '\\' as \u00xx escapes, the
// line and paragraph separators U+2028/U+2029 as \u2028/\u2029, every other
// byte unchanged.
char* page_api_username_literal(const char* username);

// The page API script for this username (free with g_free).
char* page_api_script_new(const char* username);

// The allow list of the compatibility script: http and https pages on every
// host under the tunnel domain and under the This PC domain (NULL-ended).
extern const char* const page_api_compatibility_hosts[];

G_END_DECLS
