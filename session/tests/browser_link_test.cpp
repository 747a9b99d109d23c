// The browser message rules, the throttles and the texts sent back.
#include "session/browser_link.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "foundation/ipc.h"

namespace {

// Rows that repeat a message with a different state show which flag it depends on. A home request
// passes with no_proxy but is a violation with no_controller, while a link to open is refused with
// no_proxy.
TEST(BrowserLink, RulesTable) {
  // The first flag is the one no_controller clears, the second the one no_proxy clears.
  const BrowserLinkState ready{true, true};
  const BrowserLinkState no_controller{false, true};
  const BrowserLinkState no_proxy{true, false};
  struct Case {
    uint32_t type, number;
    const char* text1;
    const char* text2;
    BrowserLinkState state;
    BrowserRequest expected;
  } cases[] = {
      {IPC_HOME_REQUEST, 7, "", "", ready, BROWSER_HOME_REQUEST},
      {IPC_HOME_REQUEST, 7, "", "", no_proxy, BROWSER_HOME_REQUEST},
      {IPC_HOME_REQUEST, 7, "", "", no_controller, BROWSER_VIOLATION},
      {IPC_HOME_REQUEST, 7, "x", "", ready, BROWSER_VIOLATION},
      {IPC_BROWSER_CLOSING, 3, "", "", no_controller, BROWSER_CLOSING},
      {IPC_BROWSER_CLOSING, 0, "", "x", ready, BROWSER_VIOLATION},
      {IPC_OPEN_SERVERS, 0, "", "", no_controller, BROWSER_OPEN_SERVERS},
      {IPC_OPEN_SERVERS, 0, "x", "", ready, BROWSER_VIOLATION},
      {IPC_TAB_SOCKETS, 1, "/run/a.sock", "", ready, BROWSER_TAB_SOCKETS},
      {IPC_TAB_SOCKETS, 0, "/run/a.sock", "", ready, BROWSER_VIOLATION},
      {IPC_TAB_SOCKETS, 1, "", "", no_proxy, BROWSER_VIOLATION},
      {IPC_TAB_SOCKETS, 1, "", "", no_controller, BROWSER_VIOLATION},
      {IPC_OPEN_LINK, 0, "https://example.org/", "", ready, BROWSER_OPEN_LINK},
      {IPC_OPEN_LINK, 0, "https://example.org/", "", no_proxy, BROWSER_VIOLATION},
      {IPC_OPEN_LINK, 2, "https://example.org/", "", ready, BROWSER_VIOLATION},
      {IPC_OPEN_LINK, 0, "https://example.org/", "x", ready, BROWSER_VIOLATION},
      {IPC_OPEN_LINK, 0, "http://192.168.1.1/", "", ready, BROWSER_VIOLATION},
      {IPC_OPEN_LINK, 0, "http://localhost.ivrel-vk.invalid:80/", "", ready, BROWSER_VIOLATION},
      {IPC_INSTALL_COMPANION, 4, "", "", ready, BROWSER_INSTALL_COMPANION},
      {IPC_INSTALL_COMPANION, 4, "", "", no_controller, BROWSER_VIOLATION},
      {IPC_INSTALL_COMPANION, 4, "", "x", ready, BROWSER_VIOLATION},
      {0, 0, "", "", ready, BROWSER_VIOLATION},
      {IPC_LIST_SERVERS, 0, "", "", ready, BROWSER_VIOLATION},
      {IPC_SESSION_INFO, 0, "", "", ready, BROWSER_VIOLATION},
  };
  for (const Case& c : cases) {
    // The trace leaves out text2 and the state, so rows that differ only there, such as the home
    // requests with number 7, print the same trace.
    SCOPED_TRACE(std::to_string(c.type) + " " + std::to_string(c.number) + " " + c.text1);
    EXPECT_EQ(browser_link_judge(c.type, c.number, c.text1, c.text2, c.state), c.expected);
  }
}

// Times are microseconds. Each throttle keeps its last accepted time in the caller's variable, so
// the calls on one variable build on each other and their order matters.
TEST(BrowserLink, Throttles) {
  gint64 last = 0;
  EXPECT_TRUE(browser_link_accept_link(&last, 5000000));
  // 999999 after the accepted call, one short of a second. The refusal must leave last at 5000000:
  // had it stored 5999999, the next call would be 1 microsecond later and refused too.
  EXPECT_FALSE(browser_link_accept_link(&last, 5999999));
  EXPECT_TRUE(browser_link_accept_link(&last, 6000000));  // a whole second later
  // Without this reset the second throttle would start from 6000000, a time later than its own
  // first call.
  last = 0;
  EXPECT_TRUE(browser_link_accept_servers(&last, 5000000));
  // A difference of exactly 1000000 is refused here but accepted by the link throttle above.
  EXPECT_FALSE(browser_link_accept_servers(&last, 6000000));  // must be more than a second
  EXPECT_TRUE(browser_link_accept_servers(&last, 6000001));
}

TEST(BrowserLink, TextsAreValidAndCutOnACharacterBoundary) {
  // "é" is two bytes.
  std::string accents;
  // 4097 characters make 8194 bytes, one character over the limit of 8192.
  for (int i = 0; i < 4097; ++i) accents += "\xc3\xa9";
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {std::string("nul\0inside", 10), "nul\xef\xbf\xbdinside"},
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8193, 'a'), std::string(8192, 'a')},
      {"x" + accents, "x" + accents.substr(0, 8190)},  // the next "é" would take bytes 8191 and 8192
      {accents, accents.substr(0, 8192)},
  };
  for (const Case& c : cases) {
    // The size is passed because the row with a NUL inside would otherwise end at its third byte.
    char* text = browser_link_text(c.in.data(), static_cast<gssize>(c.in.size()));
    // Building a std::string from text stops at the first NUL, so a NUL left in the result would
    // show up as a short text. The message prints at most 20 bytes of input, as some rows have
    // over 8000.
    EXPECT_EQ(std::string(text), c.out) << c.in.substr(0, 20);
    EXPECT_TRUE(g_utf8_validate(text, -1, nullptr));
    g_free(text);
  }
}

