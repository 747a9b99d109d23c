// Texts of the server window and the navigation rules, without a display.
#include "browser/window_texts.h"

#include <gtest/gtest.h>

#include "browser/page_rules.h"

namespace {

// The casts only fit the struct's non-const members. The result borrows the caller's pointers,
// here string literals, so nothing may write through them or free them.
WebAddress address(const char* url, const char* socket_path, const char* display) {
  return WebAddress{(char*)url, (char*)socket_path, (char*)display};
}

// Takes ownership of text and frees it after copying, so an expectation can call the function
// under test inline without a leak. Null becomes "(null)", because building a std::string from a
// null pointer is undefined.
std::string take(char* text) {
  std::string s = text ? text : "(null)";
  g_free(text);
  return s;
}

// A non-empty page title wins, then the remembered address, then the host of the URI. "New Tab" is
// left for a null URI and for about:blank.
TEST(WindowTexts, TabLabels) {
  WebAddress dazi = address("http://x/", "/home/ann/.local/share/org.zaduzuder.IvrelDazi", "ann / Ivrel Dazi");
  // With no display text the label is the last component of the socket path, here app.sock.
  WebAddress socket = address("http://x/", "/run/user/1000/app.sock", nullptr);
  // Unescaped this is \\.\pipe\org.example.app, so the name has to be cut at the last backslash
  // rather than at a slash.
  WebAddress pipe = address("http://x/", "\\\\.\\pipe\\org.example.app", nullptr);
  // The part after the last slash is blank, so the label falls back to the URI's host,
  // host.example.
  WebAddress trailing = address("http://x/", nullptr, "srv / ann /  ");
  struct {
    const char* title;
    const char* uri;
    const WebAddress* remembered;
    const char* label;
  } cases[] = {
      {"Grafana", "http://127.0.0.1:3000/", nullptr, "Grafana"},
      {"", "http://127.0.0.1:3000/", nullptr, "127.0.0.1"},
      {nullptr, "http://x/", &dazi, "Ivrel Dazi"},
      {"", "http://x/", &socket, "app.sock"},
      {"", "http://x/", &pipe, "org.example.app"},
      {"", "http://host.example/", &trailing, "host.example"},
      {"", nullptr, nullptr, "New Tab"},
      {"", "about:blank", nullptr, "New Tab"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(take(browser_tab_label_text(c.title, c.uri, c.remembered)), c.label) << (c.uri ? c.uri : "");
}

TEST(WindowTexts, AddressLabelAndWindowTitle) {
  // The leading part is dropped when it equals the server name: with server Box this shows as "ann
  // / Notes".
  WebAddress shared = address("http://x/", "/run/a.sock", "Box / ann / Notes");
  WebAddress other = address("http://x/", "/run/a.sock", "Other / ann / Notes");
  // Two parts stay whole even though the first is the server's name.
  WebAddress two_parts = address("http://x/", "/run/a.sock", "Box / Notes");
  EXPECT_EQ(take(browser_address_label_text(nullptr, nullptr, "Box", TRUE)), "Enter a URL or port");
  // Without a URI, the last argument alone picks between the prompt and the progress text.
  EXPECT_EQ(take(browser_address_label_text(nullptr, nullptr, "Box", FALSE)), "Connecting…");
  EXPECT_EQ(take(browser_address_label_text("http://127.0.0.1:8080/a?b", nullptr, "Box", TRUE)), "127.0.0.1:8080/a?b");
  // The URI's path is appended to the display text, while a bare "/" as in the next case adds
  // nothing.
  EXPECT_EQ(take(browser_address_label_text("http://x/page", &shared, "Box", TRUE)), "ann / Notes/page");
  EXPECT_EQ(take(browser_address_label_text("http://x/", &other, "Box", TRUE)), "Other / ann / Notes");
  EXPECT_EQ(take(browser_address_label_text("http://x/", &two_parts, "Box", TRUE)), "Box / Notes");

  EXPECT_EQ(take(browser_window_title_text("Grafana", "Box")), "Grafana — Box — Ivrel Vesk");
  EXPECT_EQ(take(browser_window_title_text("", "Box")), "Server Home — Box — Ivrel Vesk");
  EXPECT_EQ(take(browser_window_title_text(nullptr, "Box")), "Server Home — Box — Ivrel Vesk");
}

TEST(WindowTexts, CompanionLabelOnlyForTheCompanionsOwnSocket) {
  WebAddress user_socket = address("http://x/", "/home/ann/.cache/org.zaduzuder.IvrelDazi", nullptr);
  WebAddress pipe = address("http://x/", "\\\\.\\pipe\\org.zaduzuder.zaduzuder.s-1-5-21", nullptr);
  // An address that already has display text gets null, even on the companion's socket.
  WebAddress labelled = address("http://x/", "/home/ann/.cache/org.zaduzuder.IvrelDazi", "a / b / c");
  WebAddress other = address("http://x/", "/run/app.sock", nullptr);
  WebAddress tcp = address("http://127.0.0.1/", nullptr, nullptr);
  EXPECT_EQ(take(browser_companion_label(&user_socket, "ann")), "ann / Ivrel Dazi");
  EXPECT_EQ(take(browser_companion_label(&pipe, "ann")), "ann / Ivrel Dazi");
  EXPECT_EQ(take(browser_companion_label(&labelled, "ann")), "(null)");
  EXPECT_EQ(take(browser_companion_label(&other, "ann")), "(null)");
  EXPECT_EQ(take(browser_companion_label(&tcp, "ann")), "(null)");
}

TEST(WindowTexts, SameHostAndPortFillsDefaultPorts) {
  struct {
    const char *a, *b;
    gboolean same;
  } cases[] = {
      {"https://Host.example:443/", "https://host.example/x", TRUE},
      {"http://host:80/", "http://host/", TRUE},
      {"https://host/", "http://host/", FALSE},
      {"https://host:8443/", "https://host/", FALSE},
      {"https://host/", "https://other/", FALSE},
      {"https://host/", "not a url", FALSE},
  };
  for (const auto& c : cases) EXPECT_EQ(browser_same_host_and_port(c.a, c.b), c.same) << c.a << " " << c.b;
}

// The scheme is matched without regard to case, but about: is decided by the whole URI: blank is
// web, srcdoc is frame content and config is unsupported.
TEST(PageRules, SchemesDecideTheKind) {
  struct {
    const char* uri;
    PageUriKind kind;
  } cases[] = {
      {"http://127.0.0.1/", PAGE_URI_WEB},
      {"HTTPS://example.com/", PAGE_URI_WEB},
      {"about:blank", PAGE_URI_WEB},
      {"data:text/html,<p>x", PAGE_URI_FRAME_CONTENT},
      {"blob:http://127.0.0.1/2f9c", PAGE_URI_FRAME_CONTENT},
      {"about:srcdoc", PAGE_URI_FRAME_CONTENT},
      {"http+unix://%2Frun%2Fa.sock/", PAGE_URI_APP_LINK},
      {"http+pipe://x/", PAGE_URI_APP_LINK},
      {"vaduruzor://navigate?url=x", PAGE_URI_APP_LINK},
      {"about:config", PAGE_URI_UNSUPPORTED},
      {"file:///etc/passwd", PAGE_URI_UNSUPPORTED},
      {"javascript:alert(1)", PAGE_URI_UNSUPPORTED},
      {"ftp://host/", PAGE_URI_UNSUPPORTED},
      {"mailto:a@b", PAGE_URI_UNSUPPORTED},
      {"", PAGE_URI_UNSUPPORTED},
  };
  for (const auto& c : cases) EXPECT_EQ(page_uri_kind(c.uri), c.kind) << c.uri;
}

}  // namespace
