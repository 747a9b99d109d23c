// The web views of a server window with the real browser in the sandbox:
// every request goes through the session's proxy, loopback included,
// storage stays in the server's data directory, the proxy's challenge is
// answered once, and pages get no permissions. Pages report what they see
// with requests the logging proxy records.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"

using namespace ivrel::test;

namespace {

const char kHome[] = "http://127.0.0.1:8080/";
const char kReports[] = "http://127.0.0.1:8080/report*";

// A script that reports key=value as a request for /report?key=value.
const char kReportScript[] =
    "<script>function report(k, v) {"
    " fetch('http://127.0.0.1:8080/report?' + k + '=' + encodeURIComponent(v)); }</script>";

class WebViewTest : public BrowserTest {
 protected:
  // The value of the first /report?key=... request, or "" at the time-out.
  std::string reported(const std::string& key) {
    std::string prefix = std::string("http://127.0.0.1:8080/report?") + key + "=";
    std::string value;
    run().proxy().wait_for([&](const ProxyRequest& r) {
      if (r.target.rfind(prefix, 0) != 0) return false;
      value = r.target.substr(prefix.size());
      return true;
    });
    return value;
  }
};

mode_t mode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST_F(WebViewTest, EveryHostGoesThroughTheProxyAndStorageStaysWithTheServer) {
  start();
  std::string page = html_page("Home", std::string(kReportScript) +
                                           "<img src='http://localhost:8080/by-name.png'>"
                                           "<img src='http://[::1]:8080/by-v6.png'>"
                                           "<script>report('offscreen', typeof OffscreenCanvas);</script>");
  run().proxy().set_routes(
      {{.url = kHome, .body = page, .headers = {{"Set-Cookie", "ivrel_cookie=kept-4711; Max-Age=3600; Path=/"}}},
       {.url = kReports, .status = 204, .content_type = ""}});
  unsigned home = run().start_session();
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, kHome));

  for (const char* url : {"http://localhost:8080/by-name.png", "http://[::1]:8080/by-v6.png"})
    EXPECT_TRUE(run().proxy().wait_for_target(url)) << url;
  // WebKit's own default (OffscreenCanvas is on in 2.50) stands when the
  // GPU features do not apply.
  EXPECT_EQ(reported("offscreen"), "function");

  // The first try has no credentials; the challenge is answered with the
  // session's, and nothing goes around the proxy.
  std::vector<ProxyRequest> first = run().proxy().requests_for(kHome);
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(first[0].auth, "none");
  EXPECT_EQ(first[1].auth, "ok");
  for (const ProxyRequest& r : run().proxy().requests()) EXPECT_NE(r.auth, "bad") << r.target;

  std::string data = run().data_dir() + "/session";
  std::string cookies = data + "/cookies.sqlite";
  bool kept = false;
  for (int i = 0; i < 100 && !kept; i++) {
    kept = read_file(cookies).find("kept-4711") != std::string::npos ||
           read_file(cookies + "-wal").find("kept-4711") != std::string::npos;
    if (!kept) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(kept) << "no cookie in " << cookies;
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(run().data_dir() + "/../cache/session"), 0700u);
}

// The proxy refuses the session's credentials: the window answers the first
// challenge, cancels the second (no loop) and says the page did not load.
TEST_F(WebViewTest, SecondProxyChallengeIsCancelledAndShown) {
  start();
  run().proxy().set_routes({{.url = kHome, .body = html_page("Never", "never shown")}});
  run().proxy().set_challenge_always(true);
  unsigned home = run().start_session();
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, kHome));
  std::string seen;
  EXPECT_TRUE(wait_screen_text("Could not load this page", &seen)) << seen;
  std::vector<ProxyRequest> tries = run().proxy().requests_for(kHome);
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[0].auth, "none");
  EXPECT_EQ(tries[1].auth, "ok");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(run().proxy().requests_for(kHome).size(), 2u);
}

TEST_F(WebViewTest, PermissionRequestsAreDenied) {
  start();
  std::string page =
      html_page("Asks", std::string(kReportScript) +
                            "<script>"
                            "navigator.geolocation.getCurrentPosition(() => report('geolocation', 'granted'),"
                            "  e => report('geolocation', 'error' + e.code));"
                            "Notification.requestPermission().then(r => report('notifications', r));"
                            "if (navigator.mediaDevices && navigator.mediaDevices.getUserMedia)"
                            "  navigator.mediaDevices.getUserMedia({video: true})"
                            "    .then(() => report('camera', 'granted'), e => report('camera', e.name));"
                            "else report('camera', 'no-media-devices');"
                            "</script>");
  run().proxy().set_routes({{.url = kHome, .body = page}, {.url = kReports, .status = 204, .content_type = ""}});
  unsigned home = run().start_session();
  ASSERT_NE(home, 0u) << run().output();
  ASSERT_TRUE(run().send(IPC_HOMEPAGE, home, kHome));
  EXPECT_EQ(reported("geolocation"), "error1");  // PERMISSION_DENIED
  EXPECT_EQ(reported("notifications"), "denied");
  std::string camera = reported("camera");
  EXPECT_FALSE(camera.empty());
  EXPECT_NE(camera, "granted");
  EXPECT_EQ(open_alerts(), 0u);
}

}  // namespace
