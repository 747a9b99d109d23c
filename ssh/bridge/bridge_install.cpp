// Platform detection, the user's installation of the helper (POSIX upload
// and install script, or the Windows staging install), the pieces both
// installations share, and the removal when the pool shuts down. The sudo
// installation's own steps are in bridge_install_sudo.cpp.
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssh/bridge/bridge_install_internal.h"
#include "ssh/bridge/bridge_script_text.h"
#include "ssh/core/context.h"
#include "ssh/core/log.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kPlatformRequest[] = "Failed to allocate the remote platform request.";
constexpr char kPlatformString[] = "Failed to allocate the remote platform string.";
constexpr char kDetectFailed[] = "Failed to detect the remote platform.";
constexpr char kWaiter[] = "Failed to allocate the bridge executable installation waiter.";
constexpr char kNoLoader[] = "No packaged socket-bridge binary loader was configured.";
constexpr char kCommand[] = "Failed to allocate the ivrel-socket-bridge install command.";
constexpr char kSudoCommand[] = "Failed to allocate the sudo ivrel-socket-bridge install command.";
constexpr char kEncode[] = "Could not encode Windows bridge upload.";
constexpr char kInstallFailed[] = "Failed to install ivrel-socket-bridge.";
constexpr char kSudoInstallFailed[] = "Failed to install ivrel-socket-bridge with sudo.";
constexpr char kNoPath[] = "The ivrel-socket-bridge installer did not report a valid executable path.";
constexpr char kSudoNoPath[] = "The sudo ivrel-socket-bridge installer did not report a valid executable path.";
// Stands between the POSIX answer and the Windows answer when on_platform reports both failures in
// one detail.
constexpr char kWindowsDetail[] = "\nWindows platform command: ";
// Server text kept in an error's detail: the end, where scripts report.
constexpr size_t kDetailLimit = 4096;

SshError closing() {
  SshError error;
  ssh_error_closing(&error);
  return error;
}

// Platform questions are answered with the closing error from the moment the pool begins to stop,
// even if the server's answer was good.
bool shutdown_closing_sessions(SessionPool* pool) { return pool->stopping || pool->stopped; }

// Keeps the waiters in order of arrival. An empty list is recognised by *last being null, so
// whoever detaches a list must clear both pointers; a stale last would link the new waiter to a
// freed one.
template <typename Waiter>
void waiter_append(Waiter** first, Waiter** last, Waiter* waiter) {
  if (*last)
    (*last)->next = waiter;
  else
    *first = waiter;
  *last = waiter;
}

// Returns a view into bytes, without a terminator, so it must be used with its length and no
// longer than the result it came from. Blanks are cut first and the limit applied afterwards: 5000
// bytes that remain after trimming are shown from offset 904.
const char* trimmed(const unsigned char* bytes, size_t length, size_t* out_length) {
  auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (length > 0 && space(bytes[length - 1])) --length;
  while (length > 0 && space(bytes[0])) {
    ++bytes;
    --length;
  }
  if (length > kDetailLimit) {
    bytes += length - kDetailLimit;
    length = kDetailLimit;
  }
  *out_length = length;
  return reinterpret_cast<const char*>(bytes);
}

// ---------------------------------------------------------------- platform

struct PlatformRun {
  SessionPool* pool;
  BridgeScript script;
  bool windows;
  bool posix_failed;  // the POSIX detection ran and failed: its error is kept
  // Holds the POSIX failure while the cmd.exe attempt runs; platform_run_free clears it.
  OwnedError posix;
};

// Answers everyone waiting for the platform. The list is detached before the first callback, so a
// callback that asks again starts from an empty list instead of joining the one being freed. On
// failure the waiters get an empty string, not null.
void platform_answer(SessionPool* pool, const SshError& error) {
  BridgeInstallState& state = pool->install;
  PlatformWaiter* waiter = state.platform_first;
  state.platform_first = state.platform_last = nullptr;
  SshError answer = shutdown_closing_sessions(pool) ? closing() : error;
  bool ok = answer.kind == SSH_ERROR_NONE;
  while (waiter) {
    // The next pointer is read first because the waiter is freed after its callback.
    PlatformWaiter* next = waiter->next;
    waiter->callback(waiter->user_data, ok ? state.platform : "", ok ? state.platform_length : 0, answer);
    std::free(waiter);
    waiter = next;
  }
}

