// The server window with the real browser in the sandbox, driven with
// xdotool: the key table and the tabs, the title and tab labels, message 4
// on every load change, the status pages of the session's events, the
// window with no tab, and the selector's hand-off to a session.
#include <gtest/gtest.h>

#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/address.h"
#include "foundation/ipc.h"
#include "foundation/server_profile.h"
#include "launcher/server_list_text.h"

using namespace ivrel::test;

namespace {

const char kBase[] = "http://127.0.0.1:8080";

// A page that reports every key it sees, so the test can tell keys the
// window takes from keys that reach the page.
std::string key_page(const std::string& title, const std::string& color, const std::string& body = "") {
  return html_page(title,
                   body + "<script>document.addEventListener('keydown', e => fetch('" + std::string(kBase) +
                       "/report?key=' + (e.ctrlKey ? 'ctrl+' : '') + (e.altKey ? 'alt+' : '') + e.key));</script>",
                   color);
}

ProxyRoute page_route(const std::string& path, const std::string& body) {
  return {.url = std::string(kBase) + path, .body = body, .headers = {{"Cache-Control", "no-store"}}};
}

class WindowTest : public BrowserTest {
 protected:
  size_t count_requests(const std::string& url) { return run().proxy().requests_for(url).size(); }
  bool reported_key(const std::string& key) { return count_requests(std::string(kBase) + "/report?key=" + key) > 0; }
  // Waits for the screen to say text; fails the test with what it did say.
  void expect_screen(const std::string& text) {
    std::string seen;
    EXPECT_TRUE(wait_screen_text(text, &seen)) << "screen: " << seen;
  }
  std::string title(const std::string& page, const std::string& server = "Test Server") {
    return page + " — " + server + " — Ivrel Vesk";
  }
  // Starts a session with these pages (and /report) whose home is path, and
  // waits until the home page's title shows.
  void open_home(std::vector<ProxyRoute> routes, const std::string& path, const std::string& page_title) {
    start();
    routes.push_back({.url = std::string(kBase) + "/report*", .status = 204, .content_type = ""});
    run().proxy().set_routes(routes);
    unsigned home = run().start_session();
    ASSERT_EQ(home, 1u) << run().output();
    ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, std::string(kBase) + path));
    ASSERT_TRUE(wait_title(title(page_title))) << window_title();
  }
};

TEST_F(WindowTest, TabsFollowTheKeyTable) {
  open_home(
      {page_route("/a", key_page("Alpha", kPageGreenCss, "<a href='/b' style='display:block;height:100%'>to b</a>")),
       page_route("/b", key_page("Beta", kPageBlueCss))},
      "/a", "Alpha");
  // Load, start, commit and finish of the first tab each report its sockets.
  run().drain(std::chrono::milliseconds(500));
  size_t first_tab = 0;
  for (const BrowserMessage& m : run().received())
    if (m.type == IPC_TAB_SOCKETS) {
      EXPECT_EQ(m.number, 1u);
      first_tab++;
    }
  EXPECT_GE(first_tab, 4u);

  // Ctrl+T opens the known home in a second tab; a click there goes to /b.
  ASSERT_TRUE(key("ctrl+t"));
  ASSERT_TRUE(run().wait_for(IPC_TAB_SOCKETS, [](const BrowserMessage& m) { return m.number == 2; }));
  ASSERT_TRUE(wait_title(title("Alpha")));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(click(500, 400));
  ASSERT_TRUE(wait_title(title("Beta"))) << window_title();
  expect_screen("Alpha");  // the strip shows both tabs' labels

  ASSERT_TRUE(key("ctrl+Tab"));
  EXPECT_TRUE(wait_title(title("Alpha"))) << window_title();
  ASSERT_TRUE(key("ctrl+shift+Tab"));
  EXPECT_TRUE(wait_title(title("Beta"))) << window_title();

  // F5 is not in the table: the page gets it. Ctrl+R is: the window reloads.
  size_t loads = count_requests(std::string(kBase) + "/b");
  ASSERT_TRUE(click(500, 400));  // the page has the keyboard focus
  ASSERT_TRUE(key("F5"));
  EXPECT_TRUE(run().proxy().wait_for_target(std::string(kBase) + "/report?key=F5"));
  ASSERT_TRUE(key("ctrl+r"));
  EXPECT_TRUE(
      run().proxy().wait_for([&](const ProxyRequest&) { return count_requests(std::string(kBase) + "/b") > loads; }));
  EXPECT_FALSE(reported_key("ctrl+r"));

  ASSERT_TRUE(key("alt+Left"));
  EXPECT_TRUE(wait_title(title("Alpha"))) << window_title();
  ASSERT_TRUE(key("alt+Right"));
  EXPECT_TRUE(wait_title(title("Beta"))) << window_title();
  EXPECT_FALSE(reported_key("alt+ArrowLeft"));

  // Ctrl+W closes the second tab (its sockets reported empty), then the
  // window with its last tab: the browser says it closes and ends.
  ASSERT_TRUE(key("ctrl+w"));
  std::optional<BrowserMessage> closed =
      run().wait_for(IPC_TAB_SOCKETS, [](const BrowserMessage& m) { return m.number == 2 && m.text1.empty(); });
  EXPECT_TRUE(closed);
  EXPECT_TRUE(wait_title(title("Alpha"))) << window_title();
  ASSERT_TRUE(key("ctrl+w"));
  EXPECT_TRUE(run().wait_for(IPC_BROWSER_CLOSING));
  EXPECT_EQ(run().exit_status(), 0) << run().output();
}

