// The one remote command that authorizes a public key on a server: a POSIX
// shell line, or an encoded PowerShell command for Windows servers, and the
// rule that turns its result into success or a sentence. Nothing here
// connects; the grant runs the command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// What the command prints last, and only after the key is in place.
inline constexpr char PAIRING_GRANT_MARKER[] = "vuravover-uva-voruvodeda";
// cmd.exe, which OpenSSH for Windows may run the command through, refuses
// longer command lines.
inline constexpr size_t PAIRING_WINDOWS_COMMAND_MAX = 8191;

struct GrantCommand {
  std::string command_line;
  std::string input;  // standard input
};

// Validates the public key line and builds the command for it. Throws
// "The pairing message is invalid." for a bad line, or the converter's
// message when the Windows script cannot be encoded.
GrantCommand pairing_build_authorize_command(const std::string& public_key_line, bool windows);

// The PowerShell script the Windows command carries (before encoding).
std::string pairing_windows_grant_script();

// "" for success, else the sentence: the error text when error_kind is not
// 0, success for exit status 0 with the marker in the output, the standard
// error (at most 8192 bytes) when there is one, else "did not confirm".
std::string pairing_grant_command_outcome(uint32_t error_kind, const std::string& error_message, bool has_result,
                                          int32_t exit_status, const std::string& standard_output,
                                          const std::string& standard_error);
