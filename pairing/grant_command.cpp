// The grant's remote command. The POSIX line keeps "!" out (csh-family login
// shells expand it even inside quotes) and holds no backslash or line break,
// so it reaches sh unchanged from any login shell. The key is checked before
// it goes into either script: only letters, digits, "+", "/", "=", "-" and
// one space remain.
#include "pairing/grant_command.h"

#include <glib.h>

#include "pairing/pairing_codec.h"
#include "pairing/pairing_error.h"
#include "pairing/pairing_identity.h"

namespace {

// Limits how much remote error output can end up in the message shown to the user.
constexpr size_t kStandardErrorMax = 8192;
constexpr char kPowerShell[] =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
    "-EncodedCommand ";

// The key-installation script block; the trailer prints the marker only
// after it finished without error.
constexpr char kWindowsScriptBlock[] = R"PS(& {
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false
$key = [Console]::In.ReadLine()
if ([string]::IsNullOrWhiteSpace($key)) { throw 'No public key was provided.' }
$key = $key.Trim()
$id = [Security.Principal.WindowsIdentity]::GetCurrent()
$admins = New-Object Security.Principal.SecurityIdentifier 'S-1-5-32-544'
$member = @($id.Claims | Where-Object { $_.Value -eq $admins.Value }).Count -gt 0
if ($member -and -not ([Security.Principal.WindowsPrincipal]$id).IsInRole($admins)) {
  throw 'This SSH session cannot update administrator keys. Ask the Windows administrator to authorize the public key locally.'
}
if ($member) {
  $dir = Join-Path $env:ProgramData 'ssh'
  $file = Join-Path $dir 'administrators_authorized_keys'
  $owner = $admins
} else {
  $dir = Join-Path $env:USERPROFILE '.ssh'
  $file = Join-Path $dir 'authorized_keys'
  $owner = $id.User
}
foreach ($path in @($dir, $file)) {
  if (Test-Path -LiteralPath $path) {
    if ((Get-Item -LiteralPath $path -Force).Attributes -band [IO.FileAttributes]::ReparsePoint) {
      throw ('Refusing to change a linked path: ' + $path)
    }
  }
}
if (-not (Test-Path -LiteralPath $dir)) { New-Item -ItemType Directory -Path $dir -Force | Out-Null }
if (-not (Test-Path -LiteralPath $file)) { New-Item -ItemType File -Path $file -Force | Out-Null }
$acl = New-Object Security.AccessControl.FileSecurity
$acl.SetAccessRuleProtection($true, $false)
$acl.SetOwner($owner)
$seen = @{}
foreach ($sid in @($owner, (New-Object Security.Principal.SecurityIdentifier 'S-1-5-18'), $admins)) {
  if (-not $seen.ContainsKey($sid.Value)) {
    $seen[$sid.Value] = $true
    $acl.AddAccessRule((New-Object Security.AccessControl.FileSystemAccessRule $sid, 'FullControl', 'Allow'))
  }
}
Set-Acl -LiteralPath $file -AclObject $acl
$fields = $key.Split(' ')
$prefix = $fields[0] + ' ' + $fields[1]
$text = [IO.File]::ReadAllText($file)
$present = $false
foreach ($line in ($text -split "`n")) {
  $rest = $line.TrimStart()
  if ($rest.StartsWith($prefix, [StringComparison]::Ordinal)) {
    $after = $rest.Substring($prefix.Length)
    if ($after.Length -eq 0 -or [char]::IsWhiteSpace($after[0])) { $present = $true }
  }
}
if (-not $present) {
  $add = ''
  if ($text.Length -gt 0 -and -not $text.EndsWith("`n")) { $add = "`r`n" }
  [IO.File]::AppendAllText($file, $add + $key + "`r`n", (New-Object System.Text.UTF8Encoding $false))
}
Write-Output ('Key authorized for ' + $id.Name + ' in ' + $file)
})PS";

// Key type and key text of a validated line, without its comment.
std::string key_without_comment(const std::string& line) {
  // "ssh-ed25519 AAAA laptop" has its second space after "AAAA", so "ssh-ed25519 AAAA" is
  // returned. A line with fewer than two spaces comes back whole.
  size_t first = line.find(' ');
  size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
  return second == std::string::npos ? line : line.substr(0, second);
}

