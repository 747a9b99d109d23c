// Texts the bridge client runs on servers: the helper's command lines
// (bridge and service, plain or under sudo), the platform and sudo checks,
// the install and removal scripts, the PowerShell wrapping for Windows
// servers, and the reading of an installer's report. Pure functions of their
// arguments: nothing here touches a server or the pool.
//
// POSIX scripts never pass through the login shell's parser. The exec
// request's command line is the fixed, quote-free BRIDGE_SCRIPT_POSIX_SHELL,
// which sh, bash, zsh, fish, tcsh and csh all hand to /bin/sh as it is, and
// the script follows as the first bytes of the command's standard input. A
// script is one brace group followed by one line feed: a shell that reads
// its input a byte at a time has then read exactly the script when the group
// runs, so nothing of it reaches the helper. A script therefore cannot be
// followed by data of its own (dash reads its input in blocks): binaries
// travel through a separate upload command, and a sudo password is written
// into the script text and handed to sudo by a builtin printf, so it is on no
// command line.
//
// Builders return false (or none) for an unusable argument: a missing text, a
// NUL byte where a text is quoted, an installation id or pipe name outside its
// characters, a size outside 1 to 16 MiB, a script that is not UTF-8, or no
// memory. Output lengths are set to 0 first.
#pragma once

#include <cstddef>
#include <cstdint>

struct RemoteAllowlistEntry;

// One remote command: the exec request's command line and the bytes written
// to its standard input right after the request (none for Windows commands,
// whose text is all on the command line).
struct BridgeScript {
  char* command;
  size_t command_length;
  char* input;  // may hold a password: bridge_script_free wipes it
  size_t input_length;
};

// The command line of every POSIX script.
extern const char BRIDGE_SCRIPT_POSIX_SHELL[];
// The platform detection for Windows servers (cmd.exe prints the native
// architecture and "windows", also from a 32-bit shell).
extern const char BRIDGE_SCRIPT_WINDOWS_DETECT[];
// The stand-in path of the Windows helper that the companion product
// installed on the server.
extern const char BRIDGE_SCRIPT_WINDOWS_INSTALLED[];
// Printed on standard error (with the path after it) by the bridge and
// service scripts, which then exit 127, when the helper is no longer where
// it was installed.
extern const char BRIDGE_SCRIPT_HELPER_MISSING[];
// The sentence a sudo script prints on standard error when sudo wants a
// password that was not given or did not work.
extern const char BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED[];
// The sentence printed in front of it when the given password did not work.
extern const char BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED[];
// Printed on standard error, with exit status 127, when the server has no sudo.
extern const char BRIDGE_SCRIPT_NO_SUDO[];
// Largest binary an install takes: 16 MiB.
constexpr uint64_t BRIDGE_SCRIPT_BINARY_LIMIT = 16777216;

// Frees both texts (the input wiped first) and clears the record.
void bridge_script_free(BridgeScript* script);

// ------------------------------------------------------------ quoting

// One word for a POSIX shell: single quotes, each ' written as '\''.
char* bridge_script_sh_quote(const char* bytes, size_t length, size_t* length_out);
// The helper's allowlist options: " --user-allowlist 'PATH'" or
// " --system-allowlist 'PATH'" per row, in order; the empty text for no rows.
// Paths begin with "/", user rows also with "%h/" or "%c/". Free with free().
char* bridge_script_allowlist_args(const RemoteAllowlistEntry* entries, size_t count);
// Standard padded base64 of 1 byte to 16 MiB.
char* bridge_script_base64(const unsigned char* bytes, size_t length, size_t* length_out);
// A PowerShell command line running the UTF-8 script (NUL-terminated) given
// as -EncodedCommand (UTF-16LE, base64).
char* bridge_script_powershell_encoded(const char* script, size_t* length_out);

// ------------------------------------------------------- helper commands

// The helper in bridge mode for one socket (or, for a Windows helper path,
// pipe name); the allowlist options come from bridge_script_allowlist_args.
bool bridge_script_bridge_command(BridgeScript* out, const char* socket_path, size_t socket_length,
                                  const char* helper_path, size_t helper_length, const char* allowlist,
                                  size_t allowlist_length);