// The desktop shell leaves the window its title bar: the address bar takes
// typed addresses, and the screenshot shows the chrome.
class DesktopWindowTest : public WindowTest {
 protected:
  const char* shell() const override { return "desktop-shell.so"; }
};

TEST_F(DesktopWindowTest, AddressBarLoadsTypedAddresses) {
  open_home({page_route("/a", key_page("Alpha", kPageGreenCss)), page_route("/typed", key_page("Typed", kPageBlueCss))},
            "/a", "Alpha");
  expect_screen("127.0.0.1:8080/a");
  PngImage png = screenshot("server-window");
  ASSERT_TRUE(png.valid) << png.error;
  EXPECT_EQ(png.width, 1000);
  EXPECT_EQ(png.height, 740);
  EXPECT_GT(colour_count(png), 10u);  // chrome, text and page
  EXPECT_EQ(png.pixel(500, 500), kPageGreen);

  ASSERT_TRUE(key("ctrl+l"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(weston().input({"type", "--delay", "20", ":8080/typed"}));
  ASSERT_TRUE(key("Return"));
  EXPECT_TRUE(run().proxy().wait_for_target("http://localhost:8080/typed"));
  EXPECT_FALSE(reported_key("ctrl+l"));

  ASSERT_TRUE(key("ctrl+l"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(weston().input({"type", "--delay", "20", "ftp://example.com/"}));
  ASSERT_TRUE(key("Return"));
  expect_screen("Invalid address");
}

TEST_F(WindowTest, StatusPagesFollowTheSessionsEvents) {
  start();
  run().proxy().set_routes({{.url = "http://127.0.0.1:9999/", .status = 0},
                            {.url = std::string(kBase) + "/ignored", .body = html_page("Ignored", "")}});
  unsigned home = run().start_session();
  ASSERT_NE(home, 0u) << run().output();
  expect_screen("Looking up the homepage on this server");
  PngImage png = screenshot("status-page");
  ASSERT_TRUE(png.valid) << png.error;
  EXPECT_EQ(png.width, 1000);
  EXPECT_EQ(png.height, 740);
  EXPECT_GT(colour_count(png), 10u);  // icon and text on the window's background

  // An answer to an older request is ignored.
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home + 5, std::string(kBase) + "/ignored"));
  ASSERT_TRUE(run().send(IPC_NO_HOMEPAGE, home));
  expect_screen("Install Ivrel Dazi to browse apps on this server");
  EXPECT_EQ(count_requests(std::string(kBase) + "/ignored"), 0u);
  ASSERT_TRUE(click_text("Install", true));
  std::optional<BrowserMessage> install = run().wait_for(IPC_INSTALL_COMPANION);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->number, home);
  ASSERT_TRUE(run().send(IPC_INSTALL_STARTED, home));
  expect_screen("Installing Ivrel Dazi");

  // A home answer numbered 0 is always taken; its load fails, then the
  // session explains why.
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, 0, "http://127.0.0.1:9999/"));
  expect_screen("Could not load this page");
  ASSERT_TRUE(run().send(IPC_FORWARDING_DENIED, 0, "https://127.0.0.1:9999/", "The server refused forwarding."));
  expect_screen("SSH Server Denied Port Forwarding");
  expect_screen("The server refused forwarding.");

  // 4, 6 and unknown types change nothing; 112 is an alert.
  for (unsigned type : {4u, 6u, 77u}) ASSERT_TRUE(run().send(type, 0, "x", "y"));
  ASSERT_TRUE(run().send(IPC_OPEN_FAILED, 0, "No handler for this link."));
  expect_screen("Could not open default browser");
  EXPECT_EQ(open_alerts(), 1u);
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(run().running());
  expect_screen("SSH Server Denied Port Forwarding");

  ASSERT_TRUE(run().send(IPC_CONNECTION_FAILED, 0, "", "The SSH server went away."));
  expect_screen("SSH connection failed");
  // The session program goes away.
  run().close_socket();
  expect_screen("The server connection process stopped.");
  EXPECT_TRUE(run().running());
}

