// Small pieces every part of the Windows helper uses: UTF-8 / UTF-16
// conversion, the current user's SID, the error text of a failed system
// call, removal of a directory tree, and owners for handles and LocalAlloc
// blocks (trimming and ASCII lower-casing are in pipe_text.h). No pipe or
// allowlist rule lives here.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "bridge-windows/pipe_text.h"

// Refuses invalid UTF-8 with "Invalid UTF-8 text.".
std::wstring win_util_utf8_to_wide(std::string_view text);
// Refuses unpaired surrogates with "Invalid Unicode text.".
std::string win_util_wide_to_utf8(std::wstring_view text);

// SID text of the user of this process's token.
std::wstring win_util_current_user_sid();

// Removes a directory with everything in it, as far as it can; links inside
// are removed as links, never followed.
void win_util_remove_tree(const std::wstring& directory);

// Throws text + " (Windows error N)." with the thread's last error when ok is false.
void win_util_throw_if_failed(bool ok, const char* text);

// Owns one kernel handle (null and INVALID_HANDLE_VALUE both mean none).
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(HANDLE handle) : handle_(handle) {}
  ~WinHandle() { reset(); }
  WinHandle(WinHandle&& other) noexcept : handle_(other.release()) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  WinHandle(const WinHandle&) = delete;
  WinHandle& operator=(const WinHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }
  void reset(HANDLE handle = nullptr) {
    if (valid()) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// Frees a block that a Windows call returned from LocalAlloc.
struct WinLocalFree {
  void* block = nullptr;
  WinLocalFree() = default;
  WinLocalFree(const WinLocalFree&) = delete;
  WinLocalFree& operator=(const WinLocalFree&) = delete;
  ~WinLocalFree() {
    if (block != nullptr) LocalFree(block);
  }
};