void platform_run_free(PlatformRun* run) {
  bridge_script_free(&run->script);
  owned_error_clear(&run->posix);
  delete run;
}

void platform_start(PlatformRun* run);

void on_platform(void* data, const CommandResult* result, SshError error) {
  auto* run = static_cast<PlatformRun*>(data);
  SessionPool* pool = run->pool;
  // result is read only when error is empty, that is, when the command ran. A command that could
  // not be run at all does not lead to the cmd.exe attempt, and neither does a pool that is
  // already closing.
  if (!run->windows && error.kind == SSH_ERROR_NONE && result->exit_status != 0 && !pool->closing) {
    // A server that runs no POSIX shell gets the cmd.exe question once; if
    // that fails too, the POSIX answer is the one worth reporting.
    owned_error_command(&run->posix, kDetectFailed, result);
    run->posix_failed = true;
    run->windows = true;
    // The same run is used for the second attempt. platform_start frees it when the request cannot
    // be built, so run must not be touched after this call.
    platform_start(run);
    return;
  }
  OwnedError outcome{};
  // An exit status of 0 with no output is not a success; it ends in one of the failure branches
  // below.
  if (error.kind == SSH_ERROR_NONE && result->exit_status == 0 && result->standard_output_length > 0) {
    // The output is cached as received, with a terminator added. Later questions are answered from
    // this copy without asking the server.
    size_t length = result->standard_output_length;
    auto* text = static_cast<char*>(std::malloc(length + 1));
    if (text) {
      std::memcpy(text, result->standard_output, length);
      text[length] = '\0';
      pool->install.platform = text;
      pool->install.platform_length = length;
    } else {
      owned_error_set(&outcome, install_error(kPlatformString));
    }
  } else if (run->posix_failed) {
    // The Windows half of the detail is the error's message if the command could not be run,
    // otherwise what the command printed.
    const char* windows_text = error.message;
    size_t windows_length = error.message_length;
    if (error.kind == SSH_ERROR_NONE) windows_text = install_command_text(result, &windows_length);
    const SshError& posix = run->posix.error;
    ScriptText detail;
    detail.add(posix.detail, posix.detail_length).add(kWindowsDetail).add(windows_text, windows_length);
    // If the joined text could not be built, the POSIX error is reported alone rather than losing
    // both.
    if (detail.ok())
      owned_error_detail(&outcome, SSH_LOCAL_HELPER_INSTALL, posix.message, posix.message_length, detail.data(),
                         detail.size());
    else
      owned_error_set(&outcome, posix);
  } else if (error.kind != SSH_ERROR_NONE) {
    owned_error_set(&outcome, error);
  } else {
    owned_error_command(&outcome, kDetectFailed, result);
  }
  // The run can go before the waiters are answered because outcome holds its own copy, even of the
  // error that was kept in run->posix.
  platform_run_free(run);
  platform_answer(pool, outcome.error);
  owned_error_clear(&outcome);
}

// Queues one detection command, POSIX or cmd.exe depending on run->windows. It is called again for
// the second attempt, so it first frees the script of the previous one. When no command can be
// built it answers the waiters itself and on_platform is not called.
void platform_start(PlatformRun* run) {
  bridge_script_free(&run->script);
  bool built = false;
  if (run->windows) {
    ScriptText line;
    line.add(BRIDGE_SCRIPT_WINDOWS_DETECT);
    run->script.command = line.release(&run->script.command_length);
    built = run->script.command != nullptr;
  } else {
    built = bridge_script_detect_platform(&run->script);
  }
  if (!built) {
    SessionPool* pool = run->pool;
    platform_run_free(run);
    platform_answer(pool, install_error(kPlatformRequest));
    return;
  }
  install_run_script(run->pool, &run->script, nullptr, 0, false, on_platform, run);
}

