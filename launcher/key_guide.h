// A new ed25519 key pair for the selector's key set-up, made by ssh-keygen
// without a passphrase in a fresh "identity-XXXXXX" directory under the keys
// directory beside servers.ini. The browser only ever sees the paths and the
// public line; it never runs ssh-keygen itself.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KEY_GUIDE_KEY_COMMENT "ivrel-vesk-linux"

// Blocks until ssh-keygen has ended. On success *key_path is the private
// key's path and *public_line the public key line (both new text). On
// failure nothing is left behind and *error (G_IO_ERROR_FAILED) says why.
gboolean key_guide_generate_key(char** key_path, char** public_line, GError** error);

G_END_DECLS
