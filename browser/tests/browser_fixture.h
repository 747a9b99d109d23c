// The real browser as the test user inside the real sandbox, under weston on
// Xvfb. The test holds the other end of the browser's fd 3 and plays the
// launcher or the session program; a logging proxy behind the transport
// directory's "proxy" socket serves the pages and records every request.
//
//   BrowserRun run(weston, {});
//   run.proxy().set_routes({{.url = "http://127.0.0.1:8080/", .body = "..."}});
//   guint32 home = run.start_session();           // 100, 101, then the home request
//   run.send(IPC_HOMEPAGE, home, "http://127.0.0.1:8080/");
//   ASSERT_TRUE(run.proxy().wait_for_target("http://127.0.0.1:8080/"));
//
// The launcher side is browser_sandbox_launcher, which starts the browser with
// the foundation's sandbox launch and exits with the browser's status.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/logging_proxy.h"
#include "tests/support/test_env.h"
#include "tests/support/weston_fixture.h"

namespace ivrel::test {

struct BrowserMessage {
  unsigned type = 0;
  unsigned number = 0;
  std::string text1, text2;
};

struct BrowserRunOptions {
  bool proxy_is_directory = true;  // else the socket alone is bound in
  std::map<std::string, std::string> env;
};

class BrowserRun {
 public:
  BrowserRun(WestonFixture& weston, const TestUser& user, BrowserRunOptions options = {});
  ~BrowserRun();

  LoggingProxy& proxy() { return *proxy_; }
  const std::string& data_dir() const { return data_dir_; }

  bool send(unsigned type, unsigned number = 0, const std::string& text1 = "", const std::string& text2 = "");
  // The next message the browser sends, in order; nullopt at the time-out or
  // when the socket ends.
  std::optional<BrowserMessage> receive(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until a message of this type (and matching, when given) arrives;
  // what was read before it stays in received().
  std::optional<BrowserMessage> wait_for(unsigned type,
                                         const std::function<bool(const BrowserMessage&)>& match = nullptr,
                                         std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything read so far.
  const std::vector<BrowserMessage>& received() const { return received_; }
  // Reads what arrives within the time (for "nothing more was sent").
  void drain(std::chrono::milliseconds time);
  // True once the browser has closed its end.
  bool socket_ended() const { return ended_; }
  void close_socket();
  int fd() const { return fd_; }

  // 100 and 101 as a session program sends them, then the home request the
  // window makes once its first tab exists; returns its number (0 when none
  // came).
  unsigned start_session(const std::string& name = "Test Server", const std::string& user = "tester",
                         unsigned this_pc = 0);
  // The proxy URL of message 101 with the logging proxy's credentials.
  std::string proxy_url() const;

  // The browser's exit status (the launcher exits with it); nullopt while
  // it runs after the time-out.
  std::optional<int> exit_status(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool running();
  // The browser process inside the sandbox (0 when not found).
  pid_t browser_pid();
  // What the launcher and the browser printed.
  std::string output() const;
  // The output without the launcher's own lines.
  std::string browser_output() const;

 private:
  WestonFixture& weston_;
  TempDir dir_{"ivrel-browser-"};
  std::string data_dir_;
  std::unique_ptr<LoggingProxy> proxy_;
  int fd_ = -1;
  bool ended_ = false;
  std::vector<BrowserMessage> received_;
  size_t consumed_ = 0;
  Subprocess launcher_;
};

// A GoogleTest fixture with its own compositor (Xvfb, weston) for the test
// user; skipped where that cannot run. The kiosk shell shows the window
// full-screen, at known coordinates, but GTK hides the title bar (and with
// it the address bar) of a full-screen window: tests of the title-bar
// chrome use the desktop shell.
class BrowserTest : public ::testing::Test {
 protected:
  virtual const char* shell() const { return "kiosk-shell.so"; }
  // The output's size: the window's own under the kiosk shell.
  virtual int output_width() const { return 1000; }
  virtual int output_height() const { return 740; }
  void SetUp() override;
  void TearDown() override;

  WestonFixture& weston() { return *weston_; }
  BrowserRun& run() { return *run_; }
  void start(BrowserRunOptions options = {});

  // The title of the browser's main window ("" when none).
  std::string window_title();
  bool wait_title(const std::string& title, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Top-level windows with a parent: the alerts (and dialogs) now open.
  size_t open_alerts();
  // Polls the screen's text until it holds text (ignoring case and the
  // letters tesseract confuses); returns the last reading.
  bool wait_screen_text(const std::string& text, std::string* seen = nullptr,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // A screenshot of the output, also kept under $IVREL_BROWSER_SHOTS (when
  // set) by name for a person to look at.
  PngImage screenshot(const std::string& name);
  bool key(const std::string& keys);  // xdotool key
  bool click(int x, int y);
  // Clicks the middle of a word on screen that reads text (a button by its
  // label; compared as wait_screen_text does): the first one, or with last
  // the last one; false when tesseract does not find it.
  bool click_text(const std::string& text, bool last = false);
  std::optional<ScreenWord> find_text(const std::string& text, bool last = false);

  std::optional<TestUser> user_;
  std::unique_ptr<WestonFixture> weston_;
  std::unique_ptr<BrowserRun> run_;
  TempDir shots_{"ivrel-browser-shots-"};
};

// Screen text folded for comparing it the way tesseract may misread it:
// case and the characters it confuses (I, l, 1, |; O, 0; the full stop and
// the comma) do not count.
std::string ocr_folded(const std::string& text);

// How many different colours an image holds (a blank screen has one).
size_t colour_count(const PngImage& png);

// Page colours light enough for tesseract to read the window's text beside
// them: next to a large dark block it reads nothing at all.
constexpr char kPageGreenCss[] = "#b4e6c3";
constexpr uint32_t kPageGreen = 0xb4e6c3;
constexpr char kPageBlueCss[] = "#b4c8f0";
constexpr uint32_t kPageBlue = 0xb4c8f0;

// Simple pages for the proxy to serve.
std::string html_page(const std::string& title, const std::string& body, const std::string& background = kPageGreenCss);

}  // namespace ivrel::test