// ------------------------------------------------------------ installing

void install_run_free(InstallRun* run) {
  install_release_binary(run);
  bridge_script_free(&run->script);
  std::free(run->token);
  std::free(run->upload_text);
  ssh_secret_free(run->password, run->password_length);
  owned_error_clear(&run->error);
  delete run;
}

// Ends the installation when a command did not run or failed.
bool step_failed(InstallRun* run, const CommandResult* result, const SshError& error) {
  // install_finish frees run, so a caller that gets true must return without touching it.
  if (error.kind != SSH_ERROR_NONE) {
    install_finish(run, error);
    return true;
  }
  if (result->exit_status == 0) return false;
  // The error is kept in the run because the waiters read its texts inside install_finish, which
  // frees the run only after answering them.
  owned_error_command(&run->error, run->sudo ? kSudoInstallFailed : kInstallFailed, result);
  install_finish(run, run->error.error);
  return true;
}

// Last step of both installations: reads the path the installer printed, stores it in the pool's
// state and finishes. The script and the encoded upload are freed first, as the command that used
// them has ended.
void on_installed(void* data, const CommandResult* result, SshError error) {
  auto* run = static_cast<InstallRun*>(data);
  bridge_script_free(&run->script);
  std::free(run->upload_text);
  run->upload_text = nullptr;
  if (step_failed(run, result, error)) return;
  SessionPool* pool = run->pool;
  const char* id = run->sudo ? pool->sudo_install_id : pool->user_install_id;
  size_t id_length = run->sudo ? pool->sudo_install_id_length : pool->user_install_id_length;
  size_t length = 0;
  char* path = bridge_script_parse_install_output(reinterpret_cast<const char*>(result->standard_output),
                                                  result->standard_output_length, id, id_length, run->sudo, &length);
  if (!path) {
    install_finish(run, install_error(run->sudo ? kSudoNoPath : kNoPath));
    return;
  }
  BridgeInstallState& state = pool->install;
  // The new path replaces a cached one, and the state owns it from here on. For sudo the password
  // is kept beside it, because removing that copy at shutdown needs sudo again.
  if (run->sudo) {
    std::free(state.sudo_path);
    state.sudo_path = path;
    state.sudo_path_length = length;
    ssh_secret_free(state.sudo_password, state.sudo_password_length);
    state.sudo_password = run->password;
    state.sudo_password_length = run->password_length;
    // The password now belongs to the state. Clearing it here keeps install_run_free from freeing
    // the same block.
    run->password = nullptr;
    run->password_length = 0;
  } else {
    std::free(state.user_path);
    state.user_path = path;
    state.user_path_length = length;
  }
  // An empty error means success; install_finish takes the path from the state filled above.
  install_finish(run, SshError{});
}

// Second step after install_upload: the binary's bytes are on the server, or the upload failed,
// and either way the local copy is no longer needed. The script is freed too, since its place is
// taken by the install command.
void on_uploaded(void* data, const CommandResult* result, SshError error) {
  auto* run = static_cast<InstallRun*>(data);
  install_release_binary(run);
  bridge_script_free(&run->script);
  if (step_failed(run, result, error)) return;
  SessionPool* pool = run->pool;
  // install_release_binary clears the pointer to the bytes but leaves the length, which the
  // install command still needs.
  uint64_t size = run->binary.length;
  bool built = run->sudo ? bridge_script_sudo_install_command(
                               &run->script, pool->sudo_install_id, pool->sudo_install_id_length, run->token,
                               std::strlen(run->token), run->password, run->password_length, size)
                         : bridge_script_user_install(&run->script, pool->user_install_id, pool->user_install_id_length,
                                                      run->token, std::strlen(run->token), size);
  if (!built) {
    install_finish(run, install_error(run->sudo ? kSudoCommand : kCommand));
    return;
  }
  // Once uploaded, the installation goes on even when the pool's shutdown
  // has begun meanwhile (the shutdown waits for it and removes the copy):
  // stopping here would leave the upload behind on the server.
  install_run_script(pool, &run->script, nullptr, 0, true, on_installed, run);
}

