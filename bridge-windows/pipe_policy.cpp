// The SID a pipe name carries, the pipe allowlist file and the owner / ACL
// checks of the Windows helper. The judgements on a descriptor are separate
// from reading it, so they can be tried on descriptors written as SDDL.
#include "bridge-windows/pipe_policy.h"

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "bridge-windows/win_util.h"

namespace {

// Decides whether a pipe name is listed and whether the pipe's owner and ACL fit the SID in its
// name. Before a connection, the name is normalized and looked up in a file whose directory, and
// then the file itself, must pass the owner, ACL and reparse checks before a byte is read. After a
// connection, the SID is taken from the name and compared with the descriptor of the open handle.
// A missing allowlist means not listed, while a failed check throws std::runtime_error. The
// protected read also serves the task registrations.
constexpr size_t kAllowlistMaxSize = 65536;

// GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER, WRITE_DAC, DELETE,
// FILE_DELETE_CHILD, FILE_APPEND_DATA / FILE_ADD_SUBDIRECTORY and
// FILE_WRITE_DATA / FILE_ADD_FILE.
constexpr ACCESS_MASK kWriteMask = 0x500D0046;
// GENERIC_WRITE, GENERIC_ALL, WRITE_OWNER, WRITE_DAC and
// FILE_CREATE_PIPE_INSTANCE: what lets a principal serve the pipe or change
// who does.
constexpr ACCESS_MASK kServerMask = 0x500C0004;

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// The caller's wording for a broken and for an unknown ACE, so one walk can serve both the file
// and the pipe checks.
struct AceTexts {
  const char* invalid;
  const char* unsupported;
};

// Calls check(sid, mask) for each access-allowed ACE that applies to the
// object itself. Inherit-only ACEs only reach children; deny ACEs take
// rights away and so never make an object less safe.
template <class Check>
void for_each_allowed_ace(PACL dacl, const AceTexts& texts, Check check) {
  // An empty DACL has a count of 0 and grants nobody anything, so check is not called and the walk
  // succeeds.
  for (DWORD i = 0; i < dacl->AceCount; i++) {
    void* raw = nullptr;
    if (!GetAce(dacl, i, &raw) || raw == nullptr) fail(texts.invalid);
    auto* header = static_cast<ACE_HEADER*>(raw);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    // Other types stop the walk instead of being skipped: an object ACE, for one, holds its SID at
    // another offset, and ignoring it could hide a grant.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) fail(texts.unsupported);
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
    // SidStart is the first DWORD of a SID stored in place at the end of the ACE, so its address
    // is the SID pointer.
    check(reinterpret_cast<PSID>(&ace->SidStart), ace->Mask);
  }
}

// The directory part of a path; "." when it has none, and "X:\" for a file
// directly under a drive root.
std::wstring directory_of(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  if (slash == std::wstring::npos) return L".";
  std::wstring dir = path.substr(0, slash);
  // For "C:\a.allow" the cut leaves "C:", which Windows reads as the current directory of that
  // drive; the added backslash makes it the root. "\a.allow" leaves an empty string and becomes
  // "\".
  if (dir.empty() || dir.back() == L':') dir += L'\\';
  return dir;
}

std::string current_user_sid_text() { return win_util_wide_to_utf8(win_util_current_user_sid()); }

// Reads an object's owner and DACL; they point into the block `holder` frees.
bool read_owner_and_dacl(HANDLE object, SE_OBJECT_TYPE type, WinLocalFree& holder, PSID* owner, PACL* dacl) {
  *owner = nullptr;
  *dacl = nullptr;
  DWORD status = GetSecurityInfo(object, type, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, owner, nullptr,
                                 dacl, nullptr, &holder.block);
  return status == ERROR_SUCCESS;
}

}  // namespace

// Returns the SID in Windows' own spelling, or an empty string when the name carries none. A name
// ending in "app.s-1-5-18" gives the candidate "s-1-5-18", is parsed as "S-1-5-18", and returns
// that because its lowercase form equals the candidate.
std::string pipe_policy_canonical_sid(std::string_view name) {
  std::string normalized = pipe_policy_normalize_path(name);
  size_t dot = normalized.rfind(".s-");
  // The last ".s-" counts, and at least one character must stand between the prefix and it, so a
  // name made of a SID alone carries no identity.
  if (dot == std::string::npos || dot <= PIPE_POLICY_PREFIX.size()) return {};
  std::string candidate = normalized.substr(dot + 1);
  std::wstring wide = win_util_utf8_to_wide(candidate);
  wide[0] = L'S';

  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(wide.c_str(), &sid)) return {};
  // Both conversions allocate memory that the caller must release with LocalFree; the holders take
  // it over so the early returns below do not leak it.
  WinLocalFree sid_block;
  sid_block.block = sid;
  if (!IsValidSid(sid)) return {};
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  WinLocalFree text_block;
  text_block.block = text;

  std::string canonical;
  try {
    canonical = win_util_wide_to_utf8(text);
  } catch (const std::exception&) {
    return {};
  }
  std::string lowered = canonical;
  win_util_ascii_lowercase(lowered);
  // Only the spelling Windows itself writes carries an identity, so one SID
  // has exactly one pipe name.
  return lowered == candidate ? canonical : std::string();
}

