// The POSIX shell scripts that look for Ivrel Dazi on a server, name the
// server's platform and install the companion there. They run as SSH exec
// commands under the account's login shell; what they print is read by
// companion_answer.h. Windows servers get the helper's pseudo-commands
// instead, so nothing here speaks PowerShell.
#pragma once

#include <glib.h>

// Prints the companion's socket path (Linux) or launchd path (macOS) when it
// runs, nothing (status 0) when it does not; status 1 on other systems.
extern const char COMPANION_DISCOVERY_SCRIPT[];
// Prints "<machine> <darwin|glibc|musl>" and a line feed.
extern const char COMPANION_PLATFORM_SCRIPT[];

// The script that receives the install script followed by the archive on
// standard input, checks the byte count, runs the install script with
// ZADUZUDER_INSTALL_ARCHIVE and prints the companion's socket once it
// answers. New text.
char* companion_upload_script(gsize script_size, gsize archive_size);