// Chooses the way to install once the platform is known. POSIX servers get two commands, the
// upload and then the install script; Windows gets a single command that reads the binary as
// base64 text from its input, so it goes straight to on_installed.
void user_on_platform(void* data, const char* platform, size_t length, SshError error) {
  auto* run = static_cast<InstallRun*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    install_finish(run, error);
    return;
  }
  // The name is null for a platform without a binary. That case is left to install_load_binary,
  // which turns it into the error to report.
  const char* name = bridge_script_binary_for_platform(platform, length);
  bool windows = name && std::strstr(name, "-windows-");
  // Marked before the binary is loaded, so the pool knows the server's kind even if this
  // installation fails.
  if (windows) ssh_pool_mark_remote_windows(run->pool);
  if (!install_load_binary(run, platform, length, name)) {
    install_finish(run, run->error.error);
    return;
  }
  if (!windows) {
    install_upload(run);
    return;
  }
  SessionPool* pool = run->pool;
  size_t command_length = 0;
  run->script.command = bridge_script_windows_install(pool->user_install_id, pool->user_install_id_length,
                                                      run->binary.length, &command_length);
  run->script.command_length = command_length;
  if (!run->script.command) {
    install_finish(run, install_error(kCommand));
    return;
  }
  // The encoded text stays in the run until on_installed, while the raw binary can be released as
  // soon as it is encoded.
  run->upload_text = bridge_script_base64(run->binary.bytes, run->binary.length, &run->upload_text_length);
  install_release_binary(run);
  if (!run->upload_text) {
    install_finish(run, install_error(kEncode));
    return;
  }
  install_run_script(pool, &run->script, reinterpret_cast<const unsigned char*>(run->upload_text),
                     run->upload_text_length, false, on_installed, run);
}

// ----------------------------------------------------------------- removal

struct BridgeRemoval {
  // Called once, when the count of steps reaches zero, whether or not the copies could be removed.
  void (*done)(void* user_data);
  void* user_data;
  // Removal commands still running, plus one held by bridge_install_remove_all while it queues
  // them.
  uint64_t steps;
};

// One removal command. It owns its path and script, while the removal is shared with the other
// step.
struct RemovalStep {
  BridgeRemoval* removal;
  char* path;
  BridgeScript script;
};

// The callback and its argument are copied out before the block is freed, so done runs without
// depending on it and may let the pool's shutdown go on.
void removal_step_done(BridgeRemoval* removal) {
  if (--removal->steps != 0) return;
  void (*done)(void*) = removal->done;
  void* user_data = removal->user_data;
  std::free(removal);
  done(user_data);
}

// A failed removal is only logged, since the shutdown must go on regardless. Each outcome ends by
// counting the step as done; skipping that would keep the final callback from ever running.
void on_removed(void* data, const CommandResult* result, SshError error) {
  auto* step = static_cast<RemovalStep*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_NOTICE, "Could not remove the socket-bridge helper at %{public}s: %.*s",
            step->path, static_cast<int>(error.message_length), error.message);
  } else if (result->exit_status != 0) {
    size_t length = 0;
    const char* text = install_command_text(result, &length);
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_NOTICE,
            "Could not remove the socket-bridge helper at %{public}s: the removal exited with status %d%s%.*s",
            step->path, static_cast<int>(result->exit_status), length ? ": " : "", static_cast<int>(length), text);
  } else {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_INFO, "Removed the socket-bridge helper at %{public}s", step->path);
  }
  // Read before the step is freed, as the count is lowered only afterwards.
  BridgeRemoval* removal = step->removal;
  bridge_script_free(&step->script);
  std::free(step->path);
  std::free(step);
  removal_step_done(removal);
}

