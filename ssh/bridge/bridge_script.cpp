// The POSIX texts of the bridge client: shell quoting, the helper's command
// lines, the platform and sudo checks, and the upload, install and removal
// scripts. The Windows forms live in bridge_script_windows.cpp (which form a
// helper path takes is decided here), the reading of what the server
// answers in bridge_script_report.cpp.
#include "ssh/bridge/bridge_script.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/bridge_script_text.h"
#include "ssh/transport/base64.h"
#include "ssh/transport/wire.h"

const char BRIDGE_SCRIPT_POSIX_SHELL[] = "exec /bin/sh -s";
const char BRIDGE_SCRIPT_WINDOWS_DETECT[] =
    "C:\\Windows\\System32\\cmd.exe /d /c \"if defined PROCESSOR_ARCHITEW6432 (echo %PROCESSOR_ARCHITEW6432% "
    "windows) else (echo %PROCESSOR_ARCHITECTURE% windows)\"";
const char BRIDGE_SCRIPT_WINDOWS_INSTALLED[] = "ivrelssh:windows-installed";
const char BRIDGE_SCRIPT_HELPER_MISSING[] = "ivrel-socket-bridge is missing at ";
const char BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED[] = "A sudo password is required to start the socket bridge.";
const char BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED[] = "The sudo password was not accepted.";
const char BRIDGE_SCRIPT_NO_SUDO[] = "sudo is not available on the server.";

namespace {

// Prints the machine word and the C library (or darwin) of the server.
// The system's ldd speaks for its C library; musl's loader alone is no
// proof, as glibc systems may carry musl beside their own.
constexpr char kDetectPlatform[] = R"SH(machine=$(uname -m) || exit 1
case $(uname -s) in
Darwin) echo "$machine darwin" ;;
Linux)
  if command -v ldd >/dev/null 2>&1; then
    if ldd --version 2>&1 | grep -qi musl; then
      echo "$machine musl"
    else
      echo "$machine glibc"
    fi
  elif [ -e "/lib/ld-musl-$machine.so.1" ]; then
    echo "$machine musl"
  else
    echo "$machine glibc"
  fi
  ;;
*)
  echo 'Unsupported remote operating system' >&2
  exit 1
  ;;
esac
)SH";

// Leaves sudo_mode=ready when sudo needs no password, or tries $password
// once: sudo reads one line and then the end of its input, so a wrong
// password costs exactly one failed attempt (with -S it would otherwise read
// on into whatever follows). Needs $password set when kSudoWithPassword
// follows.
constexpr char kSudoAvailable[] = R"SH(if ! command -v sudo >/dev/null 2>&1; then
  echo 'sudo is not available on the server.' >&2
  exit 127
fi
if sudo -n true 2>/dev/null; then
  sudo_mode=ready
else
)SH";
constexpr char kSudoWithoutPassword[] = R"SH(  echo 'A sudo password is required to start the socket bridge.' >&2
  exit 1
fi
)SH";
constexpr char kSudoWithPassword[] =
    R"SH(  if sudo_error=$(printf '%s\n' "$password" | LC_ALL=C sudo -S -p '' true 2>&1 >/dev/null); then
    sudo_mode=password
  else
    case $sudo_error in
    *'incorrect password attempt'* | *'Sorry, try again'*)
      echo 'The sudo password was not accepted.' >&2
      echo 'A sudo password is required to start the socket bridge.' >&2
      ;;
    *) printf '%s\n' "$sudo_error" >&2 ;;
    esac
    exit 1
  fi
fi
)SH";

// A binary that the kernel cannot run would be run by the shell as a
// script (its stray text lines as commands, as root for sudo installs), so
// the version check runs only an ELF file for this machine or a Mach-O file.
constexpr char kCheckBinary[] = R"SH(binary_runs_here() {
  binary_head=$(head -c 20 "$1" | od -An -tx1 | tr -d ' \n')
  case $binary_head in
  cffaedfe* | cefaedfe* | cafebabe*) return 0 ;;
  7f454c46*) ;;
  *) return 1 ;;
  esac
  case $(uname -m) in
  x86_64 | amd64) binary_machine=3e00 ;;
  aarch64 | arm64) binary_machine=b700 ;;
  *) return 0 ;;
  esac
  [ "${binary_head#????????????????????????????????????}" = "$binary_machine" ]
}
size_of() {
  wc -c <"$1" | tr -d ' '
}
)SH";

