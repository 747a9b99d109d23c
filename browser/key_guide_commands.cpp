/*
 * Checks a public key line and places it into a shell script or a PowerShell script for the user
 * to paste. Building a command begins with the check, since the templates put the line between
 * quotes without escaping and rely on the narrow character set that the check allows. The command
 * that enables SSH takes no input and is a fixed text.
 */
#include "browser/key_guide_commands.h"

#include <string.h>

// The SSH wire form of an ed25519 public key: length 11, "ssh-ed25519",
// length 32, then the 32-byte key.
static const unsigned char kEd25519BlobPrefix[] = {0,   0,   0,   11,  's', 's', 'h', '-', 'e', 'd',
                                                   '2', '5', '5', '1', '9', 0,   0,   0,   32};
// The prefix has 4 + 11 + 4 = 19 bytes, and the 32-byte key brings it to 51.
#define ED25519_BLOB_LENGTH 51

// Narrows the line in stages: raw bytes first, then the shape of the text, then the decoded key.
// Each stage relies on the one before it, so their order matters.
gboolean key_guide_check_line(const char* line, gsize length) {
  // A NUL has to be refused here, because g_strndup stops at it and the bytes behind it would go
  // unchecked. The length limit also bounds the copy and the regex work.
  if (line == NULL || length > KEY_GUIDE_LINE_MAX || memchr(line, '\0', length) != NULL ||
      memchr(line, '\r', length) != NULL || memchr(line, '\n', length) != NULL)
    return FALSE;
  // Outside bytes need not end in a NUL.
  char* text = g_strndup(line, length);
  // The pattern admits no quotes, backslashes, dollar signs or percent signs, and single spaces
  // only as separators. G_REGEX_DOLLAR_ENDONLY stops $ from matching before a final newline.
  if (!g_regex_match_simple("^ssh-ed25519 [A-Za-z0-9+/]+={0,2}( [A-Za-z0-9._-]+)?$", text, G_REGEX_DOLLAR_ENDONLY,
                            (GRegexMatchFlags)0)) {
    g_free(text);
    return FALSE;
  }
  // The match guarantees the first space, so parts[1] exists and holds the base64 text.
  gchar** parts = g_strsplit(text, " ", 3);
  g_free(text);
  gsize blob_length = 0;
  guchar* blob = g_base64_decode(parts[1], &blob_length);
  // Only the canonical text of the blob: GLib's decoder skips what it does
  // not know and ignores stray padding.
  char* again = g_base64_encode(blob, blob_length);
  // The length is tested first, so memcmp never reads past a short blob. As 51 divides by 3, an
  // accepted key is exactly 68 base64 characters with no padding.
  gboolean ok = blob_length == ED25519_BLOB_LENGTH && strcmp(again, parts[1]) == 0 &&
                memcmp(blob, kEd25519BlobPrefix, sizeof kEd25519BlobPrefix) == 0;
  g_free(again);
  g_free(blob);
  g_strfreev(parts);
  return ok;
}

// The values sit between single quotes: the line check leaves no quote in
// them. The parentheses keep set -eu and the umask out of the shell the
// user pastes this into.
static const char kPosixTemplate[] =
    "(\n"
    "set -eu\n"
    "umask 077\n"
    "mkdir -p \"$HOME/.ssh\"\n"
    "chmod 700 \"$HOME/.ssh\"\n"
    "touch \"$HOME/.ssh/authorized_keys\"\n"
    "chmod 600 \"$HOME/.ssh/authorized_keys\"\n"
    "if ! awk -v key='%s' '{ for (i = 1; i < NF; i++) if ($i == \"ssh-ed25519\" && $(i + 1) == key) found = 1 } "
    "END { exit !found }' \"$HOME/.ssh/authorized_keys\"; then\n"
    "  printf '\\n%%s\\n' '%s' >> \"$HOME/.ssh/authorized_keys\"\n"
    "fi\n"
    ")";

