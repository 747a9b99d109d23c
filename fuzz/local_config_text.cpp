// This PC's configuration files as they are read: http-unix.allow texts
// matched against a socket path, and homepage texts turned into addresses.
// The reader refuses files holding NUL, so the text ends at the first one.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "local/reachability.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text.resize(strlen(text.c_str()));
  local_allowlist_text_names(text.c_str(), "/run/user/1000/app.sock");
  GError* error = nullptr;
  WebAddress* address = local_homepage_parse(text.c_str(), &error);
  if (address != nullptr && error != nullptr) __builtin_trap();
  if (address != nullptr && address->url == nullptr) __builtin_trap();
  address_free(address);
  g_clear_error(&error);
  return 0;
}
