// Text conversion, the current user's SID and the error-text convention of
// the Windows helper.
#include "bridge-windows/win_util.h"

#include <sddl.h>

#include <stdexcept>
#include <vector>

// Converts text strictly between UTF-8 and UTF-16, turns failed Windows calls into exceptions,
// reads the current user's SID as text and deletes directory trees. Both conversions measure first
// and then fill a string of that size; empty text returns early because the Windows calls reject a
// zero length. Everything here throws std::runtime_error on failure except the tree removal, which
// is best effort and reports nothing.
std::wstring win_util_utf8_to_wide(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > INT32_MAX) throw std::runtime_error("Invalid UTF-8 text.");
  int length = static_cast<int>(text.size());
  // With an explicit length the count has no terminator: the two bytes of "é" need one wide
  // character.
  int needed = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, nullptr, 0);
  if (needed <= 0) throw std::runtime_error("Invalid UTF-8 text.");
  std::wstring out(static_cast<size_t>(needed), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), length, out.data(), needed) != needed) {
    throw std::runtime_error("Invalid UTF-8 text.");
  }
  return out;
}

std::string win_util_wide_to_utf8(std::wstring_view text) {
  if (text.empty()) return {};
  if (text.size() > INT32_MAX) throw std::runtime_error("Invalid Unicode text.");
  int length = static_cast<int>(text.size());
  // The flag makes an unpaired surrogate fail instead of becoming a replacement character.
  int needed = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) throw std::runtime_error("Invalid Unicode text.");
  std::string out(static_cast<size_t>(needed), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), length, out.data(), needed, nullptr, nullptr) !=
      needed) {
    throw std::runtime_error("Invalid Unicode text.");
  }
  return out;
}

void win_util_throw_if_failed(bool ok, const char* text) {
  if (ok) return;
  // Read before the strings are built, since later calls may overwrite it. The text comes without
  // a full stop, as the error number and the stop are appended.
  unsigned long error = GetLastError();
  throw std::runtime_error(std::string(text) + " (Windows error " + std::to_string(error) + ").");
}

std::wstring win_util_current_user_sid() {
  HANDLE raw = nullptr;
  win_util_throw_if_failed(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw) != 0, "Could not inspect user");
  WinHandle token(raw);
  DWORD size = 0;
  // Expected to fail; it only reports the size needed. If size stays 0, the second call reports
  // the real error.
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> block(size == 0 ? sizeof(TOKEN_USER) : size);
  win_util_throw_if_failed(
      GetTokenInformation(token.get(), TokenUser, block.data(), static_cast<DWORD>(block.size()), &size) != 0,
      "Could not inspect user");
  WinLocalFree text;
  LPWSTR sid_text = nullptr;
  // User.Sid points into block, so block must live until the conversion is done.
  win_util_throw_if_failed(
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid, &sid_text) != 0,
      "Could not read user SID");
  // The guard takes the system-allocated text before the copy below, which can throw.
  text.block = sid_text;
  return std::wstring(sid_text);
}

void win_util_remove_tree(const std::wstring& directory) {
  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW((directory + L"\\*").c_str(), &entry);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = entry.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring path = directory + L"\\" + name;
      DWORD attributes = entry.dwFileAttributes;
      // Windows refuses to delete a read-only file, so the attribute is cleared first.
      if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        DeleteFileW(path.c_str());
      } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        RemoveDirectoryW(path.c_str());  // the link, not what it points to
      } else {
        win_util_remove_tree(path);
      }
    } while (FindNextFileW(find, &entry));
    // An open search handle would keep the directory from being removed below.
    FindClose(find);
  }
  RemoveDirectoryW(directory.c_str());
}
