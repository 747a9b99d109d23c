// The root-owned installation for sudo bridges and the sudo check before
// it: sudo must work for the user (without a password, or with the one a
// waiter brought, tried once) before the platform is detected and the helper
// uploaded. The upload, the install command and the answers are shared with
// the user's installation (bridge_install.cpp).
#include <cstdlib>
#include <cstring>
#include <new>

#include "ssh/bridge/bridge_install_internal.h"
#include "ssh/transport/wire.h"

namespace {

constexpr char kCheckCommand[] = "Failed to allocate the sudo check command.";
constexpr char kSudoFailed[] = "sudo could not run commands on the server.";
constexpr char kWindows[] = "The socket bridge does not run under sudo on Windows servers.";

// Searches by length, since command output need not end in a NUL. Text longer than the output is
// not found: with 3 bytes and a 5-byte text, 0 + 5 <= 3 fails at once and nothing is read.
bool contains(const unsigned char* bytes, size_t length, const char* text) {
  size_t n = std::strlen(text);
  for (size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(bytes + i, text, n) == 0) return true;
  return false;
}

bool starts_with(const unsigned char* bytes, size_t length, const char* word) {
  size_t n = std::strlen(word);
  return length >= n && std::memcmp(bytes, word, n) == 0;
}

// The message is not cleaned up by anyone here, so callers pass constants, and owned_error_set
// takes the result over for the run.
SshError code12(const char* message) {
  SshError error;
  ssh_error_local(&error, SSH_LOCAL_SUDO_PASSWORD_NEEDED, message, std::strlen(message), 0);
  return error;
}

// What the sudo check script said: kind 0 with *needs_password telling
// whether sudo took the password, code 12 to ask for a (new) password, or
// sudo's own words.
void read_sudo_check(OwnedError* out, const CommandResult* result, const SshError& error, bool* needs_password) {
  *needs_password = false;
  // The command itself did not run to an answer, so its error is passed on before the result is
  // looked at.
  if (error.kind != SSH_ERROR_NONE) {
    owned_error_set(out, error);
    return;
  }
  const unsigned char* out_bytes = result->standard_output;
  size_t out_length = result->standard_output_length;
  const unsigned char* err = result->standard_error;
  size_t err_length = result->standard_error_length;
  // Both the exit status and the first line have to agree. The newline is part of the word, so
  // output such as "ready-to-go" does not count as success.
  if (result->exit_status == 0 && starts_with(out_bytes, out_length, "ready\n")) {
    owned_error_clear(out);
    return;
  }
  if (result->exit_status == 0 && starts_with(out_bytes, out_length, "password-accepted\n")) {
    *needs_password = true;
    owned_error_clear(out);
    return;
  }
  // The script's own phrases are looked for anywhere in standard error, because other output may
  // come before them. Only the two password phrases become code 12, the code that allows another
  // try in on_sudo_checked.
  if (contains(err, err_length, BRIDGE_SCRIPT_NO_SUDO)) {
    owned_error_set(out, install_error(BRIDGE_SCRIPT_NO_SUDO));
  } else if (contains(err, err_length, BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED)) {
    owned_error_set(out, code12(BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED));
  } else if (contains(err, err_length, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED)) {
    owned_error_set(out, code12(BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED));
  } else {
    // sudo's own words (not in the sudoers file, account locked, ...).
    size_t length = 0;
    const char* text = install_command_text(result, &length);
    // sudo's text becomes the message itself, with no detail. The fixed message is used when the
    // command printed nothing but white space.
    if (length > 0)
      owned_error_detail(out, SSH_LOCAL_HELPER_INSTALL, text, length, nullptr, 0);
    else
      owned_error_set(out, install_error(kSudoFailed));
  }
}

// A missing password equals nothing, not even another missing one. A run without a password
// therefore sees every waiter that has one as bringing something new.
bool same_secret(const char* a, size_t a_length, const char* b, size_t b_length) {
  return a && b && a_length == b_length && std::memcmp(a, b, a_length) == 0;
}

// Declared early because the check and its completion call each other: on_sudo_checked starts the
// second try.
void sudo_check_start(InstallRun* run, const char* password, size_t password_length);

void sudo_on_platform(void* data, const char* platform, size_t length, SshError error) {
  auto* run = static_cast<InstallRun*>(data);
  if (error.kind != SSH_ERROR_NONE) {
    install_finish(run, error);
    return;
  }
  const char* name = bridge_script_binary_for_platform(platform, length);
  // The platform is known only now, so a Windows server can get this far on the pool's first sudo
  // request. Marking the pool lets bridge_install_ensure_sudo turn later requests down before any
  // check runs.
  if (name && std::strstr(name, "-windows-")) {
    ssh_pool_mark_remote_windows(run->pool);
    install_finish(run, install_error(kWindows));
    return;
  }
  // name may be null for an unknown platform; install_load_binary turns that into the error that
  // is reported here.
  if (!install_load_binary(run, platform, length, name)) {
    install_finish(run, run->error.error);
    return;
  }
  install_upload(run);
}

void on_sudo_checked(void* data, const CommandResult* result, SshError error) {
  auto* run = static_cast<InstallRun*>(data);
  // The command has finished with the script, and run->script has to be free again before a second
  // check builds into it.
  bridge_script_free(&run->script);
  bool needs_password = false;
  read_sudo_check(&run->error, result, error, &needs_password);
  SessionPool* pool = run->pool;
  BridgeInstallState& state = pool->install;
  if (run->error.error.kind == SSH_ERROR_NONE) {
    state.sudo_needs_password = needs_password ? 1 : 0;
    // sudo works without a password, so the copy is dropped here and the rest of the installation
    // runs without one. Otherwise the run keeps it for the install command.
    if (!needs_password) {
      ssh_secret_free(run->password, run->password_length);
      run->password = nullptr;
      run->password_length = 0;
    }
    bridge_install_detect_platform(pool, sudo_on_platform, run);
    return;
  }
  if (run->error.error.kind == SSH_ERROR_LOCAL && run->error.error.code == SSH_LOCAL_SUDO_PASSWORD_NEEDED &&
      !run->retried) {
    // A waiter that came later may have brought the password the first one
    // lacked (or got wrong): one more try with it.
    for (BridgeInstallWaiter* waiter = state.sudo_first; waiter; waiter = waiter->next) {
      // Skips waiters that bring nothing new, among them the one whose password was just tried. If
      // the first waiter had none, the second none and the third "x", the third's is tried.
      if (!waiter->password ||
          same_secret(waiter->password, waiter->password_length, run->password, run->password_length))
        continue;
      // Set before the check starts, so a second refusal ends the run for all waiters, even if yet
      // another password is queued.
      run->retried = true;
      sudo_check_start(run, waiter->password, waiter->password_length);
      return;
    }
  }
  install_finish(run, run->error.error);
}

// Replaces the run's password and starts a check with it. The old copy is freed first, so password
// must not point to run->password; callers pass a waiter's own text.
void sudo_check_start(InstallRun* run, const char* password, size_t password_length) {
  ssh_secret_free(run->password, run->password_length);
  run->password = nullptr;
  run->password_length = 0;
  if (password) {
    run->password = ssh_secret_copy(password, password_length);
    if (!run->password) {
      install_finish(run, install_error(kCheckCommand));
      return;
    }
    run->password_length = password_length;
  }
  if (!bridge_script_sudo_check(&run->script, run->password, run->password_length)) {
    install_finish(run, install_error(kCheckCommand));
    return;
  }
  // Without separate input the script's own input is sent, which is how the password line reaches
  // sudo. The false keeps the check from running once the pool is stopping.
  install_run_script(run->pool, &run->script, nullptr, 0, false, on_sudo_checked, run);
}

// Keeps a standalone check alive until its completion. Unlike an InstallRun it has no waiters and
// no retry.
struct SudoCheck {
  BridgeScript script;
  BridgeSudoCheckCallback callback;
  void* user_data;
};

void on_checked(void* data, const CommandResult* result, SshError error) {
  auto* check = static_cast<SudoCheck*>(data);
  bridge_script_free(&check->script);
  OwnedError outcome{};
  bool needs_password = false;
  read_sudo_check(&outcome, result, error, &needs_password);
  // The error's text belongs to outcome and is freed right after the call, so a callback that
  // needs it longer has to copy it.
  check->callback(check->user_data, outcome.error);
  owned_error_clear(&outcome);
  delete check;
}

}  // namespace

