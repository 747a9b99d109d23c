// Loader of servers.ini.
#include <stddef.h>
#include <stdint.h>

#include "foundation/server_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GError* error = nullptr;
  GPtrArray* servers = server_store_load_data(reinterpret_cast<const char*>(data), size, &error);
  if (servers != nullptr) {
    for (guint i = 0; i < servers->len; i++)
      if (!server_profile_validate(static_cast<ServerProfile*>(g_ptr_array_index(servers, i)), nullptr))
        __builtin_trap();
    g_ptr_array_unref(servers);
  }
  g_clear_error(&error);
  return 0;
}
