// The launcher's own windows on Xvfb, driven with xdotool: the key-file
// dialog the selector asks for, and the alert when the run cannot start.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "foundation/ipc.h"
#include "launcher/tests/launcher_rig.h"

namespace fs = std::filesystem;
using namespace ivrel::test;

namespace {

const char* const kServer = kRigServer;
const std::vector<std::string> kChooser = {"--name", "^Choose SSH private key$"};

void expect_key_file(LauncherRun& run, const std::string& path) {
  std::optional<Message> m = run.receive();
  ASSERT_TRUE(m) << run.errors();
  EXPECT_EQ(m->type, IPC_KEY_FILE);
  EXPECT_EQ(m->number, 0u);
  EXPECT_EQ(m->text1, path);
  EXPECT_EQ(m->text2, "");
}

bool wait_gone(const XvfbFixture& x, const std::vector<std::string>& search) {
  for (int i = 0; i < 100; i++) {
    if (!x.window_visible(search)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(LauncherDialogs, KeyFileDialogAnswersWithTheChosenPathOrNothing) {
  LauncherRun run({.x11 = true});
  run.save_servers({{.id = kServer}});
  std::string key = run.config_dir() + "/my keys/id_ed25519";
  run.put_file(key, "not really a key");
  ASSERT_TRUE(run.start_selector());
  const XvfbFixture& x = *run.x11();

  // Chosen: the path of the file.
  ASSERT_TRUE(run.send(IPC_CHOOSE_KEY_FILE));
  unsigned long chooser = x.wait_window(kChooser);
  ASSERT_NE(chooser, 0u) << run.errors();
  std::string w = std::to_string(chooser);
  x.xdotool({"windowfocus", "--sync", w});
  x.xdotool({"key", "--clearmodifiers", "ctrl+l"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.xdotool({"type", "--delay", "20", key});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  x.xdotool({"key", "Return"});
  expect_key_file(run, key);
  EXPECT_TRUE(wait_gone(x, kChooser));

  // Dismissed: both texts empty.
  ASSERT_TRUE(run.send(IPC_CHOOSE_KEY_FILE));
  chooser = x.wait_window(kChooser);
  ASSERT_NE(chooser, 0u);
  ASSERT_TRUE(x.close_window(chooser));
  expect_key_file(run, "");
  EXPECT_TRUE(wait_gone(x, kChooser));

  // Answered after the hand-off: the socket is no longer the launcher's, so
  // nothing follows the session program's first message.
  ASSERT_TRUE(run.send(IPC_CHOOSE_KEY_FILE));
  chooser = x.wait_window(kChooser);
  ASSERT_NE(chooser, 0u);
  std::optional<Message> hello = run.request(IPC_OPEN_SERVER, kServer);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->type, IPC_SESSION_INFO);
  ASSERT_TRUE(x.close_window(chooser));
  EXPECT_TRUE(wait_gone(x, kChooser));
  EXPECT_FALSE(run.receive(std::chrono::seconds(1)));

  run.end_browser();
  EXPECT_EQ(run.wait_exit(), 0) << run.errors();
}

TEST(LauncherDialogs, StartFailureIsShownAndLeavesNoWindowDirectory) {
  // No Wayland desktop for the sandbox, but a display for the alert.
  LauncherRun run({.x11 = true, .wayland = false});
  run.start_only();
  const XvfbFixture& x = *run.x11();
  unsigned long alert = x.wait_window({"--pid", std::to_string(run.pid())});
  ASSERT_NE(alert, 0u) << run.errors();
  // The alert holds the run until it is dismissed.
  EXPECT_FALSE(run.wait_exit(std::chrono::milliseconds(500)));
  ASSERT_TRUE(x.close_window(alert));
  EXPECT_EQ(run.wait_exit(), 1);
  // GTK may add a note about the alert having no parent window.
  EXPECT_EQ(run.errors().rfind("Could not start Ivrel Vesk: A Wayland desktop and bubblewrap are required for "
                               "isolated browser windows. The app will not open an unsandboxed session.\n",
                               0),
            0u)
      << run.errors();
  EXPECT_TRUE(run.window_dirs().empty());
}

TEST(LauncherDialogs, WithoutAnyDisplayTheLauncherSaysSo) {
  LauncherRun run({.wayland = false});
  run.start_only();
  EXPECT_EQ(run.wait_exit(), 1);
  EXPECT_EQ(run.errors(), "Could not connect to the desktop display.\n");
  EXPECT_TRUE(run.window_dirs().empty());
}

}  // namespace