// The POSIX helper in bridge mode as root. Without a password the script
// fails with BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED unless sudo needs none; with
// one it tries the password once (a rejected one fails with the same
// sentence) before starting the helper.
bool bridge_script_sudo_bridge_command(BridgeScript* out, const char* socket_path, size_t socket_length,
                                       const char* helper_path, size_t helper_length, const char* allowlist,
                                       size_t allowlist_length, const char* password, size_t password_length);
// The helper in service mode.
bool bridge_script_service_command(BridgeScript* out, const char* helper_path, size_t helper_length,
                                   const char* allowlist, size_t allowlist_length);
// The Windows helper in bridge mode for a pipe name, or in service mode
// (no pipe name): bare, or as an encoded PowerShell command.
char* bridge_script_windows_command(const char* helper_path, size_t helper_length, const char* pipe_name,
                                    size_t pipe_length, size_t* length_out);
// A companion action of the Windows helper ("--ivrel-dazi",
// "--install-ivrel-dazi" or "--platform").
char* bridge_script_companion_command(const char* path, size_t path_length, const char* action, size_t* length_out);
// Whether a helper path takes the Windows forms: the stand-in path, or a
// drive path (a letter, a colon and a backslash) longer than 3 bytes.
bool bridge_script_is_windows_path(const char* path, size_t length);
// Whether a helper's standard error says that it is no longer installed.
bool bridge_script_helper_missing(const char* text, size_t length);

// ----------------------------------------------------- checks on servers

// Prints the machine word, a space, and glibc, musl or darwin.
bool bridge_script_detect_platform(BridgeScript* out);
// Asks sudo whether it runs commands for the user: prints "ready" (no
// password needed), "password-accepted", or fails with exit status 127 and
// BRIDGE_SCRIPT_NO_SUDO, or with BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED (after
// BRIDGE_SCRIPT_SUDO_PASSWORD_REJECTED for a wrong password; sudo sees the
// password once and then the end of its input), or with sudo's own message.
bool bridge_script_sudo_check(BridgeScript* out, const char* password, size_t password_length);

// ------------------------------------------------- install and removal

// The upload of a binary (its bytes are the command's standard input) into
// /tmp/vaduruzor-upload-<token>/ivrel-socket-bridge, a directory the command
// makes itself (refusing one that exists). The token is 16 to 64 lower-case
// hexadecimal digits, fresh for each upload.
char* bridge_script_upload_command(const char* token, size_t token_length, size_t* length_out);
// Installs an uploaded binary of `size` bytes for the user and prints
// "IVREL_SOCKET_BRIDGE_EXECUTABLE=<path>" and the helper's --version line.
// The upload directory is removed in every case.
bool bridge_script_user_install(BridgeScript* out, const char* install_id, size_t id_length, const char* token,
                                size_t token_length, uint64_t size);
// The same as root under /var/tmp/vaduruzor-socket-bridge/<uid>/<id>, through
// `sudo -n`, or through `sudo -S` with the password when one is given.
bool bridge_script_sudo_install_command(BridgeScript* out, const char* install_id, size_t id_length, const char* token,
                                        size_t token_length, const char* password, size_t password_length,
                                        uint64_t size);
// The Windows install: its standard input is the base64 text of the binary.
char* bridge_script_windows_install(const char* install_id, size_t id_length, uint64_t size, size_t* length_out);
// The Windows form of bridge_script_uninstall (an encoded PowerShell command).
char* bridge_script_windows_uninstall(const char* executable, size_t executable_length, size_t* length_out);
// Removes the user's installed copy (POSIX or Windows form).
bool bridge_script_uninstall(BridgeScript* out, const char* executable, size_t executable_length);
// Removes the root-owned copy, with the password when one is given.
bool bridge_script_sudo_uninstall(BridgeScript* out, const char* executable, size_t executable_length,
                                  const char* password, size_t password_length);
// The executable path an installer reported (the last report line), checked
// against the installation id; in sudo mode it must lie under
// /var/tmp/vaduruzor-socket-bridge/. A NUL-terminated copy, or none.
char* bridge_script_parse_install_output(const char* output, size_t output_length, const char* install_id,
                                         size_t id_length, bool sudo, size_t* length_out);
// The packaged helper's name for a platform text ("x86_64 glibc",
// "AMD64 windows"), or none.
const char* bridge_script_binary_for_platform(const char* text, size_t length);
