// The Windows texts of the bridge client: the helper's bridge and service
// commands, its companion actions, its install and removal, and the
// PowerShell -EncodedCommand form they travel in when a path needs quoting.
// The SSH server's default shell (cmd.exe or PowerShell) reads them; nothing
// here is POSIX.
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/bridge/bridge_script_text.h"

namespace {

// Builds command lines for a Windows SSH server as heap strings the caller frees, giving null when
// an input is refused or memory runs out. A plain path goes out as it is; other paths and the
// longer scripts become UTF-16LE, then base64, behind a fixed powershell.exe prefix. The install
// and uninstall texts are joined from shared pieces whose order matters, since later pieces read
// variables that earlier ones set. The script that looks for an installed helper likewise needs
// its argument variable set in front of it.
constexpr char kPowerShell[] =
    "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
    "-OutputFormat Text -EncodedCommand ";

// Who runs the script, whether as an administrator, and the folder that
// holds the staging directories of each.
constexpr char kIdentity[] =
    "$ErrorActionPreference='Stop';"
    "$ivrelIdentity=[Security.Principal.WindowsIdentity]::GetCurrent();"
    "$ivrelAdmin=([Security.Principal.WindowsPrincipal]$ivrelIdentity).IsInRole("
    "[Security.Principal.WindowsBuiltInRole]::Administrator);";
// Reads $ivrelAdmin, so it has to follow kIdentity. Install and uninstall both use it, which makes
// them agree on the folder when they run under the same account and rights.
constexpr char kStagingRoot[] =
    "if($ivrelAdmin){$ivrelRoot=[Environment]::GetFolderPath('CommonApplicationData')}"
    "else{$ivrelRoot=[Environment]::GetFolderPath('LocalApplicationData')};";

// Finds and starts the copy of the helper that the companion product
// installed, checking every step of its path: no reparse points anywhere,
// and for an administrator only trusted owners and no rule that lets anyone
// else replace a step (rules that only pass on to children do not count).
constexpr char kInstalledHelper[] = R"PS($ErrorActionPreference='Stop'
$ivrelIdentity=[Security.Principal.WindowsIdentity]::GetCurrent()
$ivrelAdmin=([Security.Principal.WindowsPrincipal]$ivrelIdentity).IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)
$ivrelTrusted=@('S-1-5-18','S-1-5-32-544','S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464')
function Test-IvrelBridgePath([string]$Path,[bool]$Directory,[bool]$Creation){
$attributes=[int][IO.File]::GetAttributes($Path)
if(((($attributes -band 16) -ne 0) -ne $Directory) -or (($attributes -band 1024) -ne 0)){throw 'Unsafe bridge path'}
if(-not $ivrelAdmin){return}
$acl=Get-Acl -LiteralPath $Path
if($ivrelTrusted -notcontains $acl.GetOwner([Security.Principal.SecurityIdentifier]).Value){throw 'Untrusted bridge owner'}
$mask=0xD0156
if($Creation){$mask=0xD0040}
foreach($rule in $acl.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])){
if((([int]$rule.PropagationFlags) -band 2) -ne 0){continue}
if($rule.AccessControlType -ne [Security.AccessControl.AccessControlType]::Allow){continue}
if((([long]$rule.FileSystemRights) -band $mask) -eq 0){continue}
if($ivrelTrusted -notcontains $rule.IdentityReference.Value){throw 'Writable elevated bridge path'}
}
}
if($ivrelAdmin){
$ivrelFolder=[Environment]::GetFolderPath('CommonApplicationData')
Test-IvrelBridgePath ([IO.Path]::GetPathRoot($ivrelFolder)) $true $true
Test-IvrelBridgePath $ivrelFolder $true $true
foreach($ivrelPart in @('IvrelSSH','Users',$ivrelIdentity.User.Value)){
$ivrelFolder=Join-Path $ivrelFolder $ivrelPart
Test-IvrelBridgePath $ivrelFolder $true $false
}
}else{
$ivrelFolder=Join-Path ([Environment]::GetFolderPath('LocalApplicationData')) 'IvrelSSH'
Test-IvrelBridgePath $ivrelFolder $true $false
}
$ivrelCurrent=Join-Path $ivrelFolder 'current.txt'
Test-IvrelBridgePath $ivrelCurrent $false $false
$ivrelVersion=([IO.File]::ReadAllText($ivrelCurrent)).Trim()
if($ivrelVersion -cnotmatch '\A[0-9a-f]{64}\z'){throw 'Invalid bridge version'}
$ivrelFolder=Join-Path $ivrelFolder 'versions'
Test-IvrelBridgePath $ivrelFolder $true $false
$ivrelFolder=Join-Path $ivrelFolder $ivrelVersion
Test-IvrelBridgePath $ivrelFolder $true $false
$ivrelExe=Join-Path $ivrelFolder 'ivrel-socket-bridge.exe'
Test-IvrelBridgePath $ivrelExe $false $false
$ivrelStart=New-Object Diagnostics.ProcessStartInfo
$ivrelStart.FileName=$ivrelExe
$ivrelStart.Arguments=$ivrelBridgeArguments
$ivrelStart.UseShellExecute=$false
$ivrelProcess=[Diagnostics.Process]::Start($ivrelStart)
$ivrelProcess.WaitForExit()
exit $ivrelProcess.ExitCode
)PS";

