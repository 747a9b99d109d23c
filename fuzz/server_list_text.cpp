// Parser of the server list text that the launcher receives from the
// sandboxed browser. A parsed list must print and parse back to itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/server_profile.h"
#include "launcher/server_list_text.h"

static bool same_profile(const ServerProfile* a, const ServerProfile* b) {
  return strcmp(a->id, b->id) == 0 && strcmp(a->name, b->name) == 0 && strcmp(a->host, b->host) == 0 &&
         strcmp(a->username, b->username) == 0 && strcmp(a->key_file, b->key_file) == 0 && a->port == b->port &&
         a->authentication == b->authentication && b->host_key_fingerprint[0] == '\0';
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  GError* error = nullptr;
  GPtrArray* servers = server_list_parse(text.c_str(), &error);
  if (servers == nullptr) {
    if (error == nullptr) __builtin_trap();
    g_error_free(error);
    return 0;
  }
  char* printed = server_list_print(servers);
  GPtrArray* again = server_list_parse(printed, nullptr);
  if (again == nullptr || again->len != servers->len) __builtin_trap();
  for (guint i = 0; i < servers->len; i++) {
    auto* p = static_cast<const ServerProfile*>(g_ptr_array_index(servers, i));
    if (p->port < 0 || p->port > 65535 || !g_uuid_string_is_valid(p->id)) __builtin_trap();
    if (!same_profile(p, static_cast<const ServerProfile*>(g_ptr_array_index(again, i)))) __builtin_trap();
  }
  g_ptr_array_unref(again);
  g_free(printed);
  g_ptr_array_unref(servers);
  return 0;
}