// Runs the fresh copy (the helper reads no input for --version) and prints
// the report; $install_dir goes when the copy does not run.
constexpr char kVersionAndReport[] = R"SH(chmod 0755 "$executable"
if ! binary_runs_here "$executable"; then
  rm -rf "$install_dir"
  echo "ivrel-socket-bridge failed to execute at $executable: not a program for this server" >&2
  exit 1
fi
status=0
version=$("$executable" --version 2>&1 </dev/null) || status=$?
if [ "$status" -ne 0 ]; then
  rm -rf "$install_dir"
  echo "ivrel-socket-bridge failed to execute at $executable: $version" >&2
  exit "$status"
fi
case $version in
ivrel-socket-bridge*) ;;
*)
  rm -rf "$install_dir"
  echo "ivrel-socket-bridge is not current at $executable" >&2
  exit 1
  ;;
esac
printf 'IVREL_SOCKET_BRIDGE_EXECUTABLE=%s\n' "$executable"
printf '%s\n' "$version"
)SH";

constexpr char kCheckInstallId[] = R"SH(case $install_id in
'' | *[!A-Za-z0-9._-]*)
  echo 'invalid install id for ivrel-socket-bridge install' >&2
  exit 1
  ;;
esac
)SH";

constexpr char kCheckUpload[] = R"SH(if [ ! -f "$upload" ] || [ "$(size_of "$upload")" != "$size" ]; then
  echo 'ivrel-socket-bridge upload was truncated' >&2
  exit 1
fi
)SH";

// Copies exactly $size bytes of the upload into $executable.
constexpr char kCopyUpload[] = R"SH(head -c "$size" <"$upload" >"$executable"
if [ "$(size_of "$executable")" != "$size" ]; then
  rm -rf "$install_dir"
  echo 'ivrel-socket-bridge upload was truncated' >&2
  exit 1
fi
)SH";

constexpr char kUserInstall[] = R"SH(case $(uname -s) in
Darwin) base_dir=$(getconf DARWIN_USER_TEMP_DIR 2>/dev/null || :) ;;
Linux) base_dir=${XDG_RUNTIME_DIR-} ;;
*)
  echo 'Unsupported bridge platform' >&2
  exit 1
  ;;
esac
if [ -z "$base_dir" ] && [ -n "${HOME-}" ]; then
  base_dir=$HOME/.cache
