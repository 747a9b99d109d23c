// One saved server and the rules a saved server must follow.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define SERVER_PROFILE_THIS_PC_ID "00000000-0000-0000-0000-000000000001"

enum {
  SERVER_AUTH_KEY = 0,
  SERVER_AUTH_PASSWORD = 1,
};

typedef struct ServerProfile {
  char* id;
  char* name;
  char* host;
  char* username;
  char* key_file;
  char* host_key_fingerprint;
  gint32 port;
  gint32 authentication;
} ServerProfile;

ServerProfile* server_profile_new(void);
ServerProfile* server_profile_new_this_pc(void);
gboolean server_profile_is_this_pc(const ServerProfile* profile);
ServerProfile* server_profile_copy(const ServerProfile* profile);
void server_profile_free(gpointer profile);
const char* server_profile_display_name(const ServerProfile* profile);
gboolean server_profile_validate(const ServerProfile* profile, GError** error);

// Replaces one text field of a profile, freeing the old text.
void server_profile_set_text(char** field, const char* value);

// The key file a profile names: "~/x" is x under the home directory; "~",
// "~user/x" and everything else are used as written. New text.
char* server_profile_key_path(const char* key_file);

// Wipes a secret text (password, passphrase, key file contents) and frees it.
void server_profile_free_secret(char* secret);

// A new, empty array of profiles that frees its elements.
GPtrArray* server_profile_array_new(void);

G_END_DECLS
