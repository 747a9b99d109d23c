// The selector's blocking requests to the launcher on fd 3: each request is
// sent and its reply read before anything else happens, and pairing replies
// that the launcher relays in between are skipped. No widgets here; the
// asynchronous connect and key-file replies are watched in channels.cpp.
#pragma once

#include <glib.h>

#include "foundation/ipc.h"
#include "foundation/server_profile.h"

G_BEGIN_DECLS

#define LAUNCHER_STOPPED_TEXT "The trusted server picker stopped."
#define LAUNCHER_SHARING_FAILED_TEXT "Could not start sharing."

// Reads messages on fd, blocking, until one of type wanted arrives (returned,
// owned by the caller). 200-202 are dropped; 122 fails with its text1;
// anything else, end of stream or a receive error fails with
// LAUNCHER_STOPPED_TEXT. Errors are G_IO_ERROR_FAILED.
IpcMessage* launcher_wait_reply(int fd, guint32 wanted, GError** error);

// 10, then the list of 120 (a GPtrArray of ServerProfile).
GPtrArray* launcher_fetch_list(int fd, GError** error);

// 11 (or 12 with remove) with the one-entry list of profile, then 121: its
// number 1 is success, 0 fails with its text1.
gboolean launcher_save(int fd, const ServerProfile* profile, gboolean remove, GError** error);

// 31, then 124: number 1 gives the private key path (text1) and the public key
// line (text2); number 0 fails with text1.
gboolean launcher_generate_key(int fd, char** private_key_path, char** public_key, GError** error);

// Sends a pairing request (20, 22 or 23) and returns a close-on-exec copy of
// fd numbered 10 or higher on which the relayed replies are read; -1 with
// LAUNCHER_SHARING_FAILED_TEXT when the request cannot be sent.
int launcher_start_pairing(int fd, guint32 type, const char* text, GError** error);

G_END_DECLS
