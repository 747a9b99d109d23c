// Decoder of fd-3 datagrams.
#include <stddef.h>
#include <stdint.h>

#include "foundation/ipc.h"

// A rejected datagram is a normal result. An accepted one must carry two valid UTF-8 texts,
// checked before the message is released.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GVariant* msg = ipc_decode_message(data, size);
  if (msg != nullptr) {
    guint32 type, number;
    const char *t1, *t2;
    g_variant_get(msg, IPC_MESSAGE_READ_FORMAT, &type, &number, &t1, &t2);
    if (!g_utf8_validate(t1, -1, nullptr) || !g_utf8_validate(t2, -1, nullptr)) __builtin_trap();
    g_variant_unref(msg);
  }
  return 0;
}
