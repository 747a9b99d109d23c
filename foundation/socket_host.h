// Socket pseudo-host names: a Unix socket path or Windows pipe name written
// as lower-case base32 labels followed by ".unix." or ".pipe." and the
// tunnel pseudo-domain, so that the browser can load it as an http host.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Longest name the encoder makes (a 141-byte target); buffers need one more.
#define ADDRESS_SOCKET_HOST_MAX 252
// Longest target a decoder hands back.
#define ADDRESS_SOCKET_TARGET_MAX 4096

// "\\.\pipe\" followed by [a-z0-9._-], 10 to 110 bytes in all.
gboolean address_is_pipe_name(const char* target, gsize length);

// Writes the pseudo host of a target into out (ADDRESS_SOCKET_HOST_MAX + 1
// bytes, NUL-terminated). False when the target cannot be named that way.
gboolean address_encode_socket_host(const char* target, gsize length, char* out, gsize* out_length);

// Decodes a pseudo host (any letter case) back into its target. Accepts only
// the canonical form: encoding the target again must give the lower-cased
// host. out must hold out_size bytes (ADDRESS_SOCKET_TARGET_MAX + 1 is always
// enough); the target is NUL-terminated. False for anything else.
gboolean address_decode_socket_host(const char* host, gsize host_length, char* out, gsize out_size, gsize* out_length);

G_END_DECLS
