// The This PC homepage lookup on a worker thread, optionally after
// downloading and installing the companion Ivrel Dazi for the current user:
// curl for the downloads (HTTPS only, the system's trust), /bin/sh for the
// release's install script, systemctl --user to start its sockets.
#pragma once

#include <gio/gio.h>

#include "foundation/address.h"

G_BEGIN_DECLS

// The longest part of a failed command's output that an error keeps.
#define LOCAL_COMMAND_OUTPUT_MAX 4096

// Starts the lookup; the callback runs on the caller's main context.
void local_lookup_start(gboolean install, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data);
// The homepage, or NULL: with an error, or without one when there is none.
WebAddress* local_lookup_finish(GAsyncResult* result, GError** error);

// Runs argv with standard error merged into standard output, in cwd when
// given, with ZADUZUDER_INSTALL_ARCHIVE set to archive when given. A command
// that fails gives an error whose text is the end of its output.
gboolean local_run_command(const char* const* argv, const char* cwd, const char* archive, GCancellable* cancellable,
                           GError** error);

// At most the last max bytes of a UTF-8 text, starting on a character
// boundary (newly allocated).
char* local_text_tail(const char* text, gsize max);

// "<machine> <C library>" of this desktop, as the companion's archive table
// names platforms (newly allocated).
char* local_platform(void);

G_END_DECLS
