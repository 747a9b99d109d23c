// What pages may navigate to, with the real browser in the sandbox under the
// kiosk shell (the page fills the screen, so clicks land at known places):
// downloads are refused without losing the page, frames made of inline
// content load, and only what the user asks for by a gesture leaves the
// window, opens tabs or raises an alert, one at a time.
#include <gtest/gtest.h>

#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"

using namespace ivrel::test;

namespace {

const char kHome[] = "http://127.0.0.1:8080/";

class PagePolicyTest : public BrowserTest {
 protected:
  // Starts a session whose home page is page, and waits until it is shown.
  void open_home(const std::string& page, std::vector<ProxyRoute> more = {}) {
    start();
    more.push_back({.url = kHome, .body = page});
    more.push_back({.url = "http://127.0.0.1:8080/report*", .status = 204, .content_type = ""});
    run().proxy().set_routes(more);
    unsigned home = run().start_session();
    ASSERT_NE(home, 0u) << run().output();
    ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, kHome));
    ASSERT_TRUE(wait_title("Policy — Test Server — Ivrel Vesk")) << window_title() << run().output();
    ASSERT_TRUE(wait_pixel(900, 700, kPageGreen)) << "the page was not drawn";
  }
  bool wait_pixel(int x, int y, uint32_t rgb, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      PngImage png = screenshot("policy");
      if (png.valid && png.pixel(x, y) == rgb) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  bool wait_alerts(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      if (open_alerts() == n) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
};

// A response WebKit cannot show is refused with one alert; the page that
// linked to it stays, and no failure page covers it.
TEST_F(PagePolicyTest, RefusedDownloadKeepsThePage) {
  open_home(html_page("Policy", "<a href='/file.bin' style='display:block;height:100%'>download</a>"),
            {{.url = "http://127.0.0.1:8080/file.bin", .content_type = "application/octet-stream", .body = "bytes"}});
  ASSERT_TRUE(click(500, 400));
  ASSERT_TRUE(run().proxy().wait_for_target("http://127.0.0.1:8080/file.bin"));
  ASSERT_TRUE(wait_alerts(1));
  std::string seen;
  EXPECT_TRUE(wait_screen_text("Cannot display this file", &seen)) << seen;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  PngImage png = screenshot("download-refused");
  ASSERT_TRUE(png.valid) << png.error;
  EXPECT_EQ(png.pixel(900, 700), kPageGreen) << "the page is no longer shown";
  EXPECT_EQ(seen.find("Could not load"), std::string::npos) << seen;
  ASSERT_TRUE(key("Escape"));
  EXPECT_TRUE(wait_alerts(0));
  EXPECT_TRUE(wait_pixel(500, 400, kPageGreen));
}

// WebKit asks about sub-frames made of data:, blob: and about:srcdoc too;
// they load, and nothing is refused or alerted.
TEST_F(PagePolicyTest, FramesOfInlineContentLoadWithoutAlerts) {
  open_home(html_page(
      "Policy",
      "<iframe src=\"data:text/html,<img src='http://127.0.0.1:8080/report?from=data'>\"></iframe>"
      "<iframe srcdoc=\"<img src='http://127.0.0.1:8080/report?from=srcdoc'>\"></iframe>"
      "<iframe></iframe>"
      "<script>var blob = new Blob([\"<img src='http://127.0.0.1:8080/report?from=blob'>\"], {type: 'text/html'});"
      "var f = document.createElement('iframe'); f.src = URL.createObjectURL(blob); document.body.appendChild(f);"
      "</script>"));
  for (const char* from : {"data", "srcdoc", "blob"})
    EXPECT_TRUE(run().proxy().wait_for_target(std::string("http://127.0.0.1:8080/report?from=") + from)) << from;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(open_alerts(), 0u);
}

// Scripts click links and open windows without a gesture: nothing reaches
// the desktop's browser, no app link replaces the page, no tab opens, and
// refused addresses and downloads stay silent.
TEST_F(PagePolicyTest, ScriptedNavigationsOpenNothing) {
  auto timer_click = [](const std::string& href) {
    return "<iframe srcdoc=\"<a id=l href='" + href +
           "'>link</a><script>setTimeout(() => document.getElementById('l').click(), 300)</script>\"></iframe>";
  };
  open_home(html_page("Policy", timer_click("https://www.example.com/from-timer") +
                                    timer_click("vaduruzor://navigate?url=http%3A%2F%2F127.0.0.1%3A8080%2Fapp-link&amp;"
                                                "display=Srv%2Fann%2FApp") +
                                    "<iframe srcdoc=\"<script>setTimeout(() => location = 'ftp://example.com/x', 300)"
                                    "</script>\"></iframe>"
                                    "<script>setTimeout(() => {"
                                    " window.open('http://127.0.0.1:8080/popup');"
                                    " var f = document.createElement('iframe'); f.src = '/file.bin';"
                                    " document.body.appendChild(f); }, 300);"
                                    "setTimeout(() => fetch('http://127.0.0.1:8080/report?done=1'), 2500);</script>"),
            {{.url = "http://127.0.0.1:8080/file.bin", .content_type = "application/octet-stream", .body = "bytes"}});
  ASSERT_TRUE(run().proxy().wait_for_target("http://127.0.0.1:8080/report?done=1"));
  EXPECT_TRUE(run().proxy().wait_for_target("http://127.0.0.1:8080/file.bin"));
  run().drain(std::chrono::milliseconds(1500));
  for (const BrowserMessage& m : run().received()) {
    EXPECT_NE(m.type, (unsigned)IPC_OPEN_LINK) << m.text1;
    if (m.type == IPC_TAB_SOCKETS) {
      EXPECT_EQ(m.number, 1u) << "a second tab";
    }
  }
  EXPECT_TRUE(run().proxy().requests_for("http://127.0.0.1:8080/app-link").empty());
  EXPECT_TRUE(run().proxy().requests_for("http://127.0.0.1:8080/popup").empty());
  EXPECT_EQ(open_alerts(), 0u);
  PngImage png = screenshot("scripted");
  EXPECT_EQ(png.pixel(900, 700), kPageGreen);
}

// Clicks: an external link goes to the session program, a link to a private
// address stays in the window, one click that asks for three refused
// addresses raises one alert, and an app link asked for as a new window
// opens a tab.
TEST_F(PagePolicyTest, UserClicksOpenLinksTabsAndOneAlert) {
  // Four bands of 24% of the window's height each: centres at 90, 266, 444
  // and 620 pixels.
  auto band = [](const std::string& inside, const std::string& attrs) {
    return "<div style='height:24vh' " + attrs + ">" + inside + "</div>";
  };
  auto link = [](const std::string& href, const std::string& attrs) {
    return "<a href='" + href + "' " + attrs + " style='display:block;height:100%'>link</a>";
  };
  open_home(
      html_page("Policy", band(link("https://www.example.com/outside", ""), "") +
                              band(link("http://10.0.0.5/private", "target=pf"), "") +
                              band("refused",
                                   "onclick=\"location = 'ftp://example.com/a'; window.open('ftp://example.com/b');"
                                   " document.getElementById('f').src = 'ftp://example.com/c'\"") +
                              band(link("vaduruzor://navigate?url=http%3A%2F%2F127.0.0.1%3A8080%2Fapp-tab&amp;"
                                        "display=Srv%2Fann%2FNotes",
                                        "target=_blank"),
                                   "") +
                              "<iframe id=f></iframe><iframe name=pf></iframe>"),
      {{.url = "http://127.0.0.1:8080/app-tab", .body = html_page("Notes", "notes", kPageBlueCss)},
       {.url = "http://10.0.0.5/private", .body = "private"}});

  ASSERT_TRUE(click(500, 90));
  std::optional<BrowserMessage> outside = run().wait_for(IPC_OPEN_LINK);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->text1, "https://www.example.com/outside");
  EXPECT_EQ(outside->number, 0u);

  ASSERT_TRUE(click(500, 266));
  EXPECT_TRUE(run().proxy().wait_for_target("http://10.0.0.5/private"));

  ASSERT_TRUE(click(500, 444));
  ASSERT_TRUE(wait_alerts(1));
  std::string seen;
  EXPECT_TRUE(wait_screen_text("Unsupported address", &seen)) << seen;
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(open_alerts(), 1u);
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(wait_alerts(0));

  ASSERT_TRUE(click(500, 620));
  EXPECT_TRUE(run().wait_for(IPC_TAB_SOCKETS, [](const BrowserMessage& m) { return m.number == 2; }));
  EXPECT_TRUE(run().proxy().wait_for_target("http://127.0.0.1:8080/app-tab"));
  EXPECT_TRUE(wait_title("Notes — Test Server — Ivrel Vesk")) << window_title();
  for (const BrowserMessage& m : run().received()) {
    if (m.type == IPC_OPEN_LINK) {
      EXPECT_EQ(m.text1, "https://www.example.com/outside");
    }
  }
}

}  // namespace
