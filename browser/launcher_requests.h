// The selector's blocking requests to the launcher: each request is sent and
// its reply read before anything else happens, through the socket's one
// reader (selector_reader.h), which passes on what arrives for others. No
// widgets here; the asynchronous connect and key-file replies are watched in
// channels.cpp.
#pragma once

#include <glib.h>

#include "browser/selector_reader.h"
#include "foundation/server_profile.h"

G_BEGIN_DECLS

#define LAUNCHER_SHARING_FAILED_TEXT "Could not start sharing."

// 10, then the list of 120 (a GPtrArray of ServerProfile).
GPtrArray* launcher_fetch_list(SelectorReader* reader, GError** error);

// 11 (or 12 with remove) with the one-entry list of profile, then 121: its
// number 1 is success, 0 fails with its text1.
gboolean launcher_save(SelectorReader* reader, const ServerProfile* profile, gboolean remove, GError** error);

// 31, then 124: number 1 gives the private key path (text1) and the public key
// line (text2); number 0 fails with text1.
gboolean launcher_generate_key(SelectorReader* reader, char** private_key_path, char** public_key, GError** error);

// Sends a pairing request (20, 22 or 23) and hands the relayed replies to
// on_reply until the listener is removed; fails with
// LAUNCHER_SHARING_FAILED_TEXT when the request cannot be sent.
gboolean launcher_start_pairing(SelectorReader* reader, guint32 type, const char* text, SelectorReplyFunc on_reply,
                                gpointer data, GError** error);

// Removes the pairing listener and sends 21.
void launcher_stop_pairing(SelectorReader* reader);

G_END_DECLS
