// The sharing pages with the real launcher, which starts the real browser
// in the sandbox and, beside it, a stand-in pairing program (the launcher
// tests' fake sibling, copied under the pairing program's name) whose
// replies the launcher relays. Read with tesseract and zbarimg, driven with
// xdotool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"
#include "foundation/server_store.h"
#include "tests/support/test_env.h"

using namespace ivrel::test;
namespace fs = std::filesystem;

namespace {

const char kOffice[] = "3f2a9c4e-1b7d-4e8a-9c21-5d6e7f8a9b0c";
const char kPairLink[] = "vaduruzor://pair/3q2+7w#k=c2VjcmV0LWxpbmsta2V5";

class SharingTest : public BrowserTest {
 protected:
  void TearDown() override {
    if (launcher_.pid() > 0) wait_pids_gone(stop_tree(launcher_));
    BrowserTest::TearDown();
  }

  // The launcher with Office saved, and a pairing program that sends these
  // replies (type TAB number TAB text1 TAB text2 per line) and then, by
  // mode, waits for the stop ("") or ends at once ("close").
  void start_launcher(const std::string& replies, const std::string& mode = "") {
    for (const char* d : {"config", "data", "cache", "tmp", "bin", "path", "log"}) mkdir(home_.file(d).c_str(), 0700);
    std::string bin = home_.file("bin");
    // Copies: the launcher finds its siblings beside its own executable.
    fs::copy_file(bin_dir() + "/ivrel-vesk", bin + "/ivrel-vesk");
    fs::copy_file(bin_dir() + "/ivrel-vesk-browser", bin + "/ivrel-vesk-browser");
    fs::copy_file(build_dir() + "/tests/launcher_fake_sibling", bin + "/ivrel-vesk-pairing");
    symlink("/usr/bin/bwrap", home_.file("path/bwrap").c_str());

    GPtrArray* servers = server_profile_array_new();
    ServerProfile* office = server_profile_new();
    server_profile_set_text(&office->id, kOffice);
    server_profile_set_text(&office->name, "Office");
    server_profile_set_text(&office->host, "office.test");
    server_profile_set_text(&office->username, "ada");
    server_profile_set_text(&office->key_file, "/keys/id");
    g_ptr_array_add(servers, office);
    GError* error = nullptr;
    mkdir(home_.file("config/ivrel-vesk").c_str(), 0700);
    ASSERT_TRUE(server_store_write(home_.file("config/ivrel-vesk/servers.ini").c_str(), servers, &error));
    g_ptr_array_unref(servers);
    home_.chown_to(user_->uid, user_->gid);

    Subprocess::Options o = weston().client({bin + "/ivrel-vesk"});
    o.env_set["HOME"] = home_.path();
    o.env_set["XDG_CONFIG_HOME"] = home_.file("config");
    o.env_set["XDG_DATA_HOME"] = home_.file("data");
    o.env_set["XDG_CACHE_HOME"] = home_.file("cache");
    o.env_set["TMPDIR"] = home_.file("tmp");
    o.env_set["PATH"] = home_.file("path");
    o.env_set["IVREL_FAKE_LOG_DIR"] = home_.file("log");
    o.env_set["IVREL_FAKE_PAIRING_REPLIES"] = replies;
    o.env_set["IVREL_FAKE_PAIRING_MODE"] = mode;
    o.env_set["GSETTINGS_BACKEND"] = "memory";
    o.env_set["LANG"] = "C.UTF-8";
    o.env_unset = {"DBUS_SESSION_BUS_ADDRESS", "SSH_AUTH_SOCK", "PULSE_SERVER"};
    o.cwd = home_.path();
    o.stdout_path = home_.file("launcher.out");
    o.stderr_path = home_.file("launcher.out");
    launcher_ = Subprocess(o);
    ASSERT_TRUE(wait_title("Select Server — Ivrel Vesk")) << window_title() << read_file(home_.file("launcher.out"));
    std::string seen;
    ASSERT_TRUE(wait_screen_text("Office", &seen)) << seen;
  }

