// The session program's side of the browser's socket as plain rules: which
// browser messages are accepted and what they ask for, the once-a-second
// throttles, and the texts that go back (valid UTF-8, cut to size on a
// character boundary). No widgets and no socket watching here.
#pragma once

#include <glib.h>

#include <cstdint>

enum BrowserRequest {
  BROWSER_VIOLATION = 0,  // ends the session without a message
  BROWSER_HOME_REQUEST,
  BROWSER_CLOSING,
  BROWSER_OPEN_SERVERS,
  BROWSER_TAB_SOCKETS,  // still subject to the registry's verdict
  BROWSER_OPEN_LINK,
  BROWSER_INSTALL_COMPANION,
};

struct BrowserLinkState {
  bool has_controller;
  bool proxy_ready;
};

// Judges one message from the browser.
BrowserRequest browser_link_judge(uint32_t type, uint32_t number, const char* text1, const char* text2,
                                  BrowserLinkState state);

constexpr gint64 BROWSER_THROTTLE_US = 1000000;
// Open-link requests: refused while less than a second has passed since the
// last accepted one. Remembers now when accepted.
bool browser_link_accept_link(gint64* last, gint64 now);
// Open-Servers requests: accepted only when more than a second has passed.
bool browser_link_accept_servers(gint64* last, gint64 now);

// The longest text the session program sends in one field.
constexpr gsize BROWSER_TEXT_MAX = 8192;
// text as valid UTF-8 of at most BROWSER_TEXT_MAX bytes, cut before the
// first character that does not fit. length -1: NUL-terminated. Null gives "".
char* browser_link_text(const char* text, gssize length);
// Sends one message with both texts made fit by browser_link_text. False
// when the datagram could not be sent whole.
bool browser_link_send(int fd, uint32_t type, uint32_t number, const char* text1, const char* text2);
