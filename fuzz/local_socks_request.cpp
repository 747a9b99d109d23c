// SOCKS5 greetings and requests as the This PC proxy reads them from the
// browser's relay, followed by the reachability rules for the named target.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "local/reachability.h"
#include "local/socks_request.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
};

gboolean read_input(gpointer context, guint8* buffer, gsize length) {
  auto* input = static_cast<Input*>(context);
  if (input->size < length) return FALSE;
  memcpy(buffer, input->data, length);
  input->data += length;
  input->size -= length;
  return TRUE;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input{data, size};
  if (local_socks_read_greeting(read_input, &input) != LOCAL_SOCKS_NO_AUTHENTICATION) return 0;
  char host[LOCAL_SOCKS_HOST_MAX + 1];
  guint16 port = 0;
  if (!local_socks_read_request(read_input, &input, host, &port)) return 0;
  if (strlen(host) > LOCAL_SOCKS_HOST_MAX) __builtin_trap();
  GSocketAddress* target = local_resolve_target(host, port, nullptr);
  if (target != nullptr) g_object_unref(target);
  return 0;
}
