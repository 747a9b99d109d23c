// What the sharing pages say and check, without widgets: the status texts of
// each request, the sharing-link check of the receive button, the text of a
// finished request and the QR code image of a link.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define SHARING_LINK_PREFIX "vaduruzor://share/"
// The launcher takes a link of at most this many bytes (message 23).
#define SHARING_LINK_MAX_BYTES 8192

// The trimmed link the receive button may send (new text), or NULL when it
// is not a sharing link or longer than the launcher takes.
char* sharing_link_to_receive(const char* entry_text);

// The status while a request (20, 22 or 23) starts.
const char* sharing_started_status(guint32 type);
// The status once the link (200) is known, with or without its QR code.
const char* sharing_link_status(guint32 type, gboolean have_qr_code);
// The status of 201 or 202 (new text).
char* sharing_finished_status(guint32 type, guint32 number, const char* text1);

// The link as a QR code (8-bit data, level M) drawn 3 pixels per module with
// a 12-pixel white margin: 8-bit RGB rows of 3 * side bytes (g_free), NULL
// when no code can hold the link.
guchar* sharing_qr_image(const char* link, int* side);

G_END_DECLS