fi
case $base_dir in
/*) ;;
*)
  echo 'could not resolve an absolute user runtime directory for ivrel-socket-bridge' >&2
  exit 1
  ;;
esac
install_dir=${base_dir%/}/vaduruzor-socket-bridge/$install_id
executable=$install_dir/ivrel-socket-bridge
)SH";

constexpr char kUserInstallPlace[] = R"SH(rm -rf "$install_dir"
umask 077
mkdir -p "$install_dir"
chmod 0700 "$install_dir"
)SH";

// Run as root with the invoking uid, the installation id, the upload's path
// and its size. Each directory on the way is made without following a link
// (mkdir never does) and must then be a root-owned directory before its
// group or mode is touched: /var/tmp is writable by every user, who could
// have put a link or a directory of their own there first.
constexpr char kRootInstall[] = R"SH(set -eu
uid=$1
install_id=$2
upload=$3
size=$4
case $uid in
'' | *[!0-9]*)
  echo 'invalid invoking uid for ivrel-socket-bridge install' >&2
  exit 1
  ;;
esac
)SH";
constexpr char kRootInstallPlace[] = R"SH(case $(uname -s) in
Darwin) root_group=wheel ;;
Linux) root_group=root ;;
*)
  echo 'Unsupported bridge platform' >&2
  exit 1
  ;;
esac
owner_of() {
  stat -c %u "$1" 2>/dev/null || stat -f %u "$1"
}
prepare_dir() {
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -d "$1" ]; }; then
    echo "ivrel-socket-bridge runtime path is not a directory: $1" >&2
    exit 1
  fi
  mkdir -m 0700 "$1" 2>/dev/null || :
  if [ -L "$1" ] || [ ! -d "$1" ]; then
    echo "ivrel-socket-bridge runtime path is invalid: $1" >&2
    exit 1
  fi
  if [ "$(owner_of "$1")" != 0 ]; then
    echo "ivrel-socket-bridge runtime path is not root-owned: $1" >&2
    exit 1
  fi
  chgrp "$root_group" "$1"
  chmod 0700 "$1"
}
umask 077
runtime_dir=/var/tmp/vaduruzor-socket-bridge
base_dir=$runtime_dir/$uid
install_dir=$base_dir/$install_id
executable=$install_dir/ivrel-socket-bridge
prepare_dir "$runtime_dir"
prepare_dir "$base_dir"
rm -rf "$install_dir"
prepare_dir "$install_dir"
)SH";
constexpr char kRootInstallFinish[] = R"SH(chgrp "$root_group" "$executable"
rm -f /usr/local/libexec/ivrel-socket-bridge /etc/sudoers.d/ivrel-socket-bridge
)SH";

// Run as root with the executable's path. The path must be one this client
// installed, and the directories above it root-owned directories, before
// anything is removed.
constexpr char kRootRemove[] = R"SH(set -eu
runtime_dir=/var/tmp/vaduruzor-socket-bridge
case $1 in
"$runtime_dir"/*/*/ivrel-socket-bridge) ;;
*) exit 1 ;;
esac
install_dir=${1%/*}
base_dir=${install_dir%/*}
case ${base_dir#"$runtime_dir"/} in
'' | *[!0-9]*) exit 1 ;;
esac
case ${install_dir##*/} in
'' | *[!A-Za-z0-9._-]*) exit 1 ;;
esac
owner_of() {
  stat -c %u "$1" 2>/dev/null || stat -f %u "$1"
}
for dir in "$runtime_dir" "$base_dir"; do
  if [ -L "$dir" ] || [ ! -d "$dir" ] || [ "$(owner_of "$dir")" != 0 ]; then
    echo "ivrel-socket-bridge runtime path is invalid: $dir" >&2
    exit 1
  fi
done
rm -rf "$install_dir"
rmdir "$base_dir" 2>/dev/null || :
rmdir "$runtime_dir" 2>/dev/null || :
)SH";

