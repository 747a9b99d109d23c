// The texts of the new-key guide that run on a server: the check of the
// public key line the launcher generated, the setup command that authorizes
// it (a POSIX shell script, or a PowerShell script for Windows) and the
// PowerShell command that enables SSH on Windows. No widgets; nothing here
// runs anything.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

#define KEY_GUIDE_LINE_MAX 16384

// Whether line is one "ssh-ed25519 <base64> [comment]" line whose key blob
// is the 51-byte SSH wire form of an ed25519 key. length is the line's
// length in bytes (the line may hold NUL bytes from outside).
gboolean key_guide_check_line(const char* line, gsize length);

// The setup command for line (new text), or NULL when the line is refused.
char* key_guide_build_authorize_command(const char* line, gboolean windows);

// The PowerShell command that installs, starts and opens OpenSSH Server.
const char* key_guide_windows_enable_ssh_command(void);

G_END_DECLS
