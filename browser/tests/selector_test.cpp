// The server selector and editor with the real browser in the sandbox,
// driven with xdotool and read with tesseract; the test plays the launcher
// on fd 3: the tiles and their order, the connecting state, removing, and
// the editor's save, checks, key file and one generated key.
#include <gtest/gtest.h>

#include <thread>

#include "browser/tests/browser_fixture.h"
#include "foundation/ipc.h"
#include "foundation/server_profile.h"
#include "launcher/server_list_text.h"

using namespace ivrel::test;

namespace {

const char kPublicKey[] =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExyFGbX0+4nWH8/iAKUz1WBT8QqJZFZWsn7N0WKXNr2 ivrel-vesk-linux";

struct Server {
  std::string name, host, user;
};

class SelectorTest : public BrowserTest {
 protected:
  // Starts the browser as the launcher does, with This PC and these servers;
  // returns their ids.
  std::vector<std::string> start_selector(const std::vector<Server>& servers) {
    start();
    std::vector<std::string> ids;
    std::string list = list_text(servers, &ids);
    EXPECT_TRUE(run().send(IPC_SERVER_LIST, 0, list));
    EXPECT_TRUE(wait_title("Select Server — Ivrel Vesk")) << window_title() << run().output();
    // Drawn: the first tile reads.
    std::string seen;
    EXPECT_TRUE(wait_screen_text("This PC", &seen)) << seen;
    return ids;
  }
  std::string list_text(const std::vector<Server>& servers, std::vector<std::string>* ids = nullptr,
                        std::vector<std::string> keep_ids = {}) {
    GPtrArray* all = server_profile_array_new();
    g_ptr_array_add(all, server_profile_new_this_pc());
    for (size_t i = 0; i < servers.size(); i++) {
      ServerProfile* p = server_profile_new();
      if (i < keep_ids.size()) server_profile_set_text(&p->id, keep_ids[i].c_str());
      server_profile_set_text(&p->name, servers[i].name.c_str());
      server_profile_set_text(&p->host, servers[i].host.c_str());
      server_profile_set_text(&p->username, servers[i].user.c_str());
      server_profile_set_text(&p->key_file, "/keys/id");
      if (ids) ids->push_back(p->id);
      g_ptr_array_add(all, p);
    }
    char* text = server_list_print(all);
    std::string out = text;
    g_free(text);
    g_ptr_array_unref(all);
    return out;
  }
  // The one profile of a save or remove request.
  ServerProfile* one_profile(const BrowserMessage& m) {
    GPtrArray* list = server_list_parse(m.text1.c_str(), nullptr);
    EXPECT_NE(list, nullptr) << m.text1;
    if (list == nullptr) return nullptr;
    EXPECT_EQ(list->len, 1u) << m.text1;
    ServerProfile* p = list->len == 1 ? server_profile_copy((ServerProfile*)g_ptr_array_index(list, 0)) : nullptr;
    g_ptr_array_unref(list);
    return p;
  }
  // The first word on screen that begins with text (tesseract reads "…" in
  // many ways).
  std::optional<ScreenWord> find_prefix(const std::string& text, bool last = false) {
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);;) {
      std::optional<ScreenWord> found;
      // Nothing in the desktop shell's panel: a click on its launcher opens
      // a terminal over the selector.
      for (const ScreenWord& w : weston().screen_words())
        if (w.text.rfind(text, 0) == 0 && w.y > 40 && (!found || last)) found = w;
      if (found) return found;
      if (std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  bool click_prefix(const std::string& text, bool last = false) {
    std::optional<ScreenWord> w = find_prefix(text, last);
    if (!w) screenshot("missing-" + text);  // for a person to look at
    return w && click(w->center_x(), w->center_y());
  }
  // Where the kiosk shell's full-screen selector puts tile i (two per line).
  static ScreenRegion tile(int i) { return {i % 2 ? 511 : 63, 63 + (i / 2) * 136, 426, 114}; }
  static int tile_center_x(int i) { return tile(i).x + 150; }
  static int tile_center_y(int i) { return tile(i).y + tile(i).height / 2; }
  static int menu_x(int i) { return tile(i).x + 374; }
  // The text of tile i, read until it holds text. tesseract reads a tile
  // only with some of the page around it, and its grey subtitle poorly.
  bool tile_reads(int i, const std::string& text, std::string* seen = nullptr) {
    std::string last;
    ScreenRegion r = tile(i);
    for (int tries = 0; tries < 20; tries++) {
      last = weston().screen_text(ScreenRegion{r.x - 20, r.y - 20, r.width + 40, r.height + 40});
      if (last.find(text) != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (seen) *seen = last;
    return last.find(text) != std::string::npos;
  }
  // The darkest red value inside a tile: its letters and icon.
  int darkest(int i, const std::string& shot) {
    PngImage png = screenshot(shot);
    ScreenRegion r = tile(i);
    int dark = 255;
    for (int y = r.y; y < r.y + r.height; y++)
      for (int x = r.x; x < r.x + r.width; x++) dark = std::min(dark, int(png.pixel(x, y) >> 16));
    return dark;
  }
  void expect_screen(const std::string& text) {
    std::string seen;
    EXPECT_TRUE(wait_screen_text(text, &seen)) << "screen: " << seen;
  }
  // The browser's next request; fails when another type comes first.
  std::optional<BrowserMessage> expect_request(unsigned type) {
    std::optional<BrowserMessage> m = run().receive();
    if (!m) screenshot("no-request-" + std::to_string(type));
    EXPECT_TRUE(m) << "no request " << type << "\n" << run().output();
    if (m) EXPECT_EQ(m->type, type) << m->text1;
    return m;
  }
  // The list refresh that follows a save or removal.
  void answer_list(const std::string& list) {
    ASSERT_TRUE(expect_request(IPC_LIST_SERVERS));
    ASSERT_TRUE(run().send(IPC_SERVER_LIST, 0, list));
  }
  bool wait_editor(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    for (auto end = std::chrono::steady_clock::now() + timeout;;) {
      for (const WestonToplevel& t : weston().toplevels())
        if (!t.parent.empty() && t.title == title) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool editor_open() {
    for (const WestonToplevel& t : weston().toplevels())
      if (t.title == "Add Server" || t.title == "Configure Server") return true;
    return false;
  }
  // Opens the editor with a click on the word; the focus starts in the name.
  void open_editor(const std::string& word, const std::string& title) {
    for (int i = 0; i < 50 && editor_open(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_FALSE(editor_open());
    // A click that only gives the selector the focus back opens nothing.
    bool opened = false;
    for (int tries = 0; tries < 3 && !opened; tries++) {
      ASSERT_TRUE(click_prefix(word, true));
      opened = wait_editor(title, std::chrono::seconds(5));
    }
    ASSERT_TRUE(opened) << weston().screen_text();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    field_ = 0;
  }
  // Replaces the text of a form field (0 name, 1 host, 2 username, 3 port,
  // 4 authentication, 5 key file), moving there with Tab.
  void fill(int field, const std::string& text) {
    for (; field_ < field; field_++) ASSERT_TRUE(key("Tab"));
    for (; field_ > field; field_--) ASSERT_TRUE(key("shift+Tab"));
    ASSERT_TRUE(key("ctrl+a"));
    ASSERT_TRUE(key("BackSpace"));
    if (!text.empty()) ASSERT_TRUE(weston().input({"type", "--delay", "20", text}));
  }
  // Return in an entry presses the editor's default button, Save.
  void press_save() { ASSERT_TRUE(key("Return")); }
  int field_ = 0;
};

// The editor's windows under the desktop shell, on an output with room for
// the selector beside its panel: the kiosk shell places a dialog by its
// first size and then stretches it over the output's width.
class EditorTest : public SelectorTest {
 protected:
  const char* shell() const override { return "desktop-shell.so"; }
  int output_width() const override { return 1280; }
  int output_height() const override { return 1024; }
  // Opens the menu of the tile named name.
  void open_menu(const std::string& name) {
    // The screen may still show a closed editor, whose name field holds the
    // same word.
    for (int i = 0; i < 50 && weston().screen_text().find("Friendly name") != std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::optional<ScreenWord> w = find_text(name);
    ASSERT_TRUE(w) << weston().screen_text();
    // The menu button sits this far right of the tile's name.
    ASSERT_TRUE(click(w->x + 293, w->center_y()));
  }
};

// Tiles follow the list: This PC first (without a menu), then two per line.
// While one server connects the others fade and take no clicks; the
// launcher's refusal brings everything back.
TEST_F(SelectorTest, TilesInOrderAndTheConnectingState) {
  std::vector<std::string> ids = start_selector({{"Alpha", "alpha.example", "ann"}, {"Beta", "beta.example", "bob"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screenshot("selector-tiles");
  std::string seen;
  EXPECT_TRUE(tile_reads(0, "This PC", &seen)) << seen;
  EXPECT_TRUE(tile_reads(0, "Treat this machine like a", &seen)) << seen;
  EXPECT_TRUE(tile_reads(1, "Alpha", &seen)) << seen;
  EXPECT_TRUE(tile_reads(2, "Beta", &seen)) << seen;
  expect_screen("Add Server");
  expect_screen("Fetch from another device");

  // Where Alpha's menu sits, This PC's tile has none: the click opens This
  // PC. Alpha's menu holds the three actions.
  ASSERT_TRUE(click(menu_x(0), tile_center_y(0)));
  std::optional<BrowserMessage> open = expect_request(IPC_OPEN_SERVER);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text1, SERVER_PROFILE_THIS_PC_ID);
  ASSERT_TRUE(run().send(IPC_ERROR, 0, "This PC is not installed."));
  expect_screen("Could not connect");
  expect_screen("This PC is not installed.");
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(click(menu_x(1), tile_center_y(1)));
  expect_screen("Configure");
  expect_screen("Share");
  expect_screen("Remove");
  ASSERT_TRUE(key("Escape"));

  ASSERT_TRUE(click(700, 500));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  int normal = darkest(0, "selector-normal");
  ASSERT_TRUE(click(tile_center_x(1), tile_center_y(1)));
  open = expect_request(IPC_OPEN_SERVER);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text1, ids[0]);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(normal, 110);
  EXPECT_GT(darkest(0, "selector-connecting"), normal + 50) << "This PC's tile did not fade while Alpha connects";
  EXPECT_GT(darkest(2, "selector-connecting-beta"), normal + 50);
  EXPECT_LT(darkest(1, "selector-connecting-alpha"), normal + 20);
  ASSERT_TRUE(click(tile_center_x(2), tile_center_y(2)));
  ASSERT_TRUE(click_prefix("Add"));
  run().drain(std::chrono::milliseconds(700));
  EXPECT_EQ(run().received().size(), 2u);
  EXPECT_FALSE(editor_open());

  ASSERT_TRUE(run().send(IPC_ERROR, 0, "This server is no longer saved."));
  expect_screen("Could not connect");
  ASSERT_TRUE(key("Escape"));
  // A click on no tile gives the window the focus back: a window without
  // it draws its text lighter.
  ASSERT_TRUE(click(700, 500));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LT(darkest(0, "selector-restored"), normal + 20);
  ASSERT_TRUE(click(tile_center_x(2), tile_center_y(2)));
  open = expect_request(IPC_OPEN_SERVER);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text1, ids[1]);
}

// Remove sends the one profile, then the list is read again; the launcher's
// refusal is shown.
TEST_F(SelectorTest, RemoveAsksTheLauncherAndRefreshes) {
  std::vector<std::string> ids = start_selector({{"Alpha", "alpha.example", "ann"}, {"Beta", "beta.example", "bob"}});
  ASSERT_TRUE(click(menu_x(1), tile_center_y(1)));
  ASSERT_TRUE(click_prefix("Remove")) << weston().screen_text();
  std::optional<BrowserMessage> remove = expect_request(IPC_REMOVE_SERVER);
  ASSERT_TRUE(remove);
  ServerProfile* p = one_profile(*remove);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, ids[0]);
  server_profile_free(p);
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 1));
  answer_list(list_text({{"Beta", "beta.example", "bob"}}, nullptr, {ids[1]}));
  std::string seen;
  EXPECT_TRUE(tile_reads(1, "Beta", &seen)) << seen;

  // Beta now sits where Alpha was.
  ASSERT_TRUE(click(menu_x(1), tile_center_y(1)));
  ASSERT_TRUE(click_prefix("Remove"));
  remove = expect_request(IPC_REMOVE_SERVER);
  ASSERT_TRUE(remove);
  p = one_profile(*remove);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, ids[1]);
  server_profile_free(p);
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 0, "Could not lock the server list."));
  expect_screen("Could not remove server");
  expect_screen("Could not lock the server list.");
}

// The editor saves what the user typed, trimmed, through message 11 with a
// one-entry list, and the list is read again; local checks and the
// launcher's refusal show in the error label and send nothing more.
TEST_F(EditorTest, EditorSavesTrimmedInputAndShowsErrors) {
  std::vector<std::string> ids = start_selector({{"Alpha", "alpha.example", "ann"}});
  open_editor("Add", "Add Server");
  fill(0, " Lab box ");
  fill(1, " [fe80::1] ");
  fill(2, "ada");
  fill(3, "22x");
  press_save();
  expect_screen("SSH port must be between 1 and 65535.");
  run().drain(std::chrono::milliseconds(300));
  EXPECT_TRUE(run().received().empty());

  fill(3, " 2222 ");
  fill(5, " /home/ada/.ssh/id_ed25519 ");
  press_save();
  std::optional<BrowserMessage> save = expect_request(IPC_SAVE_SERVER);
  ASSERT_TRUE(save);
  ServerProfile* p = one_profile(*save);
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->name, "Lab box");
  EXPECT_STREQ(p->host, "fe80::1");
  EXPECT_STREQ(p->username, "ada");
  EXPECT_EQ(p->port, 2222);
  EXPECT_STREQ(p->key_file, "/home/ada/.ssh/id_ed25519");
  EXPECT_EQ(p->authentication, SERVER_AUTH_KEY);
  EXPECT_TRUE(g_uuid_string_is_valid(p->id));
  std::string new_id = p->id;
  server_profile_free(p);
  // The launcher refuses: the editor stays with its text.
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 0, "Could not save the server list."));
  expect_screen("Could not save the server list.");
  EXPECT_TRUE(editor_open());

