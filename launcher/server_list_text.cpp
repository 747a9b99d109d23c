// Printing and parsing of the server list text; see server_list_text.h.
#include "launcher/server_list_text.h"

#include <gio/gio.h>

#include "foundation/server_profile.h"

namespace {

// GVariant strings must be UTF-8; a stray byte in a profile must not abort
// the printer, so it is replaced rather than trusted.
GVariant* text_value(const char* text) {
  if (text == nullptr) text = "";
  if (g_utf8_validate(text, -1, nullptr)) return g_variant_new_string(text);
  return g_variant_new_take_string(g_utf8_make_valid(text, -1));
}

}  // namespace

char* server_list_print(GPtrArray* servers) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE(SERVER_LIST_TEXT_TYPE));
  for (guint i = 0; servers != nullptr && i < servers->len; i++) {
    auto* p = static_cast<const ServerProfile*>(g_ptr_array_index(servers, i));
    g_variant_builder_add(&builder, "(@s@s@s@su@sb)", text_value(p->id), text_value(p->name), text_value(p->host),
                          text_value(p->username), static_cast<guint32>(p->port), text_value(p->key_file),
                          static_cast<gboolean>(p->authentication == SERVER_AUTH_PASSWORD));
  }
  GVariant* list = g_variant_ref_sink(g_variant_builder_end(&builder));
  char* text = g_variant_print(list, TRUE);
  g_variant_unref(list);
  return text;
}

namespace {

gboolean fail_invalid(GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, "Invalid server profile.");
  return FALSE;
}

}  // namespace

GPtrArray* server_list_parse(const char* text, GError** error) {
  // GLib's parser fails on a string literal that is not UTF-8 without
  // setting its error (after a critical warning), so such text never reaches it.
  if (text == nullptr || !g_utf8_validate(text, -1, nullptr)) {
    fail_invalid(error);
    return nullptr;
  }
  GError* parse_error = nullptr;
  GVariant* list = g_variant_parse(G_VARIANT_TYPE(SERVER_LIST_TEXT_TYPE), text, nullptr, nullptr, &parse_error);
  if (list == nullptr) {
    if (parse_error != nullptr)
      g_propagate_error(error, parse_error);
    else
      fail_invalid(error);
    return nullptr;
  }

  GPtrArray* servers = server_profile_array_new();
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char *id, *name, *host, *username, *key_file;
  guint32 port;
  gboolean password;
  while (g_variant_iter_next(&iter, "(&s&s&s&su&sb)", &id, &name, &host, &username, &port, &key_file, &password)) {
    if (!g_uuid_string_is_valid(id) || port > 65535) {
      fail_invalid(error);
      g_clear_pointer(&servers, g_ptr_array_unref);
      break;
    }
    ServerProfile* p = server_profile_new();
    server_profile_set_text(&p->id, id);
    server_profile_set_text(&p->name, name);
    server_profile_set_text(&p->host, host);
    server_profile_set_text(&p->username, username);
    server_profile_set_text(&p->key_file, key_file);
    p->port = static_cast<gint32>(port);
    p->authentication = password ? SERVER_AUTH_PASSWORD : SERVER_AUTH_KEY;
    g_ptr_array_add(servers, p);
  }
  g_variant_unref(list);
  return servers;
}
