// Connecting the helper to a listed named pipe as a client: the allowlist
// gate, the retries of a busy or not yet created pipe within the open
// deadline, and the checks on who serves it. Also the per-user pipe name of
// the companion product. Runs on the session's main thread only.
#pragma once

#include <string>
#include <string_view>

#include "bridge-windows/win_util.h"

struct OpenedPipe {
  WinHandle pipe;        // connected client end, opened for overlapped I/O
  std::string identity;  // "account / base name", or empty
};

// Throws "This named pipe is not in the HTTP allowlist.", the texts of
// pipe_policy, "The named pipe app is unavailable (Windows error N)." and the
// server-account texts; nothing stays open after a failure.
OpenedPipe pipe_activation_open_pipe(std::string_view name, const std::wstring& allowlist_path);

// Throws unless the process serving the connected pipe runs as the current user.
void pipe_activation_check_server_process(HANDLE pipe);

// \\.\pipe\org.zaduzuder.zaduzuder.s-<current user's SID>, normalized.
std::string win_bridge_companion_pipe_path();