// A username too long for the page API leaves the window without a tab:
// every key of the table and Try Again must then do nothing harmful.
TEST_F(WindowTest, WindowWithoutATabIgnoresEveryAction) {
  start();
  ASSERT_TRUE(run().send(IPC_SESSION_INFO, 0, "Test Server", std::string(4097, 'u')));
  ASSERT_TRUE(run().send(IPC_PROXY_URI, 0, run().proxy_url()));
  expect_screen("Could not create session context");
  for (const char* keys : {"ctrl+w", "ctrl+Tab", "ctrl+shift+Tab", "ctrl+r", "ctrl+l", "F12", "ctrl+shift+i",
                           "alt+Left", "alt+Right", "alt+Home", "ctrl+t"}) {
    ASSERT_TRUE(key(keys));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(run().running()) << "after " << keys << ":\n" << run().output();
  }
  ASSERT_TRUE(click_text("Try"));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(run().running()) << run().output();
  expect_screen("Allocation failed");
  run().drain(std::chrono::milliseconds(500));
  for (const BrowserMessage& m : run().received()) ADD_FAILURE() << "sent " << m.type << " " << m.number;
  EXPECT_EQ(run().browser_output().find("CRITICAL"), std::string::npos) << run().browser_output();
}

// A homepage on the companion's own socket: its sockets are reported for
// the tab, tabs without a page title are named after it, and its socket
// going away shows that.
TEST_F(WindowTest, CompanionHomeNamesItsTabsAndReportsItsSocket) {
  start();
  const char socket[] = "/home/tester/.local/share/ivrel/org.zaduzuder.IvrelDazi";
  const std::string user_url = "http+unix://%2Fhome%2Ftester%2F.local%2Fshare%2Fivrel%2Forg.zaduzuder.IvrelDazi/";
  WebAddress* address = address_parse_input(user_url.c_str(), nullptr, nullptr);
  ASSERT_NE(address, nullptr);
  std::string url = address->url;
  address_free(address);
  run().proxy().set_routes(
      {{.url = url, .body = std::string("<body style='background:") + kPageGreenCss + "'>companion</body>"}});
  unsigned home = run().start_session("Test Server", "tester");
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, user_url));
  ASSERT_TRUE(run().proxy().wait_for_target(url)) << run().output();
  EXPECT_TRUE(run().wait_for(IPC_TAB_SOCKETS, [&](const BrowserMessage& m) { return m.text1 == socket; }));
  EXPECT_TRUE(wait_title(title("Server Home"))) << window_title();
  ASSERT_TRUE(key("ctrl+t"));
  ASSERT_TRUE(run().wait_for(IPC_TAB_SOCKETS, [](const BrowserMessage& m) { return m.number == 2; }));
  expect_screen("Ivrel Dazi");
  ASSERT_TRUE(run().send(IPC_HOMEPAGE_SOCKET_GONE, 0, user_url));
  expect_screen("Ivrel Dazi stopped");
}

// Launcher mode: the selector sends one open request for the clicked
// server, shows the launcher's refusal, and turns into the server's window
// when a session program answers.
TEST_F(WindowTest, SelectorHandsOffToTheSession) {
  start();
  GPtrArray* servers = server_profile_array_new();
  g_ptr_array_add(servers, server_profile_new_this_pc());
  ServerProfile* alpha = server_profile_new();
  server_profile_set_text(&alpha->name, "Alpha");
  server_profile_set_text(&alpha->host, "alpha.example");
  g_ptr_array_add(servers, alpha);
  std::string id = alpha->id;
  char* list = server_list_print(servers);
  ASSERT_TRUE(run().send(IPC_SERVER_LIST, 0, list));
  g_free(list);
  g_ptr_array_unref(servers);
  ASSERT_TRUE(wait_title("Select Server — Ivrel Vesk")) << window_title() << run().output();

  std::optional<ScreenWord> tile = find_text("Alpha");
  ASSERT_TRUE(tile);
  ASSERT_TRUE(click(tile->center_x(), tile->center_y()));
  ASSERT_TRUE(click(tile->center_x(), tile->center_y()));  // while the first is pending
  std::optional<BrowserMessage> open = run().wait_for(IPC_OPEN_SERVER);
  ASSERT_TRUE(open) << run().output();
  EXPECT_EQ(open->text1, id);
  run().drain(std::chrono::milliseconds(500));
  EXPECT_EQ(run().received().size(), 1u);
  ASSERT_TRUE(run().send(IPC_ERROR, 0, "This server is no longer saved."));
  expect_screen("Could not connect");
  ASSERT_TRUE(key("Escape"));

  run().proxy().set_routes({page_route("/a", key_page("Alpha Home", kPageGreenCss))});
  ASSERT_TRUE(click(tile->center_x(), tile->center_y()));
  ASSERT_TRUE(run().wait_for(IPC_OPEN_SERVER)) << run().output();
  unsigned home = run().start_session("Alpha", "ann");
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, std::string(kBase) + "/a"));
  EXPECT_TRUE(wait_title(title("Alpha Home", "Alpha"))) << window_title();
  EXPECT_EQ(weston().toplevels().size(), 1u);
}

}  // namespace
