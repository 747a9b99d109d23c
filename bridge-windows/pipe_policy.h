// Which named pipes the Windows helper may reach and whether a connected
// pipe is served by the principal its name claims: the SID a name may carry
// (the name form itself is pipe_text's), the http-pipe.allow allowlist and
// the protection of the files it trusts. Every failure is a std::runtime_error
// with the sentence the client shows; nothing is cached between calls. Opening
// pipes and starting their servers is pipe_activation's.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "bridge-windows/pipe_text.h"

// The SID after the last ".s-" of the name in its canonical text ("S-1-5-18"),
// or empty when the name carries none.
std::string pipe_policy_canonical_sid(std::string_view name);

// LocalAppData\IvrelSSH\http-pipe.allow of the current user.
std::wstring pipe_policy_default_allowlist_path();

// True when the normalized name is a line of the allowlist file. A missing
// file or directory lists nothing; any other problem with them throws.
bool pipe_policy_is_allowlisted(std::string_view name, const std::wstring& allowlist_path);
void pipe_policy_require_allowlisted(std::string_view name, const std::wstring& allowlist_path);

// Throws unless the open file or directory has a trusted owner, grants write
// access to trusted principals only and is not a reparse point.
void pipe_policy_check_protected_file(HANDLE file);

// What reading a protected file says when a step fails.
struct ProtectedFileTexts {
  const char* open_directory;
  const char* open_file;
  const char* too_large;
  const char* read;
};

// The whole content of a file of at most `limit` bytes, once the directory
// and the file itself (neither followed if a link) have passed
// pipe_policy_check_protected_file; nullopt when the directory or the file is
// not there (for the file, error 3 counts only with `path_missing_ok`). The
// file is read under `file_sharing`.
std::optional<std::string> pipe_policy_read_protected_file(const std::wstring& directory, const std::wstring& path,
                                                           DWORD file_sharing, bool path_missing_ok, uint64_t limit,
                                                           const ProtectedFileTexts& texts);

// The owner and ACL part of pipe_policy_check_protected_file, on a descriptor
// already read: user_sid is the current user's SID text.
void pipe_policy_judge_protection(PSID owner, PACL dacl, const std::string& user_sid);

// The current user, Administrators or LocalSystem.
bool pipe_policy_is_trusted_principal(const std::string& user_sid, PSID sid);

std::string pipe_policy_sid_to_text(PSID sid);

// For a name that carries a SID: checks the connected pipe's owner and ACL
// and returns "account / base name" (empty when the owner's account cannot be
// looked up). Empty without any check for a name without a SID.
std::string pipe_policy_verify_server_identity(HANDLE pipe, std::string_view name);

// The owner and ACL part of pipe_policy_verify_server_identity: identity is
// the canonical SID text the name carries.
void pipe_policy_judge_server_acl(PSID owner, PACL dacl, const std::string& identity);
