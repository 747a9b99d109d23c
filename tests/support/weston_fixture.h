// A weston compositor for GTK / WebKit windows, screenshots and input.
//
//   #include "tests/support/weston_fixture.h"
//   using namespace ivrel::test;
//
//   WestonFixture weston({.width = 800, .height = 600, .user = test_user()});
//   Subprocess app(weston.client({bin_dir() + "/my-window", "--flag"}));
//   ... wait until the window has drawn ...
//   ASSERT_TRUE(weston.screenshot(dir + "/shot.png"));
//   PngImage png = read_png(dir + "/shot.png");
//   EXPECT_EQ(png.pixel(400, 300), 0xff00ffu);              // 0xRRGGBB
//   app.stop();
//   EXPECT_TRUE(weston.stop().empty());
//
// Runs `weston --backend=headless-backend.so --use-pixman --debug --no-config
// --socket=NAME --width=W --height=H --shell=SHELL` with its own
// XDG_RUNTIME_DIR (mode 0700) and desktop-shell.so (with its panel and
// background; windows are placed by the shell, so a test that checks pixels
// makes its window full-screen). kiosk-shell.so here shows a black output in
// screenshots with the pixman renderer.
//
// With backend kX11 it runs on its own Xvfb instead (`Xvfb -displayfd`, a
// screen of the output's size) with `--backend=x11-backend.so`, normally
// with kiosk-shell.so, which shows every top-level window full-screen: then
// xdotool (input()) types keys and clicks into the focused Wayland client,
// at output coordinates. Debian's weston has no input-injection module;
// this is the way keys reach a Wayland GTK 4 client here.
//
//   WestonFixture weston({.backend = WestonBackend::kX11, .shell = "kiosk-shell.so",
//                         .protocol_log = true, .user = test_user()});
//   weston.input({"key", "ctrl+t"});
//   weston.click(500, 300);
//   for (const WestonToplevel& t : weston.toplevels()) ... t.title, t.parent ...
//
// protocol_log records the clients' Wayland requests (--logger-scopes=proto):
// toplevels() replays it into the top-level windows open now, with their
// titles and parents (dialogs have one).
//
// GTK and WebKit should not run as root: when running as root, pass a test
// user; weston, its runtime directory and every client() then belong to that
// user (clients of another user could not reach the socket). --debug lets
// weston-screenshooter capture the output; screenshot() runs it as the
// compositor's user and moves the PNG it writes to the requested path.
// screen_text() reads the output's text with tesseract.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace ivrel::test {

enum class WestonBackend { kHeadless, kX11 };

// A part of the output: tesseract's page analysis reads a grid of light
// tiles badly as a whole and well one part at a time.
struct ScreenRegion {
  int x = 0, y = 0, width = 0, height = 0;
};

struct ScreenWord {
  std::string text;
  int x = 0, y = 0, width = 0, height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// One top-level window as the protocol log shows it.
struct WestonToplevel {
  std::string client;  // the client's address in the log
  std::string id;      // "xdg_toplevel@N"
  std::string title;
  std::string parent;  // the parent toplevel's id, or empty
};

struct WestonOptions {
  int width = 1024;
  int height = 768;
  WestonBackend backend = WestonBackend::kHeadless;
  std::string shell = "desktop-shell.so";
  bool protocol_log = false;
  std::optional<TestUser> user;         // run as this user (needs root)
  std::vector<std::string> extra_args;  // more weston options
};

class WestonFixture {
 public:
  explicit WestonFixture(WestonOptions options = {});
  ~WestonFixture();
  WestonFixture(const WestonFixture&) = delete;
  WestonFixture& operator=(const WestonFixture&) = delete;

  const std::string& display() const { return display_; }          // WAYLAND_DISPLAY
  const std::string& runtime_dir() const { return runtime_dir_; }  // XDG_RUNTIME_DIR
  pid_t pid() const { return weston_.pid(); }
  std::string log() const;

  // Environment for a Wayland client of this compositor: WAYLAND_DISPLAY,
  // XDG_RUNTIME_DIR, GDK_BACKEND=wayland, GSK_RENDERER=cairo (no GPU here),
  // GTK_A11Y=none, NO_AT_BRIDGE=1, and HOME/USER of the user when set.
  std::map<std::string, std::string> env() const;
  // Subprocess options for a client: argv, env(), DISPLAY unset, and the
  // compositor's user.
  Subprocess::Options client(const std::vector<std::string>& argv) const;

  // Captures the whole output into png_path. Returns false (with the reason
  // in *error) when weston-screenshooter fails or writes nothing.
  bool screenshot(const std::string& png_path, std::string* error = nullptr);
  // A screenshot's text as tesseract reads it (empty when it cannot), with
  // runs of white space folded into one space. With kX11 the pointer is
  // first moved to the output's bottom right pixel, so that the cursor hides
  // no letter.
  std::string screen_text(std::optional<ScreenRegion> region = std::nullopt);
  // The words tesseract finds, with their boxes in output coordinates: how a
  // test finds a button by its label.
  std::vector<ScreenWord> screen_words(std::optional<ScreenRegion> region = std::nullopt);

  // kX11 only: runs xdotool with these arguments on the Xvfb display; true
  // when it succeeded.
  bool input(const std::vector<std::string>& args);
  // A left click at output coordinates, with the pointer first brought
  // level with X's and a motion of its own, so the client under it sees
  // where it is (a window that closed over it leaves it unmoved).
  bool click(int x, int y);
  const std::string& x_display() const { return x_display_; }

  // protocol_log only: the top-level windows open now, oldest first.
  std::vector<WestonToplevel> toplevels() const;

  // Stops weston by PID; returns PIDs still alive.
  std::vector<pid_t> stop();

 private:
  void pointer_out_of_sight();
  WestonOptions options_;
  TempDir dir_{"ivrel-weston-"};
  std::string runtime_dir_;
  std::string display_;
  std::string x_display_;
  Subprocess xvfb_;
  Subprocess weston_;
  int shots_ = 0;
  bool stopped_ = false;
};

// An 8-bit RGB or RGBA, non-interlaced PNG file decoded for checks.
struct PngImage {
  bool valid = false;
  std::string error;
  int width = 0;
  int height = 0;
  int channels = 0;             // 3 or 4
  std::vector<uint8_t> pixels;  // rows of width * channels bytes
  // 0xRRGGBB of one pixel (alpha dropped).
  uint32_t pixel(int x, int y) const;
};
PngImage read_png(const std::string& path);

// The text tesseract reads in a PNG, white space folded (empty on failure),
// and the words it finds with their boxes.
// Word boxes are in the PNG's coordinates also with a region.
std::string read_png_text(const std::string& path, std::optional<ScreenRegion> region = std::nullopt);
std::vector<ScreenWord> read_png_words(const std::string& path, std::optional<ScreenRegion> region = std::nullopt);

}  // namespace ivrel::test
