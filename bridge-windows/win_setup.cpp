// The companion setup: staging, download, signature check, installer run,
// clean-up, all within one time limit.
#include "bridge-windows/win_setup.h"

#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <stdexcept>
#include <vector>

#include "bridge-windows/setup_download.h"
#include "bridge-windows/setup_signature.h"
#include "bridge-windows/win_util.h"

#ifndef IVREL_RELEASE_HOST
#error "IVREL_RELEASE_HOST names the release download host"
#endif
#ifndef IVREL_RELEASE_PUBLISHER
#error "IVREL_RELEASE_PUBLISHER names the installer's signer"
#endif

namespace {

constexpr wchar_t kInstallerArguments[] = L"/VERYSILENT /SUPPRESSMSGBOXES /NORESTART /SP-";
constexpr wchar_t kStagingPrefix[] = L"IvrelDazi-Setup-";
// The task ends itself at the same limit if the helper is gone before it can
// stop it.
constexpr wchar_t kTaskTimeLimit[] = L"PT4M";
static_assert(WIN_SETUP_TIME_LIMIT_MS == 4 * 60 * 1000, "kTaskTimeLimit follows the setup's time limit");
constexpr DWORD kTaskPollMs = 200;
// How long a killed installer gets to go before its directory is removed.
constexpr DWORD kKilledInstallerWaitMs = 5000;
constexpr DWORD kTempPathBuffer = 260;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

uint64_t left_until(uint64_t deadline) {
  uint64_t now = GetTickCount64();
  return now >= deadline ? 0 : deadline - now;
}

bool token_is_elevated() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) fail("Could not inspect installer privileges.");
  WinHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) {
    fail("Could not inspect installer privileges.");
  }
  return elevation.TokenIsElevated != 0;
}

std::wstring common_app_data() {
  wchar_t path[MAX_PATH];
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path))) {
    fail("Could not locate protected setup storage.");
  }
  return path;
}

std::wstring join(const std::wstring& directory, const std::wstring& name) {
  if (!directory.empty() && directory.back() == L'\\') return directory + name;
  return directory + L"\\" + name;
}

// Removes the staging directory when the setup ends, however it ends. Armed
// only once this setup has created the directory itself.
class StagingGuard {
 public:
  StagingGuard() = default;
  ~StagingGuard() {
    if (path_.empty()) return;
    // A stopped installer may hold its file for a moment after it was told to go.
    for (int attempt = 0; attempt < 20; attempt++) {
      win_util_remove_tree(path_);
      if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) return;
      Sleep(100);
    }
  }
  StagingGuard(const StagingGuard&) = delete;
  StagingGuard& operator=(const StagingGuard&) = delete;
  void arm(const std::wstring& path) { path_ = path; }

 private:
  std::wstring path_;
};

// Full access for SYSTEM and Administrators only, nothing inherited from the
// parent; the user may read and run the installer (elevated: the task runs
// it with the user's ordinary token) or, running the setup itself, do
// anything.
void create_staging(const std::wstring& path, bool elevated) {
  std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
  sddl += elevated ? L"(A;OICI;GRGX;;;" : L"(A;OICI;FA;;;";
  sddl += win_util_current_user_sid() + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    fail("Could not protect setup staging.");
  }
  WinLocalFree block;
  block.block = descriptor;
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  // Create-only: a directory that is already there belongs to someone else.
  if (!CreateDirectoryW(path.c_str(), &attributes)) fail("Could not create setup staging.");
}

std::wstring new_staging_name(const std::optional<GUID>& chosen) {
  GUID id{};
  if (chosen) {
    id = *chosen;
  } else if (FAILED(CoCreateGuid(&id))) {
    fail("Could not create the setup identifier.");
  }
  wchar_t text[64];
  if (StringFromGUID2(id, text, 64) == 0) fail("Could not create the setup identifier.");
  return std::wstring(kStagingPrefix) + text;
}

// Runs the installer as this process's user and waits for it within the
// time limit. It runs in a job, so that a timed-out installer goes with the
// processes it started.
void run_installer(const std::wstring& setup_path, const std::wstring& staging, uint64_t deadline) {
  std::wstring command = L"\"" + setup_path + L"\" " + kInstallerArguments;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(setup_path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | CREATE_SUSPENDED,
                      nullptr, staging.c_str(), &startup, &info)) {
    fail("Could not start verified Ivrel Dazi setup.");
  }
  WinHandle process(info.hProcess);
  WinHandle thread(info.hThread);
  // Without a job (a system that refuses nested jobs) only the installer
  // itself can be stopped.
  WinHandle job(CreateJobObjectW(nullptr, nullptr));
  bool in_job = job.valid() && AssignProcessToJobObject(job.get(), process.get());
  auto stop = [&] {
    if (!in_job || !TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), kKilledInstallerWaitMs);
  };
  if (ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    stop();
    fail("Could not start verified Ivrel Dazi setup.");
  }

  DWORD waited = WaitForSingleObject(process.get(), static_cast<DWORD>(left_until(deadline)));
  if (waited == WAIT_TIMEOUT) {
    stop();
    fail("Ivrel Dazi setup timed out.");
  }
  DWORD status = 1;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &status)) {
    stop();
    fail("Could not wait for Ivrel Dazi setup.");
  }
  if (status != 0) fail("Ivrel Dazi setup failed. Run the installer locally to view its error details.");
}