// With "set -eu" a failing step ends the script, so the marker is not echoed. The umask makes new
// files private from the start, and chmod tightens existing ones. Linked paths are refused. grep
// looks for the key as a whole literal line and appends it only when absent; the bare echo before
// it ends a last line that lacks a newline. The key stands inside two levels of quotes, so it must
// contain no quote or dollar sign.
std::string posix_command(const std::string& key) {
  return "sh -c 'set -eu; umask 077; d=\"$HOME/.ssh\"; f=\"$d/authorized_keys\"; "
         "if [ -L \"$d\" ] || [ -L \"$f\" ]; then exit 1; fi; "
         "mkdir -p \"$d\"; chmod 700 \"$d\"; touch \"$f\"; chmod 600 \"$f\"; "
         "grep -Fqx \"" +
         key + "\" \"$f\" || { echo; echo \"" + key + "\"; } >> \"$f\"; echo " + PAIRING_GRANT_MARKER + "'";
}

}  // namespace

// The script does not contain the key but reads it from standard input, so its length is the same
// for every key. "Stop" turns cmdlet errors into terminating ones, which keeps the trailer from
// running after a failure. Members of the administrators group get the key in the shared file
// under ProgramData, others in their own profile. A line with the same key type and text counts as
// present whatever comment follows it.
std::string pairing_windows_grant_script() {
  return std::string("$ErrorActionPreference='Stop'\n") + kWindowsScriptBlock + "\nWrite-Output '" +
         PAIRING_GRANT_MARKER + "'\n";
}

GrantCommand pairing_build_authorize_command(const std::string& public_key_line, bool windows) {
  // Called for its exception alone. It has to come first, because posix_command puts the key into
  // shell text without escaping it.
  pairing_parse_public_key(public_key_line);
  std::string key = key_without_comment(public_key_line);
  if (!windows) return {posix_command(key), ""};
  std::string script = pairing_windows_grant_script();
  GError* error = NULL;
  gsize length = 0;
  // PowerShell's -EncodedCommand expects Base64 of UTF-16LE text. The byte count from g_convert is
  // needed, as ASCII text in this encoding has a zero in every second byte. The encoding also
  // grows the line: 300 ASCII characters become 600 bytes and then 800 Base64 characters.
  char* utf16 =
      g_convert(script.data(), static_cast<gssize>(script.size()), "UTF-16LE", "UTF-8", NULL, &length, &error);
  if (utf16 == NULL) {
    std::string text = error->message;
    g_error_free(error);
    throw PairingError(text);
  }
  std::string encoded = pairing_base64_encode(reinterpret_cast<const uint8_t*>(utf16), length, false);
  g_free(utf16);
  // The newline ends the line that the script's ReadLine waits for.
  return {kPowerShell + encoded, key + "\n"};
}

std::string pairing_grant_command_outcome(uint32_t error_kind, const std::string& error_message, bool has_result,
                                          int32_t exit_status, const std::string& standard_output,
                                          const std::string& standard_error) {
  // An SSH error outranks any result. The fallback text keeps a missing message from returning "",
  // which the caller reads as success.
  if (error_kind != 0) {
    std::string text = error_message.empty() ? "SSH authorization failed." : error_message;
    if (!text.empty()) return text;
  }
  // Exit status 0 alone is not enough, since a server may run something else in place of the
  // command and still report 0. The marker may stand anywhere, so a banner printed before it does
  // no harm.
  if (has_result && exit_status == 0 && standard_output.find(PAIRING_GRANT_MARKER) != std::string::npos) return "";
  if (has_result && !standard_error.empty()) {
    // The cut can split a multi-byte character, so the text is made valid UTF-8 after cutting, not
    // before. g_strstrip works in place, so trimmed points into valid and only valid is freed.
    std::string cut = standard_error.substr(0, kStandardErrorMax);
    char* valid = g_utf8_make_valid(cut.data(), static_cast<gssize>(cut.size()));
    char* trimmed = g_strstrip(valid);
    std::string text =
        std::string("SSH key authorization failed: ") + trimmed + "\n\nA partially installed key may remain.";
    g_free(valid);
    return text;
  }
  // Reached without a result, or when standard error is empty and either the status is not 0 or
  // the marker is absent.
  return "The server did not confirm key authorization. Check SSH configuration and permissions; a partially "
         "installed key may remain.";
}