constexpr char kUserRemove[] = R"SH(case $executable in
*/vaduruzor-socket-bridge/*/ivrel-socket-bridge) ;;
*) exit 1 ;;
esac
install_dir=${executable%/*}
rm -rf "$install_dir"
rmdir "${install_dir%/*}" 2>/dev/null || :
)SH";

// The helper must still be where it was installed: a copy under
// $XDG_RUNTIME_DIR goes when the user's last login session ends.
constexpr char kHelperPresent[] = R"SH(if [ ! -x "$helper" ]; then
  printf 'ivrel-socket-bridge is missing at %s\n' "$helper" >&2
  exit 127
fi
)SH";

bool id_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; }

bool valid_install_id(const char* id, size_t length) {
  if (!id || length == 0 || length > 128) return false;
  for (size_t i = 0; i < length; ++i)
    if (!id_char(id[i])) return false;
  return true;
}

bool valid_token(const char* token, size_t length) {
  if (!token || length < 16 || length > 64) return false;
  for (size_t i = 0; i < length; ++i)
    if (!((token[i] >= '0' && token[i] <= '9') || (token[i] >= 'a' && token[i] <= 'f'))) return false;
  return true;
}

bool valid_size(uint64_t size) { return size >= 1 && size <= BRIDGE_SCRIPT_BINARY_LIMIT; }

void clear(BridgeScript* out) {
  if (out) *out = BridgeScript{};
}

// Hands a finished script to `out` under the fixed shell command line.
bool finish_posix(BridgeScript* out, ScriptText& script) {
  script.add("}\n");
  size_t length = 0;
  char* input = script.release(&length);
  if (!input) return false;
  ScriptText command;
  command.add(BRIDGE_SCRIPT_POSIX_SHELL);
  size_t command_length = 0;
  char* line = command.release(&command_length);
  if (!line) {
    ssh_secret_free(input, length);
    return false;
  }
  *out = BridgeScript{line, command_length, input, length};
  return true;
}

// name=<quoted value> and a line feed.
void assign(ScriptText& script, const char* name, const char* bytes, size_t length) {
  script.add(name).add("=").add_sh_quoted(bytes, length).add("\n");
}

void assign_password(ScriptText& script, const char* password, size_t length) {
  if (password) assign(script, "password", password, length);
}

void add_sudo_access(ScriptText& script, const char* password, size_t length) {
  assign_password(script, password, length);
  script.add(kSudoAvailable).add(password ? kSudoWithPassword : kSudoWithoutPassword);
}

// `"$helper"<allowlist> <mode words>`: the allowlist text is already made of
// quoted words, each with a space in front.
void add_helper_invocation(ScriptText& script, const char* allowlist, size_t allowlist_length, const char* socket,
                           size_t socket_length) {
  script.add("\"$helper\"").add(allowlist, allowlist_length);
  if (socket)
    script.add(" bridge --socket ").add_sh_quoted(socket, socket_length);
  else
    script.add(" service");
  script.add("\n");
}

bool helper_script(BridgeScript* out, const char* socket, size_t socket_length, const char* helper,
                   size_t helper_length, const char* allowlist, size_t allowlist_length) {
  if (!allowlist && allowlist_length != 0) return false;
  ScriptText script;
  script.add("{\n");
  assign(script, "helper", helper, helper_length);
  script.add(kHelperPresent).add("exec ");
  add_helper_invocation(script, allowlist, allowlist_length, socket, socket_length);
  return finish_posix(out, script);
}

// The upload directory of a token.
void add_upload_paths(ScriptText& script, const char* token, size_t token_length) {
  script.add("upload_dir=/tmp/vaduruzor-upload-").add(token, token_length).add("\n");
  script.add("upload=$upload_dir/ivrel-socket-bridge\n");
  script.add("trap 'rm -rf \"$upload_dir\"' EXIT\n");
}

}  // namespace

void bridge_script_free(BridgeScript* script) {
  if (!script) return;
  std::free(script->command);
  ssh_secret_free(script->input, script->input_length);
  *script = BridgeScript{};
}

char* bridge_script_sh_quote(const char* bytes, size_t length, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!bytes || length >= (uint64_t{1} << 62)) return nullptr;
  ScriptText text;
  text.add_sh_quoted(bytes, length);
  return text.release(length_out);
}

char* bridge_script_allowlist_args(const RemoteAllowlistEntry* entries, size_t count) {
  if (count > 0 && !entries) return nullptr;
  ScriptText text;
  text.add("");
  for (size_t i = 0; i < count; ++i) {
    const RemoteAllowlistEntry& entry = entries[i];
    if (!entry.path || entry.path_length == 0) return nullptr;
    bool absolute = entry.path[0] == '/';
    bool templated = entry.scope == 0 && entry.path_length >= 3 &&
                     (std::memcmp(entry.path, "%h/", 3) == 0 || std::memcmp(entry.path, "%c/", 3) == 0);
    if (!absolute && !templated) return nullptr;
    text.add(entry.scope == 1 ? " --system-allowlist " : " --user-allowlist ");
    text.add_sh_quoted(entry.path, entry.path_length);
  }
  return text.release(nullptr);
}

char* bridge_script_base64(const unsigned char* bytes, size_t length, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!bytes || !valid_size(length)) return nullptr;
  size_t encoded = base64_encoded_length(length, BASE64_STANDARD);
  auto* text = static_cast<char*>(std::malloc(encoded + 1));
  if (!text) return nullptr;
  base64_encode(bytes, length, BASE64_STANDARD, text);
  if (length_out) *length_out = encoded;
  return text;
}

bool bridge_script_is_windows_path(const char* path, size_t length) {
  if (!path) return false;
  size_t marker = sizeof BRIDGE_SCRIPT_WINDOWS_INSTALLED - 1;
  if (length == marker && std::memcmp(path, BRIDGE_SCRIPT_WINDOWS_INSTALLED, marker) == 0) return true;
  return length > 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' && path[2] == '\\';
}

bool bridge_script_helper_missing(const char* text, size_t length) {
  size_t n = sizeof BRIDGE_SCRIPT_HELPER_MISSING - 1;
  if (!text || length < n) return false;
  for (size_t i = 0; i + n <= length; ++i)
    if (std::memcmp(text + i, BRIDGE_SCRIPT_HELPER_MISSING, n) == 0) return true;
  return false;
}

bool bridge_script_bridge_command(BridgeScript* out, const char* socket_path, size_t socket_length,
                                  const char* helper_path, size_t helper_length, const char* allowlist,
                                  size_t allowlist_length) {
  if (!out) return false;
  clear(out);
  if (!socket_path || !helper_path) return false;
  if (bridge_script_is_windows_path(helper_path, helper_length)) {
    char* line =
        bridge_script_windows_command(helper_path, helper_length, socket_path, socket_length, &out->command_length);
    out->command = line;
    return line != nullptr;
  }
  return helper_script(out, socket_path, socket_length, helper_path, helper_length, allowlist, allowlist_length);
}

bool bridge_script_service_command(BridgeScript* out, const char* helper_path, size_t helper_length,
                                   const char* allowlist, size_t allowlist_length) {
  if (!out) return false;
  clear(out);
  if (!helper_path) return false;
  if (bridge_script_is_windows_path(helper_path, helper_length)) {
    out->command = bridge_script_windows_command(helper_path, helper_length, nullptr, 0, &out->command_length);
    return out->command != nullptr;
  }
  return helper_script(out, nullptr, 0, helper_path, helper_length, allowlist, allowlist_length);
}

bool bridge_script_sudo_bridge_command(BridgeScript* out, const char* socket_path, size_t socket_length,
                                       const char* helper_path, size_t helper_length, const char* allowlist,
                                       size_t allowlist_length, const char* password, size_t password_length) {
  if (!out) return false;
  clear(out);
  if (!socket_path || !helper_path || (!allowlist && allowlist_length != 0) || (!password && password_length != 0))
    return false;
  ScriptText script;
  script.add("{\n");
  assign(script, "helper", helper_path, helper_length);
  add_sudo_access(script, password, password_length);
  script.add("if [ \"$sudo_mode\" = ready ]; then\n  exec sudo -n ");
  add_helper_invocation(script, allowlist, allowlist_length, socket_path, socket_length);
  script.add("fi\n");
  if (password) {
    // The helper keeps this standard input (the bridge's frames), so sudo
    // takes the password from an askpass program instead: printenv prints the
    // variable that the prompt names. It is tried once above already.
    script.add(
        "SUDO_ASKPASS=$(command -v printenv) || exit 1\n"
        "VADURUZOR_SUDO_PASSWORD=$password\n"
        "export SUDO_ASKPASS VADURUZOR_SUDO_PASSWORD\n"
        "exec sudo -A -p VADURUZOR_SUDO_PASSWORD ");
    add_helper_invocation(script, allowlist, allowlist_length, socket_path, socket_length);
  }
  return finish_posix(out, script);
}

bool bridge_script_detect_platform(BridgeScript* out) {
  if (!out) return false;
  clear(out);
  ScriptText script;
  script.add("{\n").add(kDetectPlatform);
  return finish_posix(out, script);
}

bool bridge_script_sudo_check(BridgeScript* out, const char* password, size_t password_length) {
  if (!out) return false;
  clear(out);
  if (!password && password_length != 0) return false;
  ScriptText script;
  script.add("{\n");
  add_sudo_access(script, password, password_length);
  script.add("if [ \"$sudo_mode\" = ready ]; then echo ready; else echo password-accepted; fi\n");
  return finish_posix(out, script);
}

char* bridge_script_upload_command(const char* token, size_t token_length, size_t* length_out) {
  if (length_out) *length_out = 0;
  if (!valid_token(token, token_length)) return nullptr;
  ScriptText line;
  line.add("mkdir -m 700 /tmp/vaduruzor-upload-").add(token, token_length);
  line.add(" && cat > /tmp/vaduruzor-upload-").add(token, token_length).add("/ivrel-socket-bridge");
  return line.release(length_out);
}

bool bridge_script_user_install(BridgeScript* out, const char* install_id, size_t id_length, const char* token,
                                size_t token_length, uint64_t size) {
  if (!out) return false;
  clear(out);
  if (!valid_install_id(install_id, id_length) || !valid_token(token, token_length) || !valid_size(size)) return false;
  ScriptText script;
  script.add("{\nset -eu\n");
  assign(script, "install_id", install_id, id_length);
  script.add("size=").add_number(size).add("\n");
  add_upload_paths(script, token, token_length);
  script.add(kCheckInstallId).add(kCheckBinary).add(kCheckUpload);
  script.add(kUserInstall).add(kUserInstallPlace).add(kCopyUpload).add(kVersionAndReport);
  return finish_posix(out, script);
}

bool bridge_script_sudo_install_command(BridgeScript* out, const char* install_id, size_t id_length, const char* token,
                                        size_t token_length, const char* password, size_t password_length,
                                        uint64_t size) {
  if (!out) return false;
  clear(out);
  if (!valid_install_id(install_id, id_length) || !valid_token(token, token_length) || !valid_size(size) ||
      (!password && password_length != 0))
    return false;
  ScriptText root;
  root.add(kRootInstall).add(kCheckInstallId).add(kCheckBinary).add(kCheckUpload);
  root.add(kRootInstallPlace).add(kCopyUpload).add(kRootInstallFinish).add(kVersionAndReport);
  if (!root.ok()) return false;

  ScriptText script;
  script.add("{\nset -u\n");
  add_upload_paths(script, token, token_length);
  assign_password(script, password, password_length);
  assign(script, "root_script", root.data(), root.size());
  script.add("uid=$(id -u) || exit 1\n");
  // A password goes to sudo through a pipe, so a sudo that does not ask
  // for it leaves it to a root script that reads no input.
  script.add(password ? "printf '%s\\n' \"$password\" | sudo -S -p '' " : "sudo -n ");
  script.add("/bin/sh -c \"$root_script\" sh \"$uid\" ").add_sh_quoted(install_id, id_length);
  script.add(" \"$upload\" ").add_number(size).add("\nexit\n");
  return finish_posix(out, script);
}

bool bridge_script_uninstall(BridgeScript* out, const char* executable, size_t executable_length) {
  if (!out) return false;
  clear(out);
  if (!executable) return false;
  if (bridge_script_is_windows_path(executable, executable_length)) {
    out->command = bridge_script_windows_uninstall(executable, executable_length, &out->command_length);
    return out->command != nullptr;
  }
  ScriptText script;
  script.add("{\nset -eu\n");
  assign(script, "executable", executable, executable_length);
  script.add(kUserRemove);
  return finish_posix(out, script);
}

bool bridge_script_sudo_uninstall(BridgeScript* out, const char* executable, size_t executable_length,
                                  const char* password, size_t password_length) {
  if (!out) return false;
  clear(out);
  if (!executable || (!password && password_length != 0)) return false;
  ScriptText script;
  script.add("{\n");
  assign(script, "executable", executable, executable_length);
  assign_password(script, password, password_length);
  assign(script, "root_script", kRootRemove, sizeof kRootRemove - 1);
  script.add(password ? "printf '%s\\n' \"$password\" | sudo -S -p '' " : "exec sudo -n ");
  script.add("/bin/sh -c \"$root_script\" sh \"$executable\"\n");
  return finish_posix(out, script);
}
