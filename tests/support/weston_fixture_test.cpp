#include "tests/support/weston_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

using namespace ivrel::test;

// The trivial GTK 4 window shows up in a screenshot of the headless
// compositor: a valid PNG of the output's size whose centre has the window's
// colour. GTK runs as the test user when the tests run as root.
TEST(WestonFixture, ScreenshotShowsGtkWindow) {
  std::string window = build_dir() + "/tests/rig-gtk-window";
  if (access(window.c_str(), X_OK) != 0) GTEST_SKIP() << "rig-gtk-window not built (no GTK 4)";
  std::optional<TestUser> user = running_as_root() ? test_user() : std::nullopt;
  if (running_as_root() && !user) GTEST_SKIP() << "test user missing";
  WestonFixture weston({.width = 640, .height = 480, .user = user});
  TempDir d;
  chmod(d.path().c_str(), 0777);

  Subprocess::Options o = weston.client({window, "--color=#ff00ff", "--fullscreen", "--ready=" + d.file("ready")});
  o.stderr_path = d.file("window.err");
  Subprocess app(o);
  for (int i = 0; i < 1500 && access(d.file("ready").c_str(), F_OK) != 0 && app.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(access(d.file("ready").c_str(), F_OK), 0) << read_file(d.file("window.err")) << weston.log();

  // The first frame may reach the output a moment after GTK painted it.
  PngImage png;
  std::string error;
  for (int attempt = 0; attempt < 50; ++attempt) {
    ASSERT_TRUE(weston.screenshot(d.file("shot.png"), &error)) << error;
    png = read_png(d.file("shot.png"));
    if (png.valid && png.pixel(320, 240) == 0xff00ffu && png.pixel(2, 2) == 0xff00ffu) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(png.valid) << png.error;
  EXPECT_EQ(png.width, 640);
  EXPECT_EQ(png.height, 480);
  EXPECT_GT(read_file(d.file("shot.png")).size(), 1000u);
  EXPECT_EQ(png.pixel(320, 240), 0xff00ffu);
  EXPECT_EQ(png.pixel(2, 2), 0xff00ffu);  // full screen: over the panel too
  EXPECT_EQ(png.pixel(637, 477), 0xff00ffu);

  EXPECT_TRUE(app.running()) << read_file(d.file("window.err"));
  app.stop();
  pid_t pid = weston.pid();
  EXPECT_TRUE(weston.stop().empty());
  EXPECT_TRUE(pid_gone(pid));
}

// On Xvfb with the kiosk shell: the window fills the output, xdotool's keys
// and clicks reach the Wayland client, and the protocol log shows its title.
TEST(WestonFixture, X11KioskDeliversInputToWaylandClient) {
  std::string window = build_dir() + "/tests/rig-gtk-window";
  if (access(window.c_str(), X_OK) != 0) GTEST_SKIP() << "rig-gtk-window not built (no GTK 4)";
  std::optional<TestUser> user = running_as_root() ? test_user() : std::nullopt;
  if (running_as_root() && !user) GTEST_SKIP() << "test user missing";
  WestonFixture weston({.width = 800,
                        .height = 600,
                        .backend = WestonBackend::kX11,
                        .shell = "kiosk-shell.so",
                        .protocol_log = true,
                        .user = user});
  TempDir d;
  chmod(d.path().c_str(), 0777);
  Subprocess::Options o = weston.client({window, "--color=#ffffff", "--title=Rig Window Title",
                                         "--ready=" + d.file("ready"), "--keys=" + d.file("keys")});
  o.stderr_path = d.file("window.err");
  Subprocess app(o);
  for (int i = 0; i < 1500 && access(d.file("ready").c_str(), F_OK) != 0 && app.running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(access(d.file("ready").c_str(), F_OK), 0) << read_file(d.file("window.err")) << weston.log();

  std::vector<WestonToplevel> tops = weston.toplevels();
  ASSERT_EQ(tops.size(), 1u);
  EXPECT_EQ(tops[0].title, "Rig Window Title");
  EXPECT_EQ(tops[0].parent, "");

  ASSERT_TRUE(weston.input({"key", "ctrl+t", "alt+Left", "F5"}));
  ASSERT_TRUE(weston.click(400, 300));
  std::string keys;
  for (int i = 0; i < 100 && count_of(keys = read_file(d.file("keys")), "\n") < 4; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(keys, "Control+t\nAlt+Left\nF5\nclick 400 300\n");

  ASSERT_TRUE(weston.screenshot(d.file("shot.png")));
  PngImage png = read_png(d.file("shot.png"));
  ASSERT_TRUE(png.valid) << png.error;
  EXPECT_EQ(png.width, 800);
  EXPECT_EQ(png.height, 600);
  EXPECT_EQ(png.pixel(700, 500), 0xffffffu);

  app.stop();
  EXPECT_TRUE(weston.stop().empty());
}

TEST(WestonFixture, ReadPngRejectsWhatItCannotDecode) {
  TempDir d;
  write_file(d.file("x.png"), "GIF89a not a png");
  PngImage img = read_png(d.file("x.png"));
  EXPECT_FALSE(img.valid);
  EXPECT_EQ(img.pixel(0, 0), 0u);
  EXPECT_FALSE(read_png(d.file("missing.png")).valid);
}
