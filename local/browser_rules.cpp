/*
 * Maps each browser message to a request or a violation from its type, number and texts alone, and
 * limits how often an action is accepted using a time the caller keeps.
 */
#include "local/browser_rules.h"

#include "foundation/address.h"
#include "foundation/ipc.h"

LocalRequest local_browser_judge(guint32 type, guint32 number, const char* text1, const char* text2) {
  bool empty = text1[0] == '\0' && text2[0] == '\0';
  switch (type) {
    case IPC_HOME_REQUEST:
      return empty ? LOCAL_REQUEST_HOME : LOCAL_REQUEST_VIOLATION;
    case IPC_OPEN_SERVERS:
      return empty && number == 0 ? LOCAL_REQUEST_OPEN_SERVERS : LOCAL_REQUEST_VIOLATION;
    case IPC_TAB_SOCKETS:
      return LOCAL_REQUEST_TAB_SOCKETS;
    case IPC_OPEN_LINK:
      return number == 0 && text2[0] == '\0' && address_is_external_web(text1, nullptr) ? LOCAL_REQUEST_OPEN_LINK
                                                                                        : LOCAL_REQUEST_VIOLATION;
    case IPC_INSTALL_COMPANION:
      return empty ? LOCAL_REQUEST_INSTALL_COMPANION : LOCAL_REQUEST_VIOLATION;
    default:
      return LOCAL_REQUEST_VIOLATION;  // message 2 (the browser closing) included
  }
}

gboolean local_throttle_accept(gint64* last, gint64 now) {
  // Exactly one second is still refused: after 5000000, 6000000 fails and 6000001 passes. A
  // refusal leaves the stored time alone, so repeated attempts do not extend the wait.
  if (now - *last <= LOCAL_THROTTLE_US) return FALSE;
  *last = now;
  return TRUE;
}