TEST(BrowserLink, ServerTextsReachTheBrowser) {
  // A long stderr text of multi-byte characters with an invalid byte still
  // goes out as one message instead of being refused.
  int fds[2];
  // SOCK_SEQPACKET keeps message boundaries, so one receive returns one whole message or nothing
  // of it.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds), 0);
  std::string text = "\xff";
  // The input is 1 + 15000 bytes. Once the bad byte has become the three-byte U+FFFD, all
  // characters are three bytes wide, and 2730 of them, 8190 bytes, fit into 8192. The bounds below
  // allow for that cut but not for a text that was dropped.
  for (int i = 0; i < 5000; ++i) text += "\xe2\x82\xac";  // three-byte characters
  EXPECT_TRUE(browser_link_send(fds[0], IPC_HOMEPAGE, 3, "", text.c_str()));
  IpcMessage* message = ipc_receive_message(fds[1]);
  ASSERT_NE(message, nullptr);
  const char* text2 = nullptr;
  // The & in the format borrows the string from the message, so text2 may be used only until the
  // unref.
  g_variant_get(message, "(uu&s&s)", nullptr, nullptr, nullptr, &text2);
  EXPECT_LE(strlen(text2), 8192u);
  EXPECT_GT(strlen(text2), 8180u);
  g_variant_unref(message);
  // Only the receiving end is closed. The send below then meets a vanished peer on a descriptor
  // that is still valid.
  close(fds[1]);
  EXPECT_FALSE(browser_link_send(fds[0], IPC_HOMEPAGE, 3, "", ""));  // the browser is gone
  close(fds[0]);
}

}  // namespace