// Takes over path and frees it when the command cannot be built. The password is needed only while
// the script is built: the caller frees it right after this returns, which may be before the
// queued command has run.
void remove_copy(SessionPool* pool, BridgeRemoval* removal, char* path, size_t length, bool sudo, const char* password,
                 size_t password_length) {
  auto* step = static_cast<RemovalStep*>(std::calloc(1, sizeof(RemovalStep)));
  bool built = step && (sudo ? bridge_script_sudo_uninstall(&step->script, path, length, password, password_length)
                             : bridge_script_uninstall(&step->script, path, length));
  // Returning here leaves the count as it was, so a copy without a command does not hold up the
  // end of the removal.
  if (!built) {
    ssh_log(SSH_LOG_CHANNEL, SSH_LOG_NOTICE,
            "Could not remove the socket-bridge helper at %{public}s: its removal command could not be built", path);
    std::free(step);
    std::free(path);
    return;
  }
  step->removal = removal;
  step->path = path;
  // Counted before the command is queued, so that its completion cannot bring the count to zero
  // too early. The command is allowed to run while the pool stops, because it is itself part of
  // the shutdown.
  ++removal->steps;
  install_run_script(pool, &step->script, nullptr, 0, true, on_removed, step);
}

}  // namespace

// ------------------------------------------------------- shared (internal)

const char* install_command_text(const CommandResult* result, size_t* length) {
  // Prefers what the command wrote to standard error and falls back to standard output when that
  // is empty or blank. The text points into result.
  const char* text = trimmed(result->standard_error, result->standard_error_length, length);
  if (*length == 0) text = trimmed(result->standard_output, result->standard_output_length, length);
  return text;
}

// The slot's old copy is freed first, so error must not point into the same slot.
void owned_error_set(OwnedError* slot, const SshError& error) {
  owned_error_clear(slot);
  ssh_error_copy(&slot->error, &slot->owned, &error);
}

void owned_error_detail(OwnedError* slot, int32_t code, const char* message, size_t message_length, const char* detail,
                        size_t detail_length) {
  SshError error;
  ssh_error_local(&error, code, message, message_length, 0);
  error.detail = detail;
  error.detail_length = detail_length;
  owned_error_set(slot, error);
}

// Error for a command that ran and failed: a fixed message, with the server's own text as the
// detail.
void owned_error_command(OwnedError* slot, const char* message, const CommandResult* result) {
  size_t length = 0;
  const char* text = install_command_text(result, &length);
  owned_error_detail(slot, SSH_LOCAL_HELPER_INSTALL, message, std::strlen(message), text, length);
}

// Resetting the slot makes a second clear harmless, as free accepts null.
void owned_error_clear(OwnedError* slot) {
  std::free(slot->owned);
  *slot = OwnedError{};
}

SshError install_error(const char* message) {
  SshError error;
  ssh_error_local(&error, SSH_LOCAL_HELPER_INSTALL, message, std::strlen(message), 0);
  return error;
}

// Queues a script's command. An explicit input, such as the binary, takes precedence over the
// script's own; with neither, the input length is 0. The callers here keep script and input in
// their run or step until the completion is called.
void install_run_script(SessionPool* pool, const BridgeScript* script, const unsigned char* input, size_t input_length,
                        bool run_while_stopping, CommandCompletion completion, void* data) {
  CommandRequest request{};
  request.command = script->command;
  request.command_length = script->command_length;
  request.run_while_stopping = run_while_stopping;
  if (input) {
    request.input = input;
    request.input_length = input_length;
  } else {
    request.input = reinterpret_cast<const unsigned char*>(script->input);
    request.input_length = script->input ? script->input_length : 0;
  }
  ssh_command_run_queued(pool, completion, data, request);
}

