// How the server editor's form becomes a profile to save: trimmed texts, an
// IPv6 host without its brackets, the port read strictly, and the host-key
// fingerprint dropped when the address changes. No widgets and no checks of
// what a profile must hold (server_profile_validate does that).
#pragma once

#include <glib.h>

#include "foundation/server_profile.h"

G_BEGIN_DECLS

// The authentication drop-down's items, in order.
typedef enum {
  EDITOR_AUTH_PRIVATE_KEY = 0,
  EDITOR_AUTH_PASSWORD = 1,
  EDITOR_AUTH_NEW_KEY = 2,
} EditorAuthChoice;

typedef struct {
  const char* name;
  const char* host;
  const char* username;
  const char* port;
  const char* key_file;
  EditorAuthChoice authentication;
} EditorForm;

// The trimmed text as a decimal number from 1 to 65535, else 0.
gint32 editor_parse_port(const char* text);

// A copy of working filled from the form (server_profile_free).
ServerProfile* editor_profile_from_form(const ServerProfile* working, const EditorForm* form);

G_END_DECLS
