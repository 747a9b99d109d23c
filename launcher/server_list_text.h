// The text form of saved servers on the fd-3 socket between the launcher and
// the sandboxed browser: GVariant text of type "a(ssssusb)" as GLib's printer
// writes it with type annotations. It carries no host-key fingerprint, and it
// checks nothing beyond the id and the port: the receiver validates a profile
// before it saves it.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define SERVER_LIST_TEXT_TYPE "a(ssssusb)"

// Prints profiles (GPtrArray of ServerProfile, read only) in array order as one
// tuple each: (id, name, host, username, port as uint32, key file, password
// flag). Never fails; the caller frees the text with g_free.
char* server_list_print(GPtrArray* servers);

// Parses a whole text printed by server_list_print (white space may follow).
// Returns a new array of ServerProfile that frees its elements, or NULL with
// *error set: the variant parser's own error for malformed text, another type
// or anything after the value; G_IO_ERROR_INVALID_DATA "Invalid server
// profile." for text that is not UTF-8, or when any entry has an id that is
// not a UUID or a port of 65536 or more. Parsed profiles start from server_profile_new(), so their fingerprint
// is empty.
GPtrArray* server_list_parse(const char* text, GError** error);

G_END_DECLS