// Gets the binary from the packaged loader into the run. On false, run->error has been set and the
// run holds no binary, so the caller can pass that error on to install_finish.
bool install_load_binary(InstallRun* run, const char* platform, size_t platform_length, const char* name) {
  SessionPool* pool = run->pool;
  if (!pool->binary_loader) {
    SshError error{};
    error.kind = SSH_ERROR_PACKAGED_HELPER;
    error.code = SSH_PACKAGED_NO_LOADER;
    error.message = kNoLoader;
    error.message_length = sizeof kNoLoader - 1;
    owned_error_set(&run->error, error);
    return false;
  }
  if (!name) {
    char* text = nullptr;
    SshError error;
    // The precision of %.*s is an int, so a longer length is cut to the largest int.
    int shown = platform_length > 2147483647 ? 2147483647 : static_cast<int>(platform_length);
    ssh_error_format(&error, &text, 0, "No ivrel-socket-bridge binary is available for remote platform '%.*s'.", shown,
                     platform);
    // Set after formatting, because the formatter fills in the error itself.
    error.kind = SSH_ERROR_PACKAGED_HELPER;
    error.code = SSH_PACKAGED_NO_BINARY;
    owned_error_set(&run->error, error);
    std::free(text);
    return false;
  }
  PackagedBinary binary{};
  pool->binary_loader(&binary, pool->binary_loader_user_data, name, std::strlen(name));
  // A loader that reports no error but gives no bytes is treated as a failure too.
  if (binary.error.kind != SSH_ERROR_NONE || !binary.bytes) {
    // The loader's message may live in the block its release frees.
    if (binary.error.kind != SSH_ERROR_NONE)
      owned_error_set(&run->error, binary.error);
    else
      owned_error_set(&run->error, install_error(kInstallFailed));
    if (binary.release) binary.release(binary.release_argument);
    return false;
  }
  run->binary = binary;
  run->holding_binary = true;
  return true;
}

// Releases the binary at most once. It is called when the upload ends or the text is encoded, and
// again when the run is freed; the flag makes the later call do nothing.
void install_release_binary(InstallRun* run) {
  if (!run->holding_binary) return;
  run->holding_binary = false;
  if (run->binary.release) run->binary.release(run->binary.release_argument);
  run->binary.bytes = nullptr;
}

// First of the two POSIX steps. Sixteen random bytes give a token of 32 hex digits, which is the
// length passed with it.
void install_upload(InstallRun* run) {
  char* token = ssh_context_random_hex(16, nullptr);
  size_t length = 0;
  char* line = token ? bridge_script_upload_command(token, 32, &length) : nullptr;
  if (!line) {
    std::free(token);
    install_finish(run, install_error(run->sudo ? kSudoCommand : kCommand));
    return;
  }
  // Kept in the run because on_uploaded passes the same token to the install command, which ties
  // that command to this upload.
  run->token = token;
  run->script.command = line;
  run->script.command_length = length;
  install_run_script(run->pool, &run->script, run->binary.bytes, run->binary.length, false, on_uploaded, run);
}

// The one end of every started run, for success and failure. The order matters: detach the
// waiters, answer them, free the run, whose error texts the answer may point to, then lower the
// count and let the shutdown look again.
void install_finish(InstallRun* run, const SshError& error) {
  SessionPool* pool = run->pool;
  BridgeInstallState& state = pool->install;
  bool sudo = run->sudo;
  BridgeInstallWaiter* waiter = sudo ? state.sudo_first : state.user_first;
  // Detached before the callbacks run. A callback that asks again then gets the cached path or
  // starts a new run, which is why the state keeps a count of runs in progress rather than a flag.
  if (sudo)
    state.sudo_first = state.sudo_last = nullptr;
  else
    state.user_first = state.user_last = nullptr;
  SshError answer = error;
  // A finished installation is still answered as closing when the pool is no longer usable. The
  // path stays in the state, so the removal can find the copy.
  if (answer.kind == SSH_ERROR_NONE && !ssh_pool_if_usable(pool)) answer = closing();
  // The waiters get a copy: one of them may forget or remove the cached path.
  char* path = nullptr;
  size_t length = 0;
  if (answer.kind == SSH_ERROR_NONE) {
    const char* cached = sudo ? state.sudo_path : state.user_path;
    length = sudo ? state.sudo_path_length : state.user_path_length;
    path = static_cast<char*>(std::malloc(length + 1));
    if (path) {
      // Copies the terminator as well, so the cached path must end with one.
      std::memcpy(path, cached, length + 1);
    } else {
      answer = install_error(kInstallFailed);
      length = 0;
    }
  }
  while (waiter) {
    BridgeInstallWaiter* next = waiter->next;
    waiter->callback(waiter->user_data, path ? path : "", length, answer);
    std::free(waiter);
    waiter = next;
  }
  std::free(path);
  install_run_free(run);
  if (sudo)
    --state.sudo_in_progress;
  else
    --state.user_in_progress;
  // Comes after the count was lowered, since a shutdown that waits for running installations would
  // otherwise still see this one.
  ssh_pool_continue_shutdown(pool);
}

