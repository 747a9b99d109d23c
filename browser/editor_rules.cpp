/*
 * Builds a new profile from form text without changing the working one. Each text is trimmed
 * first, then the host loses its brackets and the port is parsed; the comparison with the old
 * address comes last because it needs those final values.
 */
#include "browser/editor_rules.h"

#include <string.h>

gint32 editor_parse_port(const char* text) {
  char* trimmed = g_strstrip(g_strdup(text != NULL ? text : ""));
  gint32 port = 0;
  gsize length = strlen(trimmed);
  // At most five digits and nothing else: no sign, no spaces inside.
  if (length >= 1 && length <= 5 && strspn(trimmed, "0123456789") == length) {
    // Five digits cannot overflow gint32, so the range test does the rest: " 022 " gives 22, while
    // "99999" parses and still ends as 0.
    gint32 value = (gint32)g_ascii_strtoll(trimmed, NULL, 10);
    if (value >= 1 && value <= 65535) port = value;
  }
  g_free(trimmed);
  return port;
}

static void set_trimmed(char** field, const char* text) {
  char* trimmed = g_strstrip(g_strdup(text != NULL ? text : ""));
  server_profile_set_text(field, trimmed);
  g_free(trimmed);
}

ServerProfile* editor_profile_from_form(const ServerProfile* working, const EditorForm* form) {
  ServerProfile* profile = server_profile_copy(working);
  set_trimmed(&profile->name, form->name);
  set_trimmed(&profile->host, form->host);
  set_trimmed(&profile->username, form->username);
  set_trimmed(&profile->key_file, form->key_file);
  gsize host_length = strlen(profile->host);
  if (host_length >= 2 && profile->host[0] == '[' && profile->host[host_length - 1] == ']') {
    char* bare = g_strndup(profile->host + 1, host_length - 2);
    server_profile_set_text(&profile->host, bare);
    g_free(bare);
  }
  profile->port = editor_parse_port(form->port);
  // "[::1]" typed over a stored "::1" keeps the fingerprint, but an unreadable port becomes 0 and
  // drops it.
  if (g_strcmp0(profile->host, working->host) != 0 || profile->port != working->port)
    server_profile_set_text(&profile->host_key_fingerprint, "");
  // A new key is saved the same way as an existing private key.
  profile->authentication = form->authentication == EDITOR_AUTH_PASSWORD ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY;
  return profile;
}