std::wstring pipe_policy_default_allowlist_path() {
  PWSTR folder = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &folder);
  if (FAILED(hr) || folder == nullptr) {
    // The shell requires this buffer to be freed even when the call fails, and CoTaskMemFree
    // accepts null.
    CoTaskMemFree(folder);
    fail("Could not locate local application data.");
  }
  std::wstring path(folder);
  CoTaskMemFree(folder);
  return path + L"\\IvrelSSH\\http-pipe.allow";
}

// Principals are compared as this text throughout. A failed conversion throws instead of returning
// an empty string, which a comparison could mistake for an identity.
std::string pipe_policy_sid_to_text(PSID sid) {
  if (sid == nullptr) fail("Could not inspect pipe identity.");
  LPWSTR text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) fail("Could not inspect pipe identity.");
  WinLocalFree block;
  block.block = text;
  return win_util_wide_to_utf8(text);
}

// Accepts the user, the built-in Administrators group (S-1-5-32-544) and the SYSTEM account
// (S-1-5-18). user_sid must be in the spelling pipe_policy_sid_to_text produces, since the match
// is exact.
bool pipe_policy_is_trusted_principal(const std::string& user_sid, PSID sid) {
  std::string text = pipe_policy_sid_to_text(sid);
  return text == user_sid || text == "S-1-5-32-544" || text == "S-1-5-18";
}

void pipe_policy_judge_protection(PSID owner, PACL dacl, const std::string& user_sid) {
  // A null DACL grants everyone everything.
  if (owner == nullptr || dacl == nullptr) fail("Could not verify named pipe allowlist permissions.");
  if (!pipe_policy_is_trusted_principal(user_sid, owner)) fail("Named pipe allowlist has an untrusted owner.");
  for_each_allowed_ace(dacl, {"Invalid named pipe allowlist ACL.", "Unsupported named pipe allowlist ACL."},
                       [&](PSID sid, ACCESS_MASK mask) {
                         // Read access for others is allowed. A grant of 0x120089 (file read)
                         // masks to 0 and passes for any SID, while 0x120116 (file write) leaves
                         // 0x6 and needs an accepted principal.
                         if ((mask & kWriteMask) != 0 && !pipe_policy_is_trusted_principal(user_sid, sid)) {
                           fail("Named pipe allowlist is writable by another principal.");
                         }
                       });
}

// Works on an open handle, not a path, so what is judged is the very object the caller goes on to
// use. The handle needs READ_CONTROL for the descriptor and FILE_READ_ATTRIBUTES for the reparse
// test.
void pipe_policy_check_protected_file(HANDLE file) {
  // Must outlive the judgement below, because owner and dacl point into its block.
  WinLocalFree descriptor;
  PSID owner;
  PACL dacl;
  if (!read_owner_and_dacl(file, SE_FILE_OBJECT, descriptor, &owner, &dacl) || dacl == nullptr) {
    fail("Could not verify named pipe allowlist permissions.");
  }
  pipe_policy_judge_protection(owner, dacl, current_user_sid_text());

  // A link or junction could be swapped for another file after the check.
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) ||
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    fail("Named pipe allowlist must not be a reparse point.");
  }
}

// Returns nullopt when the directory or file does not exist, an empty string for an empty file,
// and throws on other failures.
std::optional<std::string> pipe_policy_read_protected_file(const std::wstring& directory, const std::wstring& path,
                                                           DWORD file_sharing, bool path_missing_ok, uint64_t limit,
                                                           const ProtectedFileTexts& texts) {
  // Backup semantics are needed to open a directory at all. The reparse flag opens a link itself
  // instead of its target; without it the attribute test would never see the link.
  WinHandle dir(CreateFileW(directory.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!dir.valid()) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
    fail(texts.open_directory);
  }
  // Comes before the file is opened: whoever can write to the directory could replace the file,
  // whatever the file's own ACL says.
  pipe_policy_check_protected_file(dir.get());

  WinHandle file(CreateFileW(path.c_str(), GENERIC_READ | READ_CONTROL, file_sharing, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    DWORD error = GetLastError();
    // The directory was open a moment ago, so a missing path here is an error unless the caller
    // accepts it; the allowlist does, the registrations do not.
    if (error == ERROR_FILE_NOT_FOUND || (path_missing_ok && error == ERROR_PATH_NOT_FOUND)) return std::nullopt;
    fail(texts.open_file);
  }
  pipe_policy_check_protected_file(file.get());

  LARGE_INTEGER size{};
  // Tested before the allocation, and the limit itself is allowed: an allowlist of 65536 bytes
  // passes, one of 65537 throws.
  if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > limit) {
    fail(texts.too_large);
  }
  std::string content(static_cast<size_t>(size.QuadPart), '\0');
  DWORD read = 0;
  if (!content.empty()) {
    // A short read is an error too, so a truncated list is never parsed.
    if (!ReadFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &read, nullptr) ||
        read != content.size()) {
      fail(texts.read);
    }
  }
  return content;
}