// The staging directory gets an ACL of its own (SYSTEM, Administrators and,
// for a plain user, the user) before anything is written into it.
constexpr char kInstallMakeStaging[] =
    "if(Test-Path -LiteralPath $ivrelStaging){throw 'Bridge staging already exists'};"
    "$ivrelSddl='D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)';"
    "if(-not $ivrelAdmin){$ivrelSddl+='(A;OICI;FA;;;'+$ivrelIdentity.User.Value+')'};"
    "$ivrelSecurity=New-Object Security.AccessControl.DirectorySecurity;"
    "$ivrelSecurity.SetSecurityDescriptorSddlForm($ivrelSddl);"
    "[void][IO.Directory]::CreateDirectory($ivrelStaging,$ivrelSecurity);"
    "if((([int][IO.File]::GetAttributes($ivrelStaging)) -band 1024) -ne 0){throw 'Unsafe bridge staging'};"
    "if($ivrelAdmin){$ivrelAcl=Get-Acl -LiteralPath $ivrelStaging;"
    "$ivrelOwners=@('S-1-5-18','S-1-5-32-544');"
    "if($ivrelOwners -notcontains $ivrelAcl.GetOwner([Security.Principal.SecurityIdentifier]).Value)"
    "{throw 'Untrusted elevated bridge owner'};"
    "foreach($ivrelRule in $ivrelAcl.GetAccessRules($true,$true,[Security.Principal.SecurityIdentifier])){"
    "if($ivrelRule.AccessControlType -eq [Security.AccessControl.AccessControlType]::Allow -and "
    "(([long]$ivrelRule.FileSystemRights) -band 0xD0156) -ne 0 -and "
    "$ivrelOwners -notcontains $ivrelRule.IdentityReference.Value){throw 'Writable elevated bridge staging'}}};";
// Needs $ivrelStaging, $ivrelLimit and $ivrelSize set before it. ReadLine drops the line ends, so
// only base64 characters count against the limit, and the text is refused before it grows past it.
// The decoded length must then match exactly, and CreateNew fails if the file is already there.
// The last statement prints the helper's path behind a fixed label.
constexpr char kInstallReceive[] =
    "$ivrelText=New-Object Text.StringBuilder;"
    "while(($ivrelLine=[Console]::In.ReadLine()) -ne $null){"
    "if($ivrelText.Length+$ivrelLine.Length -gt $ivrelLimit){throw 'Oversized bridge upload'};"
    "[void]$ivrelText.Append($ivrelLine)};"
    "$ivrelBytes=[Convert]::FromBase64String($ivrelText.ToString());"
    "if($ivrelBytes.Length -ne $ivrelSize){throw 'Truncated bridge upload'};"
    "$ivrelExe=Join-Path $ivrelStaging 'ivrel-socket-bridge.exe';"
    "$ivrelStream=New-Object IO.FileStream($ivrelExe,[IO.FileMode]::CreateNew,[IO.FileAccess]::Write,"
    "[IO.FileShare]::None);"
    "$ivrelStream.Write($ivrelBytes,0,$ivrelBytes.Length);$ivrelStream.Flush($true);$ivrelStream.Close();"
    "[Console]::OutputEncoding=New-Object Text.UTF8Encoding($false);"
    "[Console]::Out.Write('IVREL_SOCKET_BRIDGE_EXECUTABLE='+$ivrelExe+[char]10)";

// The removal is recursive, so the path must first have the shape the install gives it: the
// staging root, one IvrelSSH-Bridge- folder with an id, then the helper's file name. The names are
// compared with case, the root without it. TrimEnd matters because GetDirectoryName returns a
// folder below a drive root with no backslash at its end.
constexpr char kUninstallCheck[] =
    "$ivrelDir=[IO.Path]::GetDirectoryName($ivrelExe);"
    "if([IO.Path]::GetFileName($ivrelExe) -cne 'ivrel-socket-bridge.exe' -or "
    "[IO.Path]::GetDirectoryName($ivrelDir) -ine $ivrelRoot.TrimEnd('\\') -or "
    "[IO.Path]::GetFileName($ivrelDir) -cnotmatch '\\AIvrelSSH-Bridge-[A-Za-z0-9_-]+\\z')"
    "{throw 'Invalid bridge cleanup path'};"
    "Remove-Item -LiteralPath $ivrelDir -Recurse -Force";

