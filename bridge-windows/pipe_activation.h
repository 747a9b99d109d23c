// Connecting the helper to a listed named pipe as a client: the allowlist
// gate, the retries of a busy or not yet created pipe within the open
// deadline, the start of a pipe's server through the Task Scheduler task
// registered for it in activations.tsv, and the checks on who serves it.
// Also the per-user pipe name of the companion product. Runs on the
// session's main thread only; nothing survives one open attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bridge-windows/task_scheduler.h"
#include "bridge-windows/win_util.h"

struct OpenedPipe {
  WinHandle pipe;        // connected client end, opened for overlapped I/O
  std::string identity;  // "account / base name", or empty
};

inline constexpr uint64_t PIPE_ACTIVATION_OPEN_DEADLINE_MS = 5000;
inline constexpr uint64_t PIPE_ACTIVATION_TASK_DEADLINE_MS = 15000;  // after a registration is found
inline constexpr uint64_t PIPE_ACTIVATION_LOOKUP_INTERVAL_MS = 250;  // while its task is queued or running
inline constexpr uint64_t PIPE_ACTIVATION_MAX_REGISTRATIONS = 1048576;

// What an open attempt uses of the system. The helper runs on the real one;
// tests move time, see each try and stand in for Task Scheduler.
class PipeActivationHost {
 public:
  virtual ~PipeActivationHost() = default;
  virtual uint64_t now_ms();  // monotonic
  virtual void sleep_ms(uint32_t ms);
  // WaitNamedPipeW; its result does not matter.
  virtual void wait_busy(const std::wstring& pipe, uint32_t ms);
  // The client open of a pipe; INVALID_HANDLE_VALUE with the thread's last
  // error on failure.
  virtual HANDLE open(const std::wstring& pipe);
  // LocalAppData\org.ivrelssh; throws "Could not locate task activation
  // registrations.".
  virtual std::wstring registrations_directory();
  virtual std::unique_ptr<ActivationTaskService> task_service();
};
PipeActivationHost* pipe_activation_system_host();

// Throws "This named pipe is not in the HTTP allowlist.", the texts of
// pipe_policy, "The named pipe app is unavailable (Windows error N).", the
// registration and task texts and the server-account texts; nothing stays
// open after a failure.
OpenedPipe pipe_activation_open_pipe(std::string_view name, const std::wstring& allowlist_path,
                                     PipeActivationHost* host = pipe_activation_system_host());

// Throws unless the task runs non-elevated with the interactive token of the
// current user.
void pipe_activation_check_principal(const TaskPrincipalFields& principal);

// Throws unless the process serving the connected pipe runs as the current user.
void pipe_activation_check_server_process(HANDLE pipe);

// \\.\pipe\org.zaduzuder.zaduzuder.s-<current user's SID>, normalized.
std::string win_bridge_companion_pipe_path();
