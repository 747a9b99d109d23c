// Rules for the browser's messages and the shape of the session's replies.
#include "session/browser_link.h"

#include <cstring>

#include "foundation/address.h"
#include "foundation/ipc.h"

namespace {

bool empty(const char* text) { return !text || !text[0]; }

}  // namespace

// Fields that a type does not use must be null or empty where they are checked, so a stray text
// makes the message a violation instead of being ignored. A type with no case here is a violation
// too.
BrowserRequest browser_link_judge(uint32_t type, uint32_t number, const char* text1, const char* text2,
                                  BrowserLinkState state) {
  switch (type) {
    case IPC_HOME_REQUEST:
      return empty(text1) && empty(text2) && state.has_controller ? BROWSER_HOME_REQUEST : BROWSER_VIOLATION;
    case IPC_BROWSER_CLOSING:
      return empty(text1) && empty(text2) ? BROWSER_CLOSING : BROWSER_VIOLATION;
    case IPC_OPEN_SERVERS:
      return empty(text1) && empty(text2) ? BROWSER_OPEN_SERVERS : BROWSER_VIOLATION;
    case IPC_TAB_SOCKETS:
      return state.has_controller && state.proxy_ready && number != 0 ? BROWSER_TAB_SOCKETS : BROWSER_VIOLATION;
    case IPC_OPEN_LINK:
      return state.proxy_ready && number == 0 && empty(text2) && address_is_external_web(text1, nullptr)
                 ? BROWSER_OPEN_LINK
                 : BROWSER_VIOLATION;
    case IPC_INSTALL_COMPANION:
      return empty(text1) && empty(text2) && state.has_controller ? BROWSER_INSTALL_COMPANION : BROWSER_VIOLATION;
    default:
      return BROWSER_VIOLATION;
  }
}

bool browser_link_accept_link(gint64* last, gint64 now) {
  // Zero in *last means nothing was accepted yet. A refusal leaves *last alone, so steady requests
  // still get one through: after 5000000, 5999999 is refused and 6000000 passes.
  if (*last != 0 && now - *last < BROWSER_THROTTLE_US) return false;
  *last = now;
  return true;
}

bool browser_link_accept_servers(gint64* last, gint64 now) {
  // Unlike for links, a gap of exactly 1000000 is still refused.
  if (*last != 0 && now - *last <= BROWSER_THROTTLE_US) return false;
  *last = now;
  return true;
}

char* browser_link_text(const char* text, gssize length) {
  if (!text) return g_strdup("");
  char* valid = g_utf8_make_valid(text, length);
  // Measured after the repair, because one bad byte becomes a three-byte replacement character and
  // the text can grow.
  gsize size = std::strlen(valid);
  if (size > BROWSER_TEXT_MAX) {
    // A three-byte character at offsets 8191 to 8193 holds byte 8192, so the cut falls at 8191 and
    // no partial character remains.
    const char* end = g_utf8_find_prev_char(valid, valid + BROWSER_TEXT_MAX + 1);
    // end is the start of the character holding byte BROWSER_TEXT_MAX: it
    // does not fit.
    valid[end ? end - valid : 0] = '\0';
  }
  return valid;
}

bool browser_link_send(int fd, uint32_t type, uint32_t number, const char* text1, const char* text2) {
  char* first = browser_link_text(text1, -1);
  char* second = browser_link_text(text2, -1);
  // A negative fd skips the send and gives false; both texts are still freed below.
  bool sent = fd >= 0 && ipc_send_message(fd, type, number, first, second);
  g_free(first);
  g_free(second);
  return sent;
}