// Returns a run only to the caller that must start the work. Null means there is nothing to start:
// the path was cached, the caller joined a running installation, or the request failed and was
// answered. The callback may therefore be called before this returns.
InstallRun* install_enqueue(SessionPool* pool, bool sudo, const char* password, size_t password_length,
                            BridgeInstallCallback callback, void* user_data) {
  BridgeInstallState& state = pool->install;
  const char* cached = sudo ? state.sudo_path : state.user_path;
  if (cached) {
    callback(user_data, cached, sudo ? state.sudo_path_length : state.user_path_length, SshError{});
    return nullptr;
  }
  auto* waiter = static_cast<BridgeInstallWaiter*>(std::calloc(1, sizeof(BridgeInstallWaiter)));
  if (!waiter) {
    callback(user_data, "", 0, install_error(kWaiter));
    return nullptr;
  }
  waiter->callback = callback;
  waiter->user_data = user_data;
  // Stores the pointer, not a copy of the password.
  waiter->password = password;
  waiter->password_length = password ? password_length : 0;
  // References to the list's own pointers, so that the code below serves the sudo and the user
  // list alike and changes the state directly.
  BridgeInstallWaiter*& first = sudo ? state.sudo_first : state.user_first;
  BridgeInstallWaiter*& last = sudo ? state.sudo_last : state.user_last;
  // Must be read before appending, after which the list is not empty in either case. The first
  // waiter starts the run and later ones share its answer.
  bool running = first != nullptr;
  waiter_append(&first, &last, waiter);
  if (running) return nullptr;
  uint64_t& in_progress = sudo ? state.sudo_in_progress : state.user_in_progress;
  ++in_progress;
  auto* run = new (std::nothrow) InstallRun{};
  if (!run) {
    // install_finish answers through a run; without one the one waiter is
    // answered here.
    first = last = nullptr;
    std::free(waiter);
    --in_progress;
    callback(user_data, "", 0, install_error(kWaiter));
    ssh_pool_continue_shutdown(pool);
    return nullptr;
  }
  run->pool = pool;
  run->sudo = sudo;
  return run;
}

// ----------------------------------------------------------------- public

void bridge_install_detect_platform(SessionPool* pool, BridgePlatformCallback callback, void* user_data) {
  // The install state has no lock; it relies on being used on the pool's queue, and this stops the
  // process if the call comes from elsewhere.
  dispatch_assert_queue(pool->queue);
  if (shutdown_closing_sessions(pool)) {
    callback(user_data, "", 0, closing());
    return;
  }
  BridgeInstallState& state = pool->install;
  if (state.platform) {
    callback(user_data, state.platform, state.platform_length, SshError{});
    return;
  }
  auto* waiter = static_cast<PlatformWaiter*>(std::calloc(1, sizeof(PlatformWaiter)));
  if (!waiter) {
    callback(user_data, "", 0, install_error(kPlatformRequest));
    return;
  }
  waiter->callback = callback;
  waiter->user_data = user_data;
  // Only the first waiter starts a detection; those that come while it runs are answered together
  // with it.
  bool running = state.platform_first != nullptr;
  waiter_append(&state.platform_first, &state.platform_last, waiter);
  if (running) return;
  auto* run = new (std::nothrow) PlatformRun{};
  if (!run) {
    // Answers the waiter just added and empties the list, so the next question can try again.
    platform_answer(pool, install_error(kPlatformRequest));
    return;
  }
  run->pool = pool;
  // A server already known to run Windows is asked through cmd.exe at once. posix_failed then
  // stays false and a failure is reported without a POSIX half.
  run->windows = ssh_pool_remote_is_windows(pool);
  platform_start(run);
}

