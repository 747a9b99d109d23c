// Opening a listed named pipe within its deadline and checking its server.
#include "bridge-windows/pipe_activation.h"

#include <stdexcept>
#include <vector>

#include "bridge-windows/pipe_policy.h"

namespace {

constexpr ULONGLONG kOpenDeadlineMs = 5000;
constexpr DWORD kBusyWaitMs = 100;
constexpr DWORD kMissingRetryMs = 50;

// READ_CONTROL | SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA: READ_CONTROL
// lets the owner and ACL be read on the connected handle.
constexpr DWORD kPipeAccess = 0x120003;
// FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: the
// server may learn who the helper's user is but cannot act as that user.
constexpr DWORD kPipeFlags = 0x40110000;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

std::string unavailable(DWORD error) {
  return "The named pipe app is unavailable (Windows error " + std::to_string(error) + ").";
}

}  // namespace

void pipe_activation_check_server_process(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) fail("Could not identify the pipe server.");
  WinHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) fail("Could not verify the pipe server account.");
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process.get(), TOKEN_QUERY, &raw)) fail("Could not verify the pipe server account.");
  WinHandle token(raw);

  const char* mismatch = "Named pipes without a canonical identity must run as the current user.";
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> block(size == 0 ? sizeof(TOKEN_USER) : size);
  if (!GetTokenInformation(token.get(), TokenUser, block.data(), static_cast<DWORD>(block.size()), &size)) {
    fail(mismatch);
  }
  std::string server_sid = pipe_policy_sid_to_text(reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid);
  if (server_sid != win_util_wide_to_utf8(win_util_current_user_sid())) fail(mismatch);
}

OpenedPipe pipe_activation_open_pipe(std::string_view name, const std::wstring& allowlist_path) {
  std::string normalized = pipe_policy_normalize_path(name);
  pipe_policy_require_allowlisted(normalized, allowlist_path);
  std::wstring wide = win_util_utf8_to_wide(normalized);
  ULONGLONG deadline = GetTickCount64() + kOpenDeadlineMs;

  OpenedPipe connection;
  for (;;) {
    connection.pipe.reset(CreateFileW(wide.c_str(), kPipeAccess, 0, nullptr, OPEN_EXISTING, kPipeFlags, nullptr));
    if (connection.pipe.valid()) break;
    DWORD error = GetLastError();
    if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || GetTickCount64() >= deadline) {
      throw std::runtime_error(unavailable(error));
    }
    if (error == ERROR_PIPE_BUSY) {
      WaitNamedPipeW(wide.c_str(), kBusyWaitMs);
    } else {
      Sleep(kMissingRetryMs);
    }
  }

  // A failed check closes the handle with `connection` on the way out.
  connection.identity = pipe_policy_verify_server_identity(connection.pipe.get(), normalized);
  if (pipe_policy_canonical_sid(normalized).empty()) pipe_activation_check_server_process(connection.pipe.get());
  return connection;
}

std::string win_bridge_companion_pipe_path() {
  std::string sid = win_util_wide_to_utf8(win_util_current_user_sid());
  return pipe_policy_normalize_path("\\\\.\\pipe\\org.zaduzuder.zaduzuder." + sid);
}
