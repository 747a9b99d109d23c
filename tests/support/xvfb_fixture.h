// An Xvfb X server for the GTK programs' own dialogs, run with
// GDK_BACKEND=x11 and driven with xdotool. Windows are asked to close the way
// a window manager does, with a WM_DELETE_WINDOW client message: `xdotool
// windowclose` destroys the window under GTK, which then aborts.
//
//   XvfbFixture x;
//   Subprocess app(...x.env()...);
//   unsigned long w = x.wait_window({"--name", "^Choose SSH private key$"});
//   x.xdotool({"windowfocus", "--sync", std::to_string(w)});
//   x.close_window(w);
//
// The server has no access control (-ac) and no TCP listener, so clients of
// any local user can reach it; it runs as the caller.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace ivrel::test {

class XvfbFixture {
 public:
  XvfbFixture();
  ~XvfbFixture();
  XvfbFixture(const XvfbFixture&) = delete;
  XvfbFixture& operator=(const XvfbFixture&) = delete;

  const std::string& display() const { return display_; }  // ":N"
  // DISPLAY, GDK_BACKEND=x11, GSK_RENDERER=cairo, GTK_A11Y=none, NO_AT_BRIDGE=1.
  std::map<std::string, std::string> env() const;

  // Runs xdotool on this display; returns its exit status, output in *out.
  int xdotool(const std::vector<std::string>& args, std::string* out = nullptr) const;
  // The first visible window that `xdotool search` finds with these
  // arguments, waiting up to the time-out; 0 when none appeared.
  unsigned long wait_window(const std::vector<std::string>& search_args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Whether such a window is visible now.
  bool window_visible(const std::vector<std::string>& search_args) const;
  // Sends WM_DELETE_WINDOW to the window, as a close button would.
  bool close_window(unsigned long window) const;

 private:
  std::string display_;
  Subprocess server_;
};

}  // namespace ivrel::test
