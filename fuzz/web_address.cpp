// Address parsers and the socket pseudo-host decoder: typed input, app
// links, URLs from pages, and host names from the proxy.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "foundation/address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  char target[ADDRESS_SOCKET_TARGET_MAX + 1];
  gsize target_length = 0;
  if (address_decode_socket_host(text.data(), text.size(), target, sizeof target, &target_length)) {
    // A decoded target encodes back to the same name.
    char host[ADDRESS_SOCKET_HOST_MAX + 1];
    gsize host_length = 0;
    if (!address_encode_socket_host(target, target_length, host, &host_length) || host_length != size ||
        g_ascii_strncasecmp(host, text.data(), size) != 0)
      __builtin_trap();
  }
  const char* c = text.c_str();  // stops at the first NUL, as a C caller would
  GError* error = nullptr;
  WebAddress* address = address_parse_input(c, "http://example.com/a/b", &error);
  g_clear_error(&error);
  g_free(address_display_text(address, c));
  g_free(address_user_url(address, c));
  if (address != nullptr) {
    g_free(address_display_text(address, address->url));
    g_free(address_user_url(address, address->url));
    address_free(address);
  }
  address_free(address_parse_url(c));
  address_is_external_web(c, "https://example.com/");
  g_free(address_origin(c));
  return 0;
}
