// The server homepage: a URL that the server's administrator or user wrote
// into a small "homepage" file on the server, the user's file first, else
// the system-wide one. The lookup reads the files with a short remote
// command (a POSIX shell script, or a PowerShell command on Windows
// servers) and checks what comes back.
//
//   user scope:   $XDG_CONFIG_HOME/ivrelssh/homepage (when absolute), else
//                 $HOME/.config/ivrelssh/homepage; macOS
//                 $HOME/Library/Application Support/org.ivrelssh/homepage;
//                 Windows %LOCALAPPDATA%\IvrelSSH/homepage
//   system scope: /etc/ivrelssh/homepage; macOS
//                 /Library/Application Support/org.ivrelssh/homepage;
//                 Windows %ProgramData%\IvrelSSH/homepage
//
// A missing or blank user file falls back to the system file; a user file
// that exists but cannot be read is an error.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ssh/core/session_pool.h"
#include "ssh/core/ssh_error.h"

// Valid only during the callback; the texts are not NUL-terminated.
struct HomepageResult {
  const char* url;  // without surrounding white space
  size_t url_length;
  const char* path;  // the file that held it, as the server printed it
  size_t path_length;
};

// Exactly once, on the control queue: a result and kind 0 when a URL was
// found, none and kind 0 when no file gives one, none and the error
// otherwise. (When the lookup cannot even be allocated, at once on the
// calling thread.)
using HomepageCallback = void (*)(void* user_data, const HomepageResult* result, SshError error);

// Any thread.
void ssh_homepage_lookup(SessionPool* pool, HomepageCallback callback, void* user_data);

// ------------------------------------------------------- library internals

// The remote command that reads one scope's file.
const char* ssh_homepage_command(bool system_scope, bool windows, size_t* length);

enum HomepageCheck : int {
  HOMEPAGE_FOUND = 0,   // *result is set (it points into the output)
  HOMEPAGE_ABSENT = 1,  // no file, or a blank one
  HOMEPAGE_ERROR = 2,   // *error is set; its text block goes to *owned
};

// Checks a scope command's output and exit status.
int ssh_homepage_check(const unsigned char* output, size_t length, int32_t exit_status, HomepageResult* result,
                       SshError* error, char** owned);