  press_save();
  save = expect_request(IPC_SAVE_SERVER);
  ASSERT_TRUE(save);
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 1));
  answer_list(list_text({{"Alpha", "alpha.example", "ann"}, {"Lab box", "fe80::1", "ada"}}, nullptr, {ids[0], new_id}));
  for (int i = 0; i < 50 && editor_open(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(editor_open());
  expect_screen("Lab box");

  // Configure opens the saved values; the host is required.
  open_menu("Alpha");
  open_editor("Configure", "Configure Server");
  fill(1, "");
  press_save();
  expect_screen("Enter a hostname or IP address");
  run().drain(std::chrono::milliseconds(300));
  EXPECT_EQ(run().received().back().type, (unsigned)IPC_LIST_SERVERS);
}

// "Set Up a New Key": saving from the form opens the set-up page, whose key
// is made once per editor however often the page is opened; the saved
// profile uses that key.
TEST_F(EditorTest, OneGeneratedKeyPerEditor) {
  start_selector({});
  open_editor("Add", "Add Server");
  fill(1, "lab.example");
  fill(2, "");
  // The drop-down's third item.
  ASSERT_TRUE(click_prefix("Private"));
  ASSERT_TRUE(click_prefix("Set", true));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The focus back in the host.
  ASSERT_TRUE(click_prefix("lab.example"));
  field_ = 1;
  // Host without username: the set-up page refuses to start.
  press_save();
  expect_screen("Enter the server hostname and username first.");
  fill(2, "ada");

  // A pairing reply read during the exchange is passed over.
  ASSERT_TRUE(run().send(IPC_PAIRING_FAILED, 0, "a stray pairing reply"));
  press_save();
  ASSERT_TRUE(expect_request(IPC_GENERATE_KEY));
  ASSERT_TRUE(run().send(IPC_KEY_GENERATED, 0, "ssh-keygen is missing."));
  expect_screen("ssh-keygen is missing.");
  press_save();
  ASSERT_TRUE(expect_request(IPC_GENERATE_KEY));
  ASSERT_TRUE(run().send(IPC_KEY_GENERATED, 1, "/cfg/keys/identity-abc/id_ed25519", kPublicKey));
  expect_screen("What is lab.example running?");
  ASSERT_TRUE(click_prefix("Back"));
  ASSERT_TRUE(click_prefix("Set", true));  // the button "Set Up a New Key…"
  expect_screen("What is lab.example running?");
  // tesseract misses the cards' names: they sit below the question.
  std::optional<ScreenWord> question = find_text("What");
  ASSERT_TRUE(question);
  ASSERT_TRUE(click(question->x + 96, question->y + 66));  // Linux
  expect_screen("2. Authorize this device");
  expect_screen("Ubuntu / Debian example");
  ASSERT_TRUE(click(question->x + 96 + 205, question->y + 66));  // Windows
  expect_screen("3. Authorize this device");
  expect_screen("If this account is an administrator");
  expect_screen("Show command");
  screenshot("key-guide-windows");
  // The completion button sits below the guide.
  for (int i = 0; i < 15; i++)
    ASSERT_TRUE(weston().input(
        {"mousemove", std::to_string(question->x + 200), std::to_string(question->y + 300), "click", "5"}));
  ASSERT_TRUE(click_prefix("Authorized"));
  std::optional<BrowserMessage> save = expect_request(IPC_SAVE_SERVER);
  ASSERT_TRUE(save);
  ServerProfile* p = one_profile(*save);
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->key_file, "/cfg/keys/identity-abc/id_ed25519");
  EXPECT_EQ(p->authentication, SERVER_AUTH_KEY);
  server_profile_free(p);
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 1));
  answer_list(list_text({}));
  run().drain(std::chrono::milliseconds(500));
  size_t keys = 0;
  for (const BrowserMessage& m : run().received()) keys += m.type == IPC_GENERATE_KEY;
  EXPECT_EQ(keys, 2u);  // the failed try and the one key
}

