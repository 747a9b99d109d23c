// Installation of the socket-bridge helper on a pool's server: the remote
// platform (detected once per pool), the user's private copy and the
// root-owned copy for sudo bridges (each installed once, on first need, and
// removed when the pool shuts down), and the sudo check that goes before
// anything runs under sudo. It runs remote commands only; starting the
// helper is the bridge manager's and the socket service's business.
//
// Everything here runs on the pool's control queue, commands through
// ssh_command_run_queued. Callers that wait for the same installation are
// answered in arrival order with the same outcome. Errors are kind 1 code 10,
// except code 12 (a sudo password is needed, or the given one was refused),
// the closing error, and the loader's own errors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/ssh_error.h"

struct SessionPool;
struct PlatformWaiter;
struct BridgeInstallWaiter;

// path is the installed executable (owned by the pool until the removal);
// empty on failure.
using BridgeInstallCallback = void (*)(void* user_data, const char* path, size_t length, SshError error);
// platform is the detection command's whole standard output.
using BridgePlatformCallback = void (*)(void* user_data, const char* platform, size_t length, SshError error);
using BridgeSudoCheckCallback = void (*)(void* user_data, SshError error);

// The installation state a pool carries (SessionPool::install).
struct BridgeInstallState {
  char* platform;  // cached for the pool's life once known
  size_t platform_length;
  PlatformWaiter* platform_first;  // a detection runs while this is set
  PlatformWaiter* platform_last;
  char* user_path;
  size_t user_path_length;
  BridgeInstallWaiter* user_first;
  BridgeInstallWaiter* user_last;
  uint64_t user_in_progress;  // holds the pool's shutdown back
  char* sudo_path;
  size_t sudo_path_length;
  BridgeInstallWaiter* sudo_first;
  BridgeInstallWaiter* sudo_last;
  uint64_t sudo_in_progress;
  uint8_t sudo_needs_password;
  // The password the sudo copy was installed with, kept (and wiped when
  // dropped) while that copy exists: its removal needs it too.
  char* sudo_password;
  size_t sudo_password_length;
};

// The user's copy: at once when installed, else after the one installation
// that the first waiter starts.
void bridge_install_ensure(SessionPool* pool, BridgeInstallCallback callback, void* user_data);
// The root-owned copy (POSIX servers only). The password (or none) is
// borrowed until the callback has run. When sudo refuses a password, or
// wants one that was not given, and a later waiter brought a password, the
// check is tried once more with it.
void bridge_install_ensure_sudo(SessionPool* pool, const char* password, size_t password_length,
                                BridgeInstallCallback callback, void* user_data);
// The remote platform text ("x86_64 glibc\n", "AMD64 windows\r\n").
void bridge_install_detect_platform(SessionPool* pool, BridgePlatformCallback callback, void* user_data);
// Whether sudo runs commands for the SSH user, with the password when one
// is given (tried once: sudo gets the password line and then the end of its
// input). Kind 0, or code 12 when a password is needed or was refused, or
// sudo's own message (kind 1 code 10). The password is borrowed for the call.
void bridge_install_check_sudo(SessionPool* pool, const char* password, size_t password_length,
                               BridgeSudoCheckCallback callback, void* user_data);
// Forgets an installed copy that is no longer there (its bridge or service
// command exited 126 or 127, or said bridge_script_helper_missing), so that
// the next ensure installs it again. Nothing happens for another path.
void bridge_install_forget(SessionPool* pool, const char* path, size_t length);
// Removes both copies from the server; done(user_data) once every removal
// command has finished (at once when there is nothing to remove). A copy
// that could not be removed is logged as such.
void bridge_install_remove_all(SessionPool* pool, void (*done)(void* user_data), void* user_data);
// The pool's final free: the cached texts, the kept password wiped.
void bridge_install_free(SessionPool* pool);