// Answers with the path of the user's helper, installing it if none is cached. Only a caller that
// is given a run goes on to the platform question, and user_on_platform continues from there.
void bridge_install_ensure(SessionPool* pool, BridgeInstallCallback callback, void* user_data) {
  dispatch_assert_queue(pool->queue);
  if (InstallRun* run = install_enqueue(pool, false, nullptr, 0, callback, user_data))
    bridge_install_detect_platform(pool, user_on_platform, run);
}

// Drops a cached path so that the next request installs again; nothing is removed from the server.
// The path is compared by length and content, and one that matches neither copy changes nothing.
void bridge_install_forget(SessionPool* pool, const char* path, size_t length) {
  dispatch_assert_queue(pool->queue);
  BridgeInstallState& state = pool->install;
  if (!path) return;
  if (state.user_path && state.user_path_length == length && std::memcmp(state.user_path, path, length) == 0) {
    std::free(state.user_path);
    state.user_path = nullptr;
    state.user_path_length = 0;
  }
  if (state.sudo_path && state.sudo_path_length == length && std::memcmp(state.sudo_path, path, length) == 0) {
    std::free(state.sudo_path);
    state.sudo_path = nullptr;
    state.sudo_path_length = 0;
    // The password is kept only for the sudo copy, so it goes together with that path.
    ssh_secret_free(state.sudo_password, state.sudo_password_length);
    state.sudo_password = nullptr;
    state.sudo_password_length = 0;
  }
}

// Removes the helpers this pool has installed and then calls done once. The paths and the password
// are moved out of the state first, so nothing is cached any more while the commands run.
void bridge_install_remove_all(SessionPool* pool, void (*done)(void* user_data), void* user_data) {
  dispatch_assert_queue(pool->queue);
  BridgeInstallState& state = pool->install;
  char* user_path = state.user_path;
  size_t user_length = state.user_path_length;
  char* sudo_path = state.sudo_path;
  size_t sudo_length = state.sudo_path_length;
  char* password = state.sudo_password;
  size_t password_length = state.sudo_password_length;
  state.user_path = state.sudo_path = state.sudo_password = nullptr;
  state.user_path_length = state.sudo_path_length = state.sudo_password_length = 0;
  auto* removal = static_cast<BridgeRemoval*>(std::calloc(1, sizeof(BridgeRemoval)));
  // Without memory the copies stay on the server, but done is still called so that the shutdown
  // can end.
  if (!removal) {
    std::free(user_path);
    std::free(sudo_path);
    ssh_secret_free(password, password_length);
    done(user_data);
    return;
  }
  removal->done = done;
  removal->user_data = user_data;
  removal->steps = 1;  // the guard, dropped below
  if (user_path) remove_copy(pool, removal, user_path, user_length, false, nullptr, 0);
  if (sudo_path) remove_copy(pool, removal, sudo_path, sudo_length, true, password, password_length);
  ssh_secret_free(password, password_length);
  // With two copies the count goes from 1 to 3, drops to 2 here and reaches 0 when both commands
  // have ended. With none it reaches 0 here, and done is called before this function returns.
  // Without the guard, a first step that ended early could finish the removal before the second
  // was queued.
  removal_step_done(removal);
}

// Resetting the state also forgets the waiter lists and the counts without answering anyone, so no
// detection or installation may still be running.
void bridge_install_free(SessionPool* pool) {
  BridgeInstallState& state = pool->install;
  std::free(state.platform);
  std::free(state.user_path);
  std::free(state.sudo_path);
  ssh_secret_free(state.sudo_password, state.sudo_password_length);
  state = BridgeInstallState{};
}
