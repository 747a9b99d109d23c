/*
 * Starts an X server for tests and drives its windows: the display name set at construction goes
 * into the clients' environment, the xdotool runs and the Xlib connection that close_window opens.
 * A window id found by wait_window can be handed to close_window.
 */
#include "tests/support/xvfb_fixture.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace ivrel::test {

XvfbFixture::XvfbFixture() { display_ = start_xvfb(server_, 1280, 1024); }

XvfbFixture::~XvfbFixture() { server_.stop(); }

std::map<std::string, std::string> XvfbFixture::env() const {
  return {{"DISPLAY", display_},
          {"GDK_BACKEND", "x11"},
          {"GSK_RENDERER", "cairo"},
          {"GTK_A11Y", "none"},
          {"NO_AT_BRIDGE", "1"}};
}

int XvfbFixture::xdotool(const std::vector<std::string>& args, std::string* out) const {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv, out, {{"DISPLAY", display_}});
}

bool XvfbFixture::window_visible(const std::vector<std::string>& search_args) const {
  std::vector<std::string> args = {"search", "--onlyvisible"};
  args.insert(args.end(), search_args.begin(), search_args.end());
  std::string out;
  return xdotool(args, &out) == 0 && !out.empty();
}

unsigned long XvfbFixture::wait_window(const std::vector<std::string>& search_args,
                                       std::chrono::milliseconds timeout) const {
  std::vector<std::string> args = {"search", "--onlyvisible"};
  args.insert(args.end(), search_args.begin(), search_args.end());
  // The deadline is tested only between searches, so a slow xdotool run can overrun it, and a zero
  // timeout returns 0 without searching.
  for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
    std::string out;
    // xdotool prints one id per line and stoul stops at the newline, so "123\n456\n" gives 123.
    if (xdotool(args, &out) == 0 && !out.empty()) return std::stoul(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return 0;
}

bool XvfbFixture::close_window(unsigned long window) const {
  Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With no event mask the server delivers the event to the client that created the window. That
  // client decides whether to close, so true means sent, not closed.
  Status sent = XSendEvent(display, window, False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return sent != 0;
}

}  // namespace ivrel::test
