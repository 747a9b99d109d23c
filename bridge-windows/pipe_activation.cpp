// Opening a listed named pipe within its deadline, starting its server
// through Task Scheduler when a registration names one, and checking the
// server.
#include "bridge-windows/pipe_activation.h"

#include <sddl.h>
#include <shlobj.h>

#include <cstdio>
#include <stdexcept>
#include <vector>

#include "bridge-windows/activation_rows.h"
#include "bridge-windows/pipe_policy.h"

namespace {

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

std::string current_user_sid_text() { return win_util_wide_to_utf8(win_util_current_user_sid()); }

// The canonical SID text a task's user id names: a string SID as it is, an
// account name as the local system resolves it; empty when neither works.
std::string user_id_sid_text(const std::wstring& user_id) {
  PSID parsed = nullptr;
  if (ConvertStringSidToSidW(user_id.c_str(), &parsed)) {
    WinLocalFree block;
    block.block = parsed;
    try {
      return pipe_policy_sid_to_text(parsed);
    } catch (const std::exception&) {
      return {};
    }
  }
  DWORD sid_size = 0;
  DWORD domain_size = 0;
  SID_NAME_USE use;
  if (LookupAccountNameW(nullptr, user_id.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || sid_size == 0) {
    return {};
  }
  std::vector<unsigned char> sid(sid_size);
  std::vector<wchar_t> domain(domain_size + 1);
  if (!LookupAccountNameW(nullptr, user_id.c_str(), sid.data(), &sid_size, domain.data(), &domain_size, &use)) {
    return {};
  }
  try {
    return pipe_policy_sid_to_text(sid.data());
  } catch (const std::exception&) {
    return {};
  }
}

std::string activate_failure(const std::wstring& task_path, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "%lx", static_cast<unsigned long>(result));
  return "Could not activate task " + win_util_wide_to_utf8(task_path) + " (HRESULT 0x" + code + ").";
}

// Runs the task unless it is queued or running; true when it was asked to run.
bool activate_task(PipeActivationHost& host, const std::wstring& task_path) {
  std::unique_ptr<ActivationTaskService> tasks = host.task_service();
  auto check = [&](HRESULT result) {
    if (FAILED(result)) throw std::runtime_error(activate_failure(task_path, result));
  };
  check(tasks->find(task_path));
  TaskPrincipalFields principal;
  check(tasks->principal(&principal));
  pipe_activation_check_principal(principal);
  TASK_STATE state = TASK_STATE_UNKNOWN;
  check(tasks->state(&state));
  if (state == TASK_STATE_QUEUED || state == TASK_STATE_RUNNING) return false;
  check(tasks->run());
  return true;
}

// Reads and checks every row of activations.tsv; true when the pipe has one,
// whose task is then activated.
bool consult_registrations(PipeActivationHost& host, const std::string& normalized, bool* run_requested) {
  std::wstring directory = host.registrations_directory();
  std::optional<std::string> content = pipe_policy_read_protected_file(
      directory, directory + L"\\activations.tsv", FILE_SHARE_READ | FILE_SHARE_DELETE, false,
      PIPE_ACTIVATION_MAX_REGISTRATIONS,
      {"Could not open task activation directory.", "Could not open task activation registrations.",
       "Task activation registrations exceed the size limit.", "Could not read task activation registrations."});
  if (!content) return false;
  win_util_utf8_to_wide(*content);  // the whole file must be UTF-8 before any row counts
  std::map<std::string, std::string> rows = pipe_activation_parse_rows(*content);
  auto row = rows.find(normalized);
  if (row == rows.end()) return false;
  std::wstring task_path = win_util_utf8_to_wide(row->second);
  if (activate_task(host, task_path)) *run_requested = true;
  return true;
}

}  // namespace

uint64_t PipeActivationHost::now_ms() { return GetTickCount64(); }

void PipeActivationHost::sleep_ms(uint32_t ms) { Sleep(ms); }

void PipeActivationHost::wait_busy(const std::wstring& pipe, uint32_t ms) { WaitNamedPipeW(pipe.c_str(), ms); }

HANDLE PipeActivationHost::open(const std::wstring& pipe) {
  return CreateFileW(pipe.c_str(), kPipeAccess, 0, nullptr, OPEN_EXISTING, kPipeFlags, nullptr);
}

std::wstring PipeActivationHost::registrations_directory() {
  PWSTR folder = nullptr;
  HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  if (FAILED(result) || folder == nullptr) {
    CoTaskMemFree(folder);
    fail("Could not locate task activation registrations.");
  }
  std::wstring path(folder);
  CoTaskMemFree(folder);
  return path + L"\\org.ivrelssh";
}

std::unique_ptr<ActivationTaskService> PipeActivationHost::task_service() {
  return task_scheduler_activation_service();
}

PipeActivationHost* pipe_activation_system_host() {
  static PipeActivationHost host;
  return &host;
}

void pipe_activation_check_principal(const TaskPrincipalFields& principal) {
  // Highest-privilege or stored-password tasks would run the pipe's server
  // with rights the helper's user does not have at the desktop.
  if (!principal.readable || principal.run_level != TASK_RUNLEVEL_LUA ||
      principal.logon_type != TASK_LOGON_INTERACTIVE_TOKEN || principal.user_id.empty()) {
    fail("Named pipe activation requires a non-elevated interactive task for the current user.");
  }
  std::string sid = user_id_sid_text(principal.user_id);
  if (sid.empty() || sid != current_user_sid_text())
    fail("Named pipe activation cannot run a task as another account.");
}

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
  if (server_sid != current_user_sid_text()) fail(mismatch);
}

OpenedPipe pipe_activation_open_pipe(std::string_view name, const std::wstring& allowlist_path,
                                     PipeActivationHost* host) {
  std::string normalized = pipe_policy_normalize_path(name);
  pipe_policy_require_allowlisted(normalized, allowlist_path);
  std::wstring wide = win_util_utf8_to_wide(normalized);
  uint64_t deadline = host->now_ms() + PIPE_ACTIVATION_OPEN_DEADLINE_MS;

  bool looked_up = false;
  bool row_found = false;
  bool run_requested = false;
  uint64_t next_lookup = 0;
  OpenedPipe connection;
  for (;;) {
    connection.pipe.reset(host->open(wide));
    if (connection.pipe.valid()) break;
    DWORD error = GetLastError();
    uint64_t now = host->now_ms();
    if ((error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) || now >= deadline) {
      throw std::runtime_error(unavailable(error));
    }
    if (error == ERROR_PIPE_BUSY) {
      // A busy pipe has a running server: no reason to start one.
      host->wait_busy(wide, kBusyWaitMs);
      continue;
    }
    // Again only while a registered task is queued or running and this
    // attempt has not run it: a task that stops before its pipe appears is
    // run then, and never twice.
    if (!looked_up || (row_found && !run_requested && now >= next_lookup)) {
      next_lookup = now + PIPE_ACTIVATION_LOOKUP_INTERVAL_MS;
      row_found = consult_registrations(*host, normalized, &run_requested);
      if (!looked_up && row_found) deadline = host->now_ms() + PIPE_ACTIVATION_TASK_DEADLINE_MS;
      looked_up = true;
    }
    host->sleep_ms(kMissingRetryMs);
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
