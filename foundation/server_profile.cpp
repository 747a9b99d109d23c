/*
 * Builds, copies, checks and frees the record that describes one server. Both constructors and the
 * copy fill all text fields with strings the profile owns, and server_profile_set_text swaps one
 * of them without leaking the old text. server_profile_validate is the gate for the saved form: it
 * refuses the built-in local entry, which is recognised by its fixed id alone.
 */
#include "foundation/server_profile.h"

#include <string.h>

static char* default_key_file(void) { return g_build_filename(g_get_home_dir(), ".ssh", "id_ed25519", NULL); }

ServerProfile* server_profile_new(void) {
  ServerProfile* p = g_new0(ServerProfile, 1);
  p->id = g_uuid_string_random();
  p->name = g_strdup("");
  p->host = g_strdup("");
  p->username = g_strdup(g_get_user_name());
  p->key_file = default_key_file();
  p->host_key_fingerprint = g_strdup("");
  p->port = 22;
  p->authentication = SERVER_AUTH_KEY;
  return p;
}

// Starts from the ordinary defaults and overrides what differs, so the username is still the
// current user. Port 0 lies outside the range accepted for a saved server.
ServerProfile* server_profile_new_this_pc(void) {
  ServerProfile* p = server_profile_new();
  server_profile_set_text(&p->id, SERVER_PROFILE_THIS_PC_ID);
  server_profile_set_text(&p->name, "This PC");
  server_profile_set_text(&p->host, "localhost");
  server_profile_set_text(&p->key_file, "");
  p->port = 0;
  return p;
}

gboolean server_profile_is_this_pc(const ServerProfile* profile) {
  return profile != NULL && profile->id != NULL && strcmp(profile->id, SERVER_PROFILE_THIS_PC_ID) == 0;
}

// Deep copy: the two profiles share no memory afterwards. NULL texts become "", but profile itself
// must not be NULL because it is read at once.
ServerProfile* server_profile_copy(const ServerProfile* profile) {
  ServerProfile* p = g_new0(ServerProfile, 1);
  p->id = g_strdup(profile->id ? profile->id : "");
  p->name = g_strdup(profile->name ? profile->name : "");
  p->host = g_strdup(profile->host ? profile->host : "");
  p->username = g_strdup(profile->username ? profile->username : "");
  p->key_file = g_strdup(profile->key_file ? profile->key_file : "");
  p->host_key_fingerprint = g_strdup(profile->host_key_fingerprint ? profile->host_key_fingerprint : "");
  p->port = profile->port;
  p->authentication = profile->authentication;
  return p;
}

// Takes a gpointer so that it fits as the element free function of a GPtrArray. NULL is accepted,
// and so is a partly filled profile, since g_free ignores NULL fields.
void server_profile_free(gpointer data) {
  ServerProfile* p = (ServerProfile*)data;
  if (p == NULL) return;
  g_free(p->id);
  g_free(p->name);
  g_free(p->host);
  g_free(p->username);
  g_free(p->key_file);
  g_free(p->host_key_fingerprint);
  g_free(p);
}

void server_profile_set_text(char** field, const char* value) {
  // The old text is freed only after the new one is copied, so value may point into the very field
  // being replaced.
  char* old = *field;
  *field = g_strdup(value ? value : "");
  g_free(old);
}

// The result is borrowed from the profile and dies when that field is replaced or the profile is
// freed.
const char* server_profile_display_name(const ServerProfile* profile) {
  if (profile->name != NULL && profile->name[0] != '\0') return profile->name;
  return profile->host ? profile->host : "";
}

static gboolean text_is_empty(const char* s) { return s == NULL || s[0] == '\0'; }

static gboolean fail_invalid(GError** error, const char* message) {
  g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, message);
  return FALSE;
}

gboolean server_profile_validate(const ServerProfile* profile, GError** error) {
  if (server_profile_is_this_pc(profile)) return fail_invalid(error, "This PC is built in and cannot be changed.");
  if (profile->id == NULL || !g_uuid_string_is_valid(profile->id))
    return fail_invalid(error, "Invalid server identifier.");
  if (text_is_empty(profile->host) || strpbrk(profile->host, " /@?#\\\t\r\n") != NULL)
    return fail_invalid(error, "Enter a hostname or IP address, without a username or URL.");
  if (text_is_empty(profile->username) || strpbrk(profile->username, " \t\r\n") != NULL)
    return fail_invalid(error, "Enter the SSH username.");
  if (profile->port < 1 || profile->port > 65535) return fail_invalid(error, "SSH port must be between 1 and 65535.");
  if (profile->authentication != SERVER_AUTH_PASSWORD && text_is_empty(profile->key_file))
    return fail_invalid(error, "Choose a private key file.");
  return TRUE;
}

char* server_profile_key_path(const char* key_file) {
  // Skipping two characters turns "~/k" into the home directory, "/" and "k".
  if (key_file != NULL && strncmp(key_file, "~/", 2) == 0)
    return g_strconcat(g_get_home_dir(), "/", key_file + 2, NULL);
  return g_strdup(key_file != NULL ? key_file : "");
}

void server_profile_free_secret(char* secret) {
  if (secret == NULL) return;
  // explicit_bzero is never optimised away, unlike a memset before free.
  explicit_bzero(secret, strlen(secret));
  g_free(secret);
}

GPtrArray* server_profile_array_new(void) { return g_ptr_array_new_with_free_func(server_profile_free); }
