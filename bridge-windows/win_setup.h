// Installation of the companion product Ivrel Dazi on a Windows server, run
// by the helper's --install-ivrel-dazi command before it prints the
// companion's pipe name: download into a private staging directory, check
// the publisher's signature, run the installer silently as the signed-in
// user, and leave nothing behind. Downloading, signature checks and Task
// Scheduler calls are their own files'.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "bridge-windows/task_scheduler.h"

inline constexpr uint64_t WIN_SETUP_DOWNLOAD_LIMIT = 268435456;
// The desktop ends the command after 300 s. The whole setup, download and
// installer included, gives up well before, so that its own clean-up and its
// message still reach the desktop.
inline constexpr uint64_t WIN_SETUP_TIME_LIMIT_MS = 240000;

struct WinSetupOptions {
  std::wstring host;  // release download host
  uint16_t port = 443;
  std::string publisher;  // the signer's expected display name (UTF-8)
  uint64_t time_limit_ms = WIN_SETUP_TIME_LIMIT_MS;

  // For tests only; the released helper leaves them unset.
  std::optional<bool> elevated;    // else the token's elevation
  std::optional<GUID> staging_id;  // else a new GUID
  // Called with setup.exe's path once it is verified, before it runs.
  std::function<void(const std::wstring& setup_path)> before_run;
  std::function<std::unique_ptr<SetupTaskService>()> tasks;  // else Task Scheduler
};

// The release host and publisher this helper was built for.
WinSetupOptions win_setup_release_options();

// Returns once the installer has run and succeeded; throws its failure text.
void win_setup_install_companion(const WinSetupOptions& options = win_setup_release_options());

// The staging base of a non-elevated setup: the user's temporary directory
// as `get_temp_path` (GetTempPathW) reports it into 260 characters; a path
// that does not fit is a failure, not a truncated path.
std::wstring win_setup_temp_directory(DWORD(WINAPI* get_temp_path)(DWORD, LPWSTR) = GetTempPathW);

// x64, arm64 or x86 for a PROCESSOR_ARCHITECTURE_ value of the machine.
std::string win_setup_architecture_word(WORD processor_architecture);
