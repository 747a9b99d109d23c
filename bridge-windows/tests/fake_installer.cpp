// A stand-in for the companion's Windows installer in the setup tests. It
// appends how it was started to the file named by IVREL_TEST_INSTALLER_LOG
// (process id, command line, current directory, and whether its own image
// could be opened for writing), then waits IVREL_TEST_INSTALLER_SLEEP_MS,
// appends "finished" and exits with IVREL_TEST_INSTALLER_EXIT (default 0).
#include <windows.h>

#include <string>

namespace {

std::wstring variable(const wchar_t* name) {
  wchar_t value[1024];
  DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

void append(const std::wstring& log, const std::wstring& line) {
  if (log.empty()) return;
  HANDLE file = CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  std::wstring text = line + L"\n";
  int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), size, nullptr, nullptr);
  DWORD written = 0;
  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
}

}  // namespace

int wmain() {
  std::wstring log = variable(L"IVREL_TEST_INSTALLER_LOG");
  wchar_t image[MAX_PATH];
  GetModuleFileNameW(nullptr, image, MAX_PATH);
  wchar_t directory[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, directory);
  HANDLE self = CreateFileW(image, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  DWORD write_error = self == INVALID_HANDLE_VALUE ? GetLastError() : 0;
  if (self != INVALID_HANDLE_VALUE) CloseHandle(self);

  append(log, L"pid " + std::to_wstring(GetCurrentProcessId()));
  append(log, L"command " + std::wstring(GetCommandLineW()));
  append(log, L"directory " + std::wstring(directory));
  append(log, L"write-self " + std::to_wstring(write_error));
  std::wstring sleep = variable(L"IVREL_TEST_INSTALLER_SLEEP_MS");
  if (!sleep.empty()) Sleep(static_cast<DWORD>(std::stoul(sleep)));
  append(log, L"finished");
  std::wstring status = variable(L"IVREL_TEST_INSTALLER_EXIT");
  return status.empty() ? 0 : static_cast<int>(std::stoul(status));
}