void bridge_install_ensure_sudo(SessionPool* pool, const char* password, size_t password_length,
                                BridgeInstallCallback callback, void* user_data) {
  dispatch_assert_queue(pool->queue);
  InstallRun* run = install_enqueue(pool, true, password, password_length, callback, user_data);
  // No run means the caller was answered from the installed copy or has joined an installation
  // that is under way.
  if (!run) return;
  // Checked after queueing, so that the refusal goes through install_finish, which answers the
  // waiter and undoes the in-progress count.
  if (ssh_pool_remote_is_windows(pool)) {
    install_finish(run, install_error(kWindows));
    return;
  }
  sudo_check_start(run, password, password_length);
}

void bridge_install_check_sudo(SessionPool* pool, const char* password, size_t password_length,
                               BridgeSudoCheckCallback callback, void* user_data) {
  dispatch_assert_queue(pool->queue);
  auto* check = new (std::nothrow) SudoCheck{};
  // The length is ignored when there is no password. Both kinds of failure share this branch,
  // since deleting a null check does nothing.
  if (!check || !bridge_script_sudo_check(&check->script, password, password ? password_length : 0)) {
    delete check;
    callback(user_data, install_error(kCheckCommand));
    return;
  }
  check->callback = callback;
  check->user_data = user_data;
  install_run_script(pool, &check->script, nullptr, 0, false, on_checked, check);
}