// A path cmd.exe and PowerShell both take as one plain word.
bool bare_path(const char* path, size_t length) {
  if (!path || length <= 3) return false;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    // Space, quotes, & and / are not in the set, so C:\Program Files\x.exe takes the encoded form
    // while C:\tools\x.exe stays as it is.
    if (!(std::isalnum(c) || c == '-' || c == '.' || c == ':' || c == '\\' || c == '_')) return false;
  }
  return true;
}

// The id is pasted as it stands into a single-quoted PowerShell string and becomes part of a
// folder name, so no quote or path separator may pass. The accepted characters match the pattern
// in kUninstallCheck; widening one without the other would create folders that the uninstall
// refuses.
bool windows_install_id(const char* id, size_t length) {
  if (!id || length == 0 || length > 128) return false;
  for (size_t i = 0; i < length; ++i) {
    auto c = static_cast<unsigned char>(id[i]);
    if (!(std::isalnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// The code points of strict UTF-8, as UTF-16LE bytes appended to `out`;
// false for anything else (overlong forms, surrogates, values above
// U+10FFFF, stray or truncated sequences).
bool utf16le_of_utf8(const unsigned char* text, size_t length, ScriptText& out) {
  // Low byte first: U+20AC goes out as AC 20.
  auto unit = [&](uint32_t u) {
    char bytes[2] = {static_cast<char>(u & 0xFF), static_cast<char>(u >> 8)};
    out.add(bytes, 2);
  };
  for (size_t i = 0; i < length;) {
    uint32_t lead = text[i];
    // Continuation bytes, the bits the lead byte carries, and the smallest
    // code point of that length (anything below it is an overlong form).
    size_t more = lead < 0x80 ? 0 : lead >= 0xC2 && lead <= 0xDF ? 1 : lead >= 0xE0 && lead <= 0xEF ? 2 : 3;
    // Bytes 80 to C1 and F5 to FF also fall into the last case of the choice above, so they have
    // to be refused here before that count is used.
    if (lead >= 0x80 && (lead < 0xC2 || lead > 0xF4)) return false;
    static constexpr uint32_t kLeadBits[] = {0x7F, 0x1F, 0x0F, 0x07};
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    // For E2 82 AC the lead leaves 2, the next byte makes it 82 and the last one 20AC, six bits at
    // a time.
    uint32_t point = lead & kLeadBits[more];
    uint32_t least = kLeast[more];
    // i is below length here, so the subtraction cannot wrap, and a sequence cut short by the end
    // is refused before the loop reads past it.
    if (more > length - i - 1) return false;
    for (size_t k = 1; k <= more; ++k) {
      uint32_t next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      point = (point << 6) | (next & 0x3F);
    }
    // E0 80 80 decodes to 0, below the 800 that three bytes must reach, so it is refused as
    // overlong.
    if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
    if (point >= 0x10000) {
      // U+1F600 leaves F600, whose upper ten bits are 3D and lower ten 200, giving the pair D83D
      // DE00.
      point -= 0x10000;
      unit(0xD800 | (point >> 10));
      unit(0xDC00 | (point & 0x3FF));
    } else {
      unit(point);
    }
    i += more + 1;
  }
  // unit ignores the result of its appends, so running out of memory shows only here.
  return out.ok();
}

// "& <quoted path> <words>; exit $LASTEXITCODE", encoded.
char* call_operator_command(const char* path, size_t length, const char* words, const char* pipe, size_t pipe_length,
                            size_t* length_out) {
  // PowerShell would merely print a quoted path as a string; the & runs it. The closing exit
  // passes the program's own exit code on as that of powershell.exe. A path C:\My App\h.exe with
  // the word service gives & 'C:\My App\h.exe' service; exit $LASTEXITCODE.
  ScriptText script;
  script.add("& ").add_ps_quoted(path, length).add(" ").add(words);
  if (pipe) script.add(" ").add_ps_quoted(pipe, pipe_length);
  script.add("; exit $LASTEXITCODE");
  // data() still returns the part written before a failure, so without this check a cut-off script
  // would be encoded and sent.
  if (!script.ok()) return nullptr;
  return bridge_script_powershell_encoded(script.data(), length_out);
}

}  // namespace

// Base64 consists of letters, digits, +, / and =, so the server's shell meets no quote or space
// from the script. The script exit, for example, becomes the bytes 65 00 78 00 69 00 74 00 and
// travels as ZQB4AGkAdAA=. Text that is not strict UTF-8 gives null.
char* bridge_script_powershell_encoded(const char* script, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!script) return nullptr;
  ScriptText utf16;
  if (!utf16le_of_utf8(reinterpret_cast<const unsigned char*>(script), std::strlen(script), utf16)) return nullptr;
  ScriptText line;
  line.add(kPowerShell);
  if (utf16.size() > 0) {
    size_t encoded_length = 0;
    char* encoded =
        bridge_script_base64(reinterpret_cast<const unsigned char*>(utf16.data()), utf16.size(), &encoded_length);
    if (!encoded) return nullptr;
    line.add(encoded, encoded_length);
    // add has copied the text, so it is freed here whether or not the append worked; release
    // returns null if it did not.
    std::free(encoded);
  }
  return line.release(length_out);
}

char* bridge_script_windows_command(const char* helper_path, size_t helper_length, const char* pipe_name,
                                    size_t pipe_length, size_t* length_out) {
  if (length_out) *length_out = 0;
  // The pipe name goes without escaping into the first two forms below, so it has to be checked
  // before either is built.
  if (!helper_path || (pipe_name && !bridge_pipe_name_valid(pipe_name, pipe_length))) return nullptr;
  size_t marker = std::strlen(BRIDGE_SCRIPT_WINDOWS_INSTALLED);
  // The lengths are compared first, which keeps memcmp within helper_path.
  if (helper_length == marker && std::memcmp(helper_path, BRIDGE_SCRIPT_WINDOWS_INSTALLED, marker) == 0) {
    ScriptText script;
    // The assignment has to stand before kInstalledHelper, which reads the variable when it starts
    // the process. The quote and newline added after the words end the statement.
    script.add("$ivrelBridgeArguments='");
    if (pipe_name)
      script.add("bridge --socket ").add(pipe_name, pipe_length);
    else
      script.add("service");
    script.add("'\n").add(kInstalledHelper);
    if (!script.ok()) return nullptr;
    return bridge_script_powershell_encoded(script.data(), length_out);
  }
  if (bare_path(helper_path, helper_length)) {
    ScriptText line;
    line.add(helper_path, helper_length);
    if (pipe_name)
      line.add(" bridge --socket ").add(pipe_name, pipe_length);
    else
      line.add(" service");
    return line.release(length_out);
  }
  return call_operator_command(helper_path, helper_length, pipe_name ? "bridge --socket" : "service", pipe_name,
                               pipe_length, length_out);
}

char* bridge_script_companion_command(const char* path, size_t path_length, const char* action, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!path || !action || !script_no_nul(path, path_length)) return nullptr;
  // The action is added as a bare word in both forms, so only these exact spellings pass.
  if (std::strcmp(action, "--ivrel-dazi") != 0 && std::strcmp(action, "--install-ivrel-dazi") != 0 &&
      std::strcmp(action, "--platform") != 0)
    return nullptr;
  if (bare_path(path, path_length)) {
    ScriptText line;
    line.add(path, path_length).add(" ").add(action);
    return line.release(length_out);
  }
  return call_operator_command(path, path_length, action, nullptr, 0, length_out);
}

char* bridge_script_windows_install(const char* install_id, size_t id_length, uint64_t size, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!windows_install_id(install_id, id_length) || size < 1 || size > BRIDGE_SCRIPT_BINARY_LIMIT) return nullptr;
  ScriptText script;
  script.add(kIdentity).add(kStagingRoot);
  script.add("$ivrelStaging=Join-Path $ivrelRoot 'IvrelSSH-Bridge-").add(install_id, id_length).add("';");
  script.add(kInstallMakeStaging);
  // Base64 turns each started group of three bytes into four characters: a size of 10 gives 4 *
  // (12 / 3) = 16. The receiving piece stops at that many characters.
  script.add("$ivrelLimit=").add_number(4 * ((size + 2) / 3)).add(";$ivrelSize=").add_number(size).add(";");
  script.add(kInstallReceive);
  if (!script.ok()) return nullptr;
  return bridge_script_powershell_encoded(script.data(), length_out);
}

char* bridge_script_windows_uninstall(const char* executable, size_t executable_length, size_t* length_out) {
  if (length_out) *length_out = 0;
  ScriptText script;
  script.add(kIdentity).add(kStagingRoot);
  // A null path or one with a NUL byte fails the text here, which the check below turns into null.
  // Whether the path may be deleted is decided by the script on the server, where the root is
  // known.
  script.add("$ivrelExe=").add_ps_quoted(executable, executable_length).add(";").add(kUninstallCheck);
  if (!script.ok()) return nullptr;
  return bridge_script_powershell_encoded(script.data(), length_out);
}
