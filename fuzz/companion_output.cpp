// What a server prints to the companion's discovery, platform probe and
// installation, as the session program reads it.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>

#include "session/companion_answer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (auto read : {companion_read_socket, companion_read_installed_socket}) {
    WebAddress* address = nullptr;
    CompanionSocketAnswer answer = read(text, size, &address);
    // An address is always one the browser can load back.
    if ((answer == COMPANION_SOCKET) != (address != nullptr)) __builtin_trap();
    if (address) {
      WebAddress* again = address_parse_url(address->url);
      if (!again || g_strcmp0(again->socket_path, address->socket_path) != 0) __builtin_trap();
      address_free(again);
      address_free(address);
    }
  }
  char* answer = nullptr;
  companion_read_platform(text, size, &answer);
  if (!g_utf8_validate(answer, -1, nullptr)) __builtin_trap();
  g_free(answer);
  char* reason = companion_failure_reason(text, size);
  if (!g_utf8_validate(reason, -1, nullptr) || strlen(reason) > 8192) __builtin_trap();
  g_free(reason);
  return 0;
}
