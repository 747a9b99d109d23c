// What the browser makes of a datagram from a session program: the event for
// the server window (with the address parsed from text1) and, for 101, the
// proxy URI for WebKit.
#include <stddef.h>
#include <stdint.h>

#include "browser/session_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  IpcMessage* msg = ipc_decode_message(data, size);
  if (msg == nullptr) return 0;
  guint32 type, number;
  const char *t1, *t2;
  g_variant_get(msg, IPC_MESSAGE_READ_FORMAT, &type, &number, &t1, &t2);
  if (browser_session_message_kind(type) == SESSION_MESSAGE_EVENT) {
    BrowserSessionEvent* event = browser_session_event_new(msg);
    if (event->error != (event->error_length > 0)) __builtin_trap();
    browser_session_event_free(event);
  }
  if (type == IPC_PROXY_URI) server_profile_free_secret(browser_proxy_uri_build(t1, 4321, nullptr));
  g_variant_unref(msg);
  return 0;
}