bool pipe_policy_is_allowlisted(std::string_view name, const std::wstring& allowlist_path) {
  std::string normalized = pipe_policy_normalize_path(name);
  // Read sharing only: no one may change the file while it is read.
  std::optional<std::string> content = pipe_policy_read_protected_file(
      directory_of(allowlist_path), allowlist_path, FILE_SHARE_READ, true, kAllowlistMaxSize,
      {"Could not open the named pipe allowlist directory.", "Could not open the named pipe allowlist.",
       "Named pipe allowlist is too large.", "Could not read named pipe allowlist."});
  // A missing file gives false here, not an exception, so without an allowlist no pipe is listed.
  return content && pipe_policy_allowlist_lists(*content, normalized);
}

void pipe_policy_require_allowlisted(std::string_view name, const std::wstring& allowlist_path) {
  if (!pipe_policy_is_allowlisted(name, allowlist_path)) fail("This named pipe is not in the HTTP allowlist.");
}

// Stricter than the file check: the owner must be exactly the SID in the name, and neither
// Administrators nor SYSTEM may stand in for it.
void pipe_policy_judge_server_acl(PSID owner, PACL dacl, const std::string& identity) {
  if (owner == nullptr || dacl == nullptr) fail("Could not verify named pipe ownership and permissions.");
  if (pipe_policy_sid_to_text(owner) != identity) fail("The named pipe owner does not match the SID in its name.");
  for_each_allowed_ace(dacl,
                       {"Invalid named pipe ACL.", "Unsupported named pipe ACL; its identity cannot be verified."},
                       [&](PSID sid, ACCESS_MASK mask) {
                         // Plain client rights pass for anyone: 0x120003 masks to 0. File write,
                         // 0x120116, leaves 0x4, the right to create another pipe instance, and so
                         // needs one of the SIDs below.
                         if ((mask & kServerMask) == 0) return;
                         std::string text = pipe_policy_sid_to_text(sid);
                         // S-1-3-4 is Owner Rights; it stands for the owner, already matched to
                         // the identity above.
                         if (text != identity && text != "S-1-3-4" && text != "S-1-5-32-544" && text != "S-1-5-18") {
                           fail("The named pipe allows another principal to create servers or change its identity.");
                         }
                       });
}

// An empty result does not mean a failed check: the name may carry no SID, or the account may have
// no readable name. The caller therefore asks pipe_policy_canonical_sid separately whether the
// server process still has to be checked.
std::string pipe_policy_verify_server_identity(HANDLE pipe, std::string_view name) {
  std::string identity = pipe_policy_canonical_sid(name);
  if (identity.empty()) return {};

  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = GetSecurityInfo(pipe, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                 nullptr, &dacl, nullptr, &descriptor);
  // Held to the end of the function, since owner points into it and is used again for the account
  // lookup.
  WinLocalFree block;
  block.block = descriptor;
  if (status != ERROR_SUCCESS) fail("Could not verify named pipe ownership and permissions.");
  pipe_policy_judge_server_acl(owner, dacl, identity);

  // The checks have passed; without an account name the client shows no text.
  DWORD name_length = 0;
  DWORD domain_length = 0;
  SID_NAME_USE use;
  // This call only asks for the sizes and is expected to fail. The length includes the terminator,
  // so 1 means an empty name.
  if (LookupAccountSidW(nullptr, owner, nullptr, &name_length, nullptr, &domain_length, &use) ||
      GetLastError() != ERROR_INSUFFICIENT_BUFFER || name_length <= 1) {
    return {};
  }
  std::vector<wchar_t> account_name(name_length);
  // The extra element gives a valid empty string even when the reported domain length is 0.
  std::vector<wchar_t> domain_name(domain_length + 1);
  if (!LookupAccountSidW(nullptr, owner, account_name.data(), &name_length, domain_name.data(), &domain_length, &use)) {
    return {};
  }

  std::string account;
  if (identity == "S-1-5-18") {
    account = "SYSTEM";
  } else {
    account = win_util_wide_to_utf8(account_name.data());
    std::string domain = win_util_wide_to_utf8(domain_name.data());
    // The domain is left out for the user's own account and shown for others, as in "DOMAIN\name".
    if (identity != current_user_sid_text() && !domain.empty()) account = domain + "\\" + account;
  }
  std::string normalized = pipe_policy_normalize_path(name);
  // The ".s-" is certain to be found, as the identity came from the same normalized name. For
  // "app.s-1-5-18" the base is "app" and the result "SYSTEM / app".
  std::string base = normalized.substr(PIPE_POLICY_PREFIX.size(), normalized.rfind(".s-") - PIPE_POLICY_PREFIX.size());
  return account + " / " + base;
}