// An administrator's keys go to the file sshd reads for administrators. A
// non-elevated administrator holds the Administrators group only as a
// deny-only claim, which the identity's groups leave out: both count.
static const char kWindowsTemplate[] =
    "& {\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$key = '__KEY__'\n"
    "$identity = [Security.Principal.WindowsIdentity]::GetCurrent()\n"
    "$principal = New-Object Security.Principal.WindowsPrincipal($identity)\n"
    "$admins = New-Object Security.Principal.SecurityIdentifier('S-1-5-32-544')\n"
    "$system = New-Object Security.Principal.SecurityIdentifier('S-1-5-18')\n"
    "$denyOnly = @($identity.Claims | Where-Object { $_.Type -like '*/denyonlysid' -and $_.Value -eq $admins.Value })\n"
    "$isAdmin = ($identity.Groups -contains $admins) -or ($denyOnly.Count -gt 0)\n"
    "if ($isAdmin -and -not $principal.IsInRole($admins)) {\n"
    "  throw 'Open PowerShell with Run as administrator, using this same Windows account, and run this command "
    "again.'\n"
    "}\n"
    "if ($isAdmin) {\n"
    "  $dir = Join-Path $env:ProgramData 'ssh'\n"
    "  $file = Join-Path $dir 'administrators_authorized_keys'\n"
    "  $owner = $admins\n"
    "} else {\n"
    "  $dir = Join-Path $HOME '.ssh'\n"
    "  $file = Join-Path $dir 'authorized_keys'\n"
    "  $owner = $identity.User\n"
    "}\n"
    "foreach ($path in @($dir, $file)) {\n"
    "  if (Test-Path -LiteralPath $path) {\n"
    "    $item = Get-Item -LiteralPath $path -Force\n"
    "    if ($item.Attributes -band [IO.FileAttributes]::ReparsePoint) {\n"
    "      throw ('Refusing to change a linked path: ' + $path)\n"
    "    }\n"
    "  }\n"
    "}\n"
    "New-Item -ItemType Directory -Force -Path $dir | Out-Null\n"
    "if (-not (Test-Path -LiteralPath $file)) { New-Item -ItemType File -Path $file | Out-Null }\n"
    "$acl = New-Object Security.AccessControl.FileSecurity\n"
    "$acl.SetAccessRuleProtection($true, $false)\n"
    "$acl.SetOwner($owner)\n"
    "$granted = @()\n"
    "foreach ($sid in @($owner, $system, $admins)) {\n"
    "  if ($granted -notcontains $sid.Value) {\n"
    "    $granted += $sid.Value\n"
    "    $acl.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule($sid, 'FullControl', "
    "'Allow')))\n"
    "  }\n"
    "}\n"
    "Set-Acl -LiteralPath $file -AclObject $acl\n"
    "$fields = $key.Split(' ')\n"
    "$pattern = '^\\s*' + [regex]::Escape($fields[0] + ' ' + $fields[1]) + '(\\s|$)'\n"
    "$text = [IO.File]::ReadAllText($file)\n"
    "$present = $false\n"
    "foreach ($line in ($text -split \"`n\")) { if ($line -match $pattern) { $present = $true } }\n"
    "if (-not $present) {\n"
    "  $prefix = ''\n"
    "  if ($text.Length -gt 0 -and -not $text.EndsWith(\"`n\")) { $prefix = \"`r`n\" }\n"
    "  [IO.File]::AppendAllText($file, $prefix + $key + \"`r`n\", (New-Object Text.UTF8Encoding($false)))\n"
    "}\n"
    "Write-Output ('Key authorized for ' + $identity.Name + ' in ' + $file)\n"
    "}";

// Can be run again without harm to an earlier set-up: the capability is added only when it is not
// installed, and an existing firewall rule is updated instead of duplicated. The rule covers the
// Private and Domain profiles only, which is why the guide asks for a Private network. The & { }
// block keeps the error preference out of the user's session.
static const char kWindowsEnableSsh[] =
    "& {\n"
    "$ErrorActionPreference = 'Stop'\n"
    "$capability = Get-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0'\n"
    "if ($capability.State -ne 'Installed') { Add-WindowsCapability -Online -Name 'OpenSSH.Server~~~~0.0.1.0' | "
    "Out-Null }\n"
    "Set-Service -Name sshd -StartupType Automatic\n"
    "Start-Service sshd\n"
    "if (Get-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -ErrorAction SilentlyContinue) {\n"
    "  Set-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -Enabled True -Direction Inbound -Action Allow "
    "-Profile Private,Domain\n"
    "} else {\n"
    "  New-NetFirewallRule -Name 'OpenSSH-Server-In-TCP' -DisplayName 'OpenSSH Server (sshd)' -Enabled True "
    "-Direction Inbound -Protocol TCP -LocalPort 22 -Action Allow -Profile Private,Domain | Out-Null\n"
    "}\n"
    "}";

const char* key_guide_windows_enable_ssh_command(void) { return kWindowsEnableSsh; }

char* key_guide_build_authorize_command(const char* line, gboolean windows) {
  if (line == NULL || !key_guide_check_line(line, strlen(line))) return NULL;
  if (windows) {
    // The placeholder occurs once, so the split gives two pieces and the join puts line between
    // them. Unlike a printf format, this leaves the script text free of escapes.
    gchar** pieces = g_strsplit(kWindowsTemplate, "__KEY__", -1);
    char* command = g_strjoinv(line, pieces);
    g_strfreev(pieces);
    return command;
  }
  gchar** parts = g_strsplit(line, " ", 3);
  // awk compares only the base64 part, so a key already present under another comment is not added
  // twice, while the whole line is what gets appended. The doubled percent sign in the template
  // leaves a single one for the shell's own printf, whose leading newline keeps the key off an
  // unterminated last line.
  char* command = g_strdup_printf(kPosixTemplate, parts[1], line);
  g_strfreev(parts);
  return command;
}