  // The pairing program's log lines.
  std::string pairing_log() { return read_file(home_.file("log/ivrel-vesk-pairing.log")); }
  bool wait_log(const std::string& text) {
    for (int i = 0; i < 100; i++) {
      if (pairing_log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  void expect_screen(const std::string& text) {
    std::string seen;
    EXPECT_TRUE(wait_screen_text(text, &seen)) << "screen: " << seen;
  }
  bool click_word(const std::string& prefix) {
    for (int tries = 0; tries < 30; tries++) {
      for (const ScreenWord& w : weston().screen_words())
        if (w.text.rfind(prefix, 0) == 0) return click(w.center_x(), w.center_y());
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    screenshot("missing-" + prefix);
    return false;
  }
  // What zbarimg decodes in a screenshot ("" when nothing).
  std::string scan_qr_code(const std::string& name) {
    PngImage png = screenshot(name);
    EXPECT_TRUE(png.valid) << png.error;
    std::string out;
    run_command({"zbarimg", "--raw", "-q", shots_.file(name + ".png")}, &out);
    // The decoded text is the last line; zbar's complaints about the
    // missing system bus come first.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    size_t line = out.rfind('\n');
    return line == std::string::npos ? out : out.substr(line + 1);
  }
  void open_fetch_page() {
    // The action bar's right button in the full-screen selector.
    ASSERT_TRUE(click(854, 699));
    expect_screen("Bring your servers to this device.");
  }

  TempDir home_{"ivrel-sharing-"};
  Subprocess launcher_;
};

// Send request: the pairing program's link becomes a QR code that decodes to
// it, beside the verification fingerprint; "Copy Link" copies it; Back stops
// the pairing program and shows the servers again.
TEST_F(SharingTest, RequestShowsTheLinkAsAQrCode) {
  if (access("/usr/bin/zbarimg", X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed";
  start_launcher(std::string("200\t0\t") + kPairLink + "\tK7HF-2M9D");
  open_fetch_page();
  ASSERT_TRUE(click_word("Send"));
  ASSERT_TRUE(wait_log("request 20 0 [] []")) << pairing_log();
  expect_screen("Scan with Ivrel Vesk on your phone");
  expect_screen("K7HF-2M9D");
  std::string decoded;
  for (int i = 0; i < 10 && decoded.empty(); i++) decoded = scan_qr_code("request-qr-code");
  EXPECT_EQ(decoded, kPairLink);
  ASSERT_TRUE(click_word("Copy"));
  expect_screen("Copied");
  ASSERT_TRUE(click_word("Back"));
  EXPECT_TRUE(wait_log("stop 21")) << pairing_log();
  expect_screen("Office");
  expect_screen("Fetch from another device");
}

// Receive: a link of another scheme is refused in the page; a pasted link
// with spaces around it goes to the pairing program trimmed, and its result
// names the servers received.
TEST_F(SharingTest, ReceiveChecksTheLinkAndShowsWhatArrived) {
  start_launcher("201\t2\tAlpha\\nBeta\t");
  open_fetch_page();
  ASSERT_TRUE(click_word("Receive"));
  expect_screen("Choose Share");
  ASSERT_TRUE(weston().input({"type", "--delay", "20", "https://example.com/share/abc"}));
  ASSERT_TRUE(click_word("Receive"));
  expect_screen("Paste an Ivrel Vesk sharing link from your other device.");
  EXPECT_EQ(pairing_log(), "");

  std::optional<ScreenWord> entry;
  for (const ScreenWord& w : weston().screen_words())
    if (w.text.find("example.com") != std::string::npos) entry = w;
  ASSERT_TRUE(entry) << weston().screen_text();
  ASSERT_TRUE(click(entry->center_x(), entry->center_y()));
  ASSERT_TRUE(key("ctrl+a"));
  ASSERT_TRUE(key("BackSpace"));
  ASSERT_TRUE(weston().input({"type", "--delay", "20", "  vaduruzor://share/q9Z#k=abc  "}));
  ASSERT_TRUE(click_word("Receive"));
  ASSERT_TRUE(wait_log("request 23 0 [vaduruzor://share/q9Z#k=abc] []")) << pairing_log();
  expect_screen("Access received for 2 servers.");
  expect_screen("Go back to select a server.");
  ASSERT_TRUE(click_word("Back"));
  EXPECT_TRUE(wait_log("stop 21")) << pairing_log();
  expect_screen("Office");
}

// Share from a server's menu: request 22 with its id; the link shows, and
// when the pairing program ends the launcher's own text replaces it.
TEST_F(SharingTest, ShareFromTheMenuEndsWithTheLaunchersText) {
  start_launcher(std::string("200\t0\tvaduruzor://share/s1#k=x\tAB12-CD34"), "close");
  // Office's menu, right of its tile, then Share.
  ASSERT_TRUE(click(885, 120));
  ASSERT_TRUE(click_word("Share"));
  ASSERT_TRUE(wait_log(std::string("request 22 0 [") + kOffice + "] []")) << pairing_log();
  expect_screen("The access request stopped. Go back and try again.");
  std::string screen = weston().screen_text();
  EXPECT_EQ(screen.find("Copy Link"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("AB12-CD34"), std::string::npos) << screen;
  expect_screen("Share Server");
}

}  // namespace