// Once the task is registered, it is stopped and unregistered whatever
// happens next.
class WinSetupTaskCleanup {
 public:
  explicit WinSetupTaskCleanup(SetupTaskService* tasks) : tasks_(tasks) {}
  ~WinSetupTaskCleanup() { tasks_->remove(); }
  WinSetupTaskCleanup(const WinSetupTaskCleanup&) = delete;
  WinSetupTaskCleanup& operator=(const WinSetupTaskCleanup&) = delete;

 private:
  SetupTaskService* tasks_;
};

// An elevated helper runs the installer through a one-time task, so that it
// lands in the signed-in user's desktop session with ordinary rights.
void run_installer_as_desktop_user(const WinSetupOptions& options, const std::wstring& task_name,
                                   const std::wstring& setup_path, uint64_t deadline) {
  std::unique_ptr<SetupTaskService> tasks = options.tasks ? options.tasks() : task_scheduler_setup_service();
  tasks->register_task({task_name, win_util_current_user_sid(), setup_path, kInstallerArguments, kTaskTimeLimit});
  WinSetupTaskCleanup cleanup(tasks.get());
  if (!tasks->run()) fail("Sign in to the Windows desktop before installing Ivrel Dazi.");
  for (;;) {
    TASK_STATE state = TASK_STATE_UNKNOWN;
    HRESULT result = tasks->refresh(&state);
    if (result == SCHED_E_TASK_NOT_RUNNING) break;
    if (FAILED(result)) fail("Could not check Ivrel Dazi setup progress.");
    if (state != TASK_STATE_RUNNING && state != TASK_STATE_QUEUED) break;
    if (left_until(deadline) == 0) fail("Ivrel Dazi setup timed out.");
    Sleep(kTaskPollMs);
  }
  LONG last = 1;
  if (!tasks->last_result(&last)) last = 1;
  if (last != 0) {
    fail(
        "Ivrel Dazi setup failed. Sign in to the Windows desktop and run the installer locally to view its error "
        "details.");
  }
}

}  // namespace

WinSetupOptions win_setup_release_options() {
  WinSetupOptions options;
  // The build setting is a host name, optionally followed by :port.
  std::string host = IVREL_RELEASE_HOST;
  size_t colon = host.find(':');
  if (colon != std::string::npos) {
    options.port = static_cast<uint16_t>(std::stoul(host.substr(colon + 1)));
    host.resize(colon);
  }
  options.host = win_util_utf8_to_wide(host);
  options.publisher = IVREL_RELEASE_PUBLISHER;
  return options;
}

std::wstring win_setup_temp_directory(DWORD(WINAPI* get_temp_path)(DWORD, LPWSTR)) {
  // One more than the buffer's size, so a call writing past what it was
  // given is not taken for a path.
  std::vector<wchar_t> buffer(kTempPathBuffer + 1, L'\0');
  DWORD length = get_temp_path(kTempPathBuffer, buffer.data());
  // Beyond the buffer the call reports the size it needs and writes nothing.
  if (length == 0 || length >= kTempPathBuffer) fail("Could not locate the setup staging directory.");
  return std::wstring(buffer.data(), length);
}

std::string win_setup_architecture_word(WORD processor_architecture) {
  switch (processor_architecture) {
    case PROCESSOR_ARCHITECTURE_AMD64:
      return "x64";
    case PROCESSOR_ARCHITECTURE_ARM64:
      return "arm64";
    case PROCESSOR_ARCHITECTURE_INTEL:
      return "x86";
    default:
      fail("Ivrel Dazi does not support this Windows architecture.");
  }
}

void win_setup_install_companion(const WinSetupOptions& options) {
  uint64_t deadline = GetTickCount64() + options.time_limit_ms;
  bool elevated = options.elevated ? *options.elevated : token_is_elevated();
  std::wstring base = elevated ? common_app_data() : win_setup_temp_directory();
  std::wstring name = new_staging_name(options.staging_id);
  std::wstring staging = join(base, name);

  // Declared first, so it runs after every handle below is closed.
  StagingGuard guard;
  create_staging(staging, elevated);
  guard.arm(staging);
  // No delete sharing: the directory cannot be removed or renamed while the
  // setup works in it.
  WinHandle staging_lock(CreateFileW(staging.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
  if (!staging_lock.valid()) fail("Could not lock setup staging.");

  std::wstring setup_path = staging + L"\\setup.exe";
  {
    WinHandle writer(
        CreateFileW(setup_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!writer.valid()) fail("Could not create the setup file.");
    // The machine's own architecture: a 32-bit helper on 64-bit Windows
    // installs the 64-bit companion.
    SYSTEM_INFO system{};
    GetNativeSystemInfo(&system);
    SetupDownload download;
    download.host = options.host;
    download.port = options.port;
    download.path = L"/ivrel-dazi/latest/ivrel-dazi-windows-" +
                    win_util_utf8_to_wide(win_setup_architecture_word(system.wProcessorArchitecture)) + L"-setup.exe";
    download.limit = WIN_SETUP_DOWNLOAD_LIMIT;
    download.deadline_ms = deadline;
    setup_download(download, writer.get());
  }

  // Read sharing only, from the check until the installer has ended: what
  // runs is what was verified.
  WinHandle setup(CreateFileW(setup_path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!setup.valid()) fail("Could not lock the downloaded setup file.");
  setup_verify_signature(setup.get(), setup_path, options.publisher);
  if (options.before_run) options.before_run(setup_path);

  if (elevated) {
    run_installer_as_desktop_user(options, name, setup_path, deadline);
  } else {
    run_installer(setup_path, staging, deadline);
  }
}
