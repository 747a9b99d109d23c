// The selector with the real launcher, which starts the real browser in the
// sandbox and, beside it, a stand-in pairing program (the launcher tests'
// fake sibling, copied under the pairing program's name) whose replies the
// launcher relays: the sharing pages, and the editor's saves and key
// through the launcher's servers.ini and ssh-keygen. Read with tesseract
// and zbarimg, driven with xdotool.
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

class LauncherBrowserTest : public BrowserTest {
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
    symlink("/usr/bin/ssh-keygen", home_.file("path/ssh-keygen").c_str());

    GPtrArray* servers = server_profile_array_new();
    ServerProfile* office = server_profile_new();
    server_profile_set_text(&office->id, kOffice);
    server_profile_set_text(&office->name, "Office");
    server_profile_set_text(&office->host, "office.test");
    server_profile_set_text(&office->username, "ada");
    server_profile_set_text(&office->key_file, "/keys/id");
    server_profile_set_text(&office->host_key_fingerprint, "SHA256:officekey");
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
        if (w.text.rfind(prefix, 0) == 0 && w.y > 40) return click(w.center_x(), w.center_y());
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

  std::string servers_ini() { return home_.file("config/ivrel-vesk/servers.ini"); }
  // The saved profile named name (server_profile_free), or nullptr.
  ServerProfile* saved(const std::string& name) {
    GPtrArray* list = server_store_load(servers_ini().c_str(), nullptr);
    ServerProfile* found = nullptr;
    for (guint i = 0; list != nullptr && i < list->len; i++) {
      ServerProfile* p = (ServerProfile*)g_ptr_array_index(list, i);
      if (name == p->name) found = server_profile_copy(p);
    }
    if (list != nullptr) g_ptr_array_unref(list);
    return found;
  }
  ServerProfile* wait_saved(const std::string& name) {
    for (int i = 0; i < 100; i++) {
      if (ServerProfile* p = saved(name)) return p;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return nullptr;
  }

  TempDir home_{"ivrel-sharing-"};
  Subprocess launcher_;
};

using SharingTest = LauncherBrowserTest;

// The editor's windows need the desktop shell (the kiosk shell stretches a
// dialog over the output) and an output with room beside its panel.
class LauncherEditorTest : public LauncherBrowserTest {
 protected:
  const char* shell() const override { return "desktop-shell.so"; }
  int output_width() const override { return 1280; }
  int output_height() const override { return 1024; }
  bool editor_open() {
    for (const WestonToplevel& t : weston().toplevels())
      if (t.title == "Add Server" || t.title == "Configure Server") return true;
    return false;
  }
  bool wait_editor(bool open) {
    for (int i = 0; i < 100; i++) {
      if (editor_open() == open) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
  // The last word on screen that begins with prefix.
  std::optional<ScreenWord> last_word(const std::string& prefix) {
    for (int tries = 0; tries < 30; tries++) {
      std::optional<ScreenWord> found;
      // Nothing in the desktop shell's panel: its launcher opens a terminal.
      for (const ScreenWord& w : weston().screen_words())
        if (w.text.rfind(prefix, 0) == 0 && w.y > 40) found = w;
      if (found) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    screenshot("missing-" + prefix);
    return std::nullopt;
  }
  bool click_last(const std::string& prefix) {
    std::optional<ScreenWord> w = last_word(prefix);
    return w && click(w->center_x(), w->center_y());
  }
  // Opens the editor of a saved server from its tile's menu, which sits this
  // far right of the tile's name.
  void configure(const std::string& name) {
    // The screen may still show a closed editor, whose name field holds the
    // same word.
    for (int i = 0; i < 50 && weston().screen_text().find("Friendly name") != std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::optional<ScreenWord> w = find_text(name);
    ASSERT_TRUE(w) << weston().screen_text();
    ASSERT_TRUE(click(w->x + 293, w->center_y()));
    ASSERT_TRUE(click_word("Configure"));
    ASSERT_TRUE(wait_editor(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // Types into the focused entry, replacing its text.
  void replace_text(const std::string& text) {
    ASSERT_TRUE(key("ctrl+a"));
    ASSERT_TRUE(key("BackSpace"));
    if (!text.empty()) ASSERT_TRUE(weston().input({"type", "--delay", "20", text}));
  }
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

// A new server with a new key, through the launcher: one key pair made by
// ssh-keygen however often the set-up page opens, and servers.ini holding
// the trimmed port and that key. Renaming keeps the host key's
// fingerprint; a new port drops it.
TEST_F(LauncherEditorTest, SavesAndMakesOneKeyThroughTheLauncher) {
  start_launcher("");
  ASSERT_TRUE(click_last("Add"));
  ASSERT_TRUE(wait_editor(true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The focus starts in the name; Tab goes host, username, port.
  replace_text("Lab");
  ASSERT_TRUE(key("Tab"));
  replace_text("lab.test");
  ASSERT_TRUE(key("Tab"));
  replace_text("ada");
  ASSERT_TRUE(key("Tab"));
  replace_text(" 2200 ");
  ASSERT_TRUE(click_word("Private"));
  ASSERT_TRUE(click_last("Set"));  // "Set Up a New Key" in the drop-down
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(click_word("lab.test"));
  ASSERT_TRUE(key("Return"));  // Save from the form opens the set-up page
  expect_screen("What is Lab running?");
  ASSERT_TRUE(click_word("Back"));
  ASSERT_TRUE(click_last("Set"));  // the button "Set Up a New Key…"
  expect_screen("What is Lab running?");
  std::optional<ScreenWord> question = find_text("What");
  ASSERT_TRUE(question);
  ASSERT_TRUE(click(question->x + 96, question->y + 66));  // the Linux card
  expect_screen("2. Authorize this device");
  for (int i = 0; i < 15; i++)
    ASSERT_TRUE(weston().input(
        {"mousemove", std::to_string(question->x + 200), std::to_string(question->y + 300), "click", "5"}));
  ASSERT_TRUE(click_word("Authorized"));

  ServerProfile* lab = wait_saved("Lab");
  ASSERT_TRUE(lab) << read_file(servers_ini());
  EXPECT_STREQ(lab->host, "lab.test");
  EXPECT_STREQ(lab->username, "ada");
  EXPECT_EQ(lab->port, 2200);
  EXPECT_EQ(lab->authentication, SERVER_AUTH_KEY);
  std::vector<std::string> keys = glob_paths(home_.file("config/ivrel-vesk/keys/identity-*"));
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(std::string(lab->key_file), keys[0] + "/id_ed25519");
  EXPECT_EQ(access(lab->key_file, F_OK), 0);
  EXPECT_NE(read_file(keys[0] + "/id_ed25519.pub").find("ssh-ed25519 "), std::string::npos);
  server_profile_free(lab);
  ASSERT_TRUE(wait_editor(false));
  expect_screen("Lab");

  configure("Office");
  replace_text("Office North");
  ASSERT_TRUE(key("Return"));
  ServerProfile* office = wait_saved("Office North");
  ASSERT_TRUE(office) << read_file(servers_ini());
  EXPECT_STREQ(office->host_key_fingerprint, "SHA256:officekey");
  server_profile_free(office);
  ASSERT_TRUE(wait_editor(false));

  configure("Office");
  for (int i = 0; i < 3; i++) ASSERT_TRUE(key("Tab"));
  replace_text("2222");
  ASSERT_TRUE(key("Return"));
  for (int i = 0; i < 100; i++) {
    office = saved("Office North");
    if (office != nullptr && office->port == 2222) break;
    server_profile_free(office);
    office = nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(office) << read_file(servers_ini());
  EXPECT_STREQ(office->host_key_fingerprint, "");
  server_profile_free(office);
}

}  // namespace