// The key file comes from the launcher's dialog, and so does its error.
TEST_F(EditorTest, KeyFileComesFromTheLaunchersDialog) {
  std::vector<std::string> ids = start_selector({{"Alpha", "alpha.example", "ann"}});
  open_editor("Add", "Add Server");
  fill(1, "lab.example");
  fill(2, "ada");
  ASSERT_TRUE(click_prefix("Choose"));
  ASSERT_TRUE(expect_request(IPC_CHOOSE_KEY_FILE));
  ASSERT_TRUE(run().send(IPC_KEY_FILE, 0, "/home/ada/keys/lab", ""));
  expect_screen("ada/keys/lab");
  ASSERT_TRUE(click_prefix("Save", true));
  std::optional<BrowserMessage> save = expect_request(IPC_SAVE_SERVER);
  ASSERT_TRUE(save);
  ServerProfile* p = one_profile(*save);
  ASSERT_TRUE(p);
  EXPECT_STREQ(p->key_file, "/home/ada/keys/lab");
  server_profile_free(p);
  ASSERT_TRUE(run().send(IPC_SAVE_RESULT, 1));
  answer_list(list_text({{"Alpha", "alpha.example", "ann"}}, nullptr, ids));

  // The dialog's own error: an alert over an editor usable again.
  open_editor("Add", "Add Server");
  ASSERT_TRUE(click_prefix("Choose"));
  ASSERT_TRUE(expect_request(IPC_CHOOSE_KEY_FILE));
  ASSERT_TRUE(run().send(IPC_KEY_FILE, 0, "", "The folder cannot be read."));
  expect_screen("Could not choose key");
  expect_screen("The folder cannot be read.");
  ASSERT_TRUE(key("Escape"));
  ASSERT_TRUE(click_prefix("Cancel"));
  for (int i = 0; i < 50 && editor_open(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(editor_open());
}

}  // namespace
