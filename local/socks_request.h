// The SOCKS5 bytes the This PC proxy accepts from the browser's relay: a
// greeting offering "no authentication", then one CONNECT to an IPv4 or
// IPv6 address or a name. Anything else is refused; the caller closes the
// connection (after 05 FF for a greeting without a usable method). Reads go
// through a callback, so the same code serves the blocking socket and the
// fuzzer; no sockets here.
#pragma once

#include <glib.h>

// Reads exactly length bytes into buffer; false at end of input or on error.
typedef gboolean (*LocalSocksRead)(gpointer context, guint8* buffer, gsize length);

typedef enum {
  LOCAL_SOCKS_NO_AUTHENTICATION = 0,  // answer 05 00, then read the request
  LOCAL_SOCKS_NO_USABLE_METHOD,       // answer 05 FF and close
  LOCAL_SOCKS_BROKEN,                 // close without an answer
} LocalSocksGreeting;

#define LOCAL_SOCKS_REPLY_SIZE 10
#define LOCAL_SOCKS_HOST_MAX 255

// Reads the version, the method count (at least 1) and the methods.
LocalSocksGreeting local_socks_read_greeting(LocalSocksRead read, gpointer context);

// Reads one CONNECT request. host (LOCAL_SOCKS_HOST_MAX + 1 bytes) gets the
// name, or the address as text; false for anything else.
gboolean local_socks_read_request(LocalSocksRead read, gpointer context, char* host, guint16* port);

// 05, the code, 00, 01 and six zero bytes.
void local_socks_reply(guint8 code, guint8 out[LOCAL_SOCKS_REPLY_SIZE]);
