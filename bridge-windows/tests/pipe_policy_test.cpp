// Pipe names, SIDs in names, the allowlist and the owner / ACL judgements,
// on descriptors written as SDDL and on real files and pipes under wine.
#include <aclapi.h>
#include <sddl.h>

#include "bridge-windows/pipe_activation.h"
#include "bridge-windows/pipe_policy.h"
#include "bridge-windows/tests/win_test_rig.h"

namespace ivrel::win_test {
namespace {

const std::string kEnterText = "Enter a local named pipe path beginning with \\\\.\\pipe\\.";
const std::string kNameText = "Pipe names may contain letters, numbers, dots, hyphens, and underscores.";

// The length limit covers the whole path: the prefix has 9 characters, so a name of 101 makes 110
// and passes, and 102 makes 111 and is refused. Too long a path gets the text about the prefix,
// not the one about characters.
TEST(PipeNames, NormalizeTable) {
  struct Case {
    std::string in;
    std::string out;  // normalized, or the failure text
  } cases[] = {
      {"\\\\.\\PIPE\\My-App_1.0", "\\\\.\\pipe\\my-app_1.0"},
      {"\\\\.\\pipe\\my-app_1.0", "\\\\.\\pipe\\my-app_1.0"},
      {"\\\\.\\pipe\\", kEnterText},
      {"\\\\.\\pipe\\" + std::string(101, 'a'), "\\\\.\\pipe\\" + std::string(101, 'a')},
      {"\\\\.\\pipe\\" + std::string(102, 'a'), kEnterText},
      {"\\\\?\\pipe\\x", kEnterText},
      {"\\\\.\\pipes\\x", kEnterText},
      {"pipe\\x", kEnterText},
      {"", kEnterText},
      {"\\\\.\\pipe\\a b", kNameText},
      {"\\\\.\\pipe\\a\\b", kNameText},
      {"\\\\.\\pipe\\a/b", kNameText},
      {"\\\\.\\pipe\\caf\xc3\xa9", kNameText},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = pipe_policy_normalize_path(c.in);
      // Normalized names are compared with each other and normalized again along the way, so a
      // second pass must change nothing.
      EXPECT_EQ(pipe_policy_normalize_path(got), got) << "normalizing twice changes " << c.in;
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.out) << c.in;
  }
}

TEST(PipeNames, CanonicalSidTable) {
  // An empty result means the name claims no SID, which is not an error. A SID is returned in
  // upper case although the normalized name is in lower case.
  struct Case {
    std::string name;
    std::string sid;
  } cases[] = {
      {"\\\\.\\pipe\\svc.s-1-5-18", "S-1-5-18"},
      {"\\\\.\\pipe\\SVC.S-1-5-21-1-2-3-1001", "S-1-5-21-1-2-3-1001"},
      {"\\\\.\\pipe\\x.s-1-5-32-544", "S-1-5-32-544"},
      {"\\\\.\\pipe\\.s-1-5-18", ""},       // the full stop is the name's first byte
      {"\\\\.\\pipe\\svc.s-1-5-018", ""},   // leading zero
      {"\\\\.\\pipe\\svc.s-1-0x5-18", ""},  // hexadecimal authority
      {"\\\\.\\pipe\\a.s-1-5-18.s-x", ""},  // the last ".s-" counts
      {"\\\\.\\pipe\\svc.s-x", ""},
      {"\\\\.\\pipe\\svc-s-1-5-18", ""},
      {"\\\\.\\pipe\\svc.s-1-5-18-", ""},
  };
  // The text after the last ".s-" must turn back into exactly itself once parsed as a SID;
  // otherwise the name counts as one without identity.
  for (const auto& c : cases) EXPECT_EQ(pipe_policy_canonical_sid(c.name), c.sid) << c.name;
  // The name is checked first, so an invalid one throws even though its ending is a proper SID.
  EXPECT_EQ(failure_of([] { pipe_policy_canonical_sid("\\\\.\\pipe\\a b.s-1-5-18"); }), kNameText);

  // The non-canonical spellings name the same SID once parsed: only the
  // round trip back to text keeps them from claiming it.
  PSID system = nullptr;
  ASSERT_TRUE(ConvertStringSidToSidW(L"S-1-5-18", &system));
  for (const wchar_t* spelling : {L"S-1-5-018", L"S-1-0x5-18"}) {
    PSID sid = nullptr;
    // A spelling that does not parse is reported and skipped, as there would be no SID to compare
    // or free.
    if (!ConvertStringSidToSidW(spelling, &sid)) {
      ADD_FAILURE() << "not parsed: " << win_util_wide_to_utf8(spelling);
      continue;
    }
    EXPECT_TRUE(EqualSid(sid, system)) << win_util_wide_to_utf8(spelling);
    LocalFree(sid);
  }
  LocalFree(system);
}

TEST(PipeNames, CompanionPipeCarriesTheCurrentUser) {
  std::string sid = current_user_sid();
  std::string lowered = sid;
  // Pipe names are normalized to lower case, so the SID in the name has to be lowered too. The
  // last check shows that nothing is lost: the name gives back the SID as Windows writes it.
  win_util_ascii_lowercase(lowered);
  std::string name = win_bridge_companion_pipe_path();
  EXPECT_EQ(name, "\\\\.\\pipe\\org.zaduzuder.zaduzuder." + lowered);
  EXPECT_EQ(pipe_policy_canonical_sid(name), sid);
}

// Lines are judged in order and the search ends at the first match. A bad line after the wanted
// pipe therefore does no harm, while one before it fails the whole lookup. Space around a line is
// dropped, a "#" starts a comment only at the beginning of a line, and the whole name must match,
// so neither "fo" nor "foo." lists "foo".
TEST(PipeAllowlist, ContentTable) {
  const std::string foo = "\\\\.\\pipe\\foo";
  struct Case {
    std::string content;
    std::string result;  // "listed", "not listed" or the failure text
  } cases[] = {
      {"  \\\\.\\PIPE\\Foo \t\r\n", "listed"},
      {"\\\\.\\pipe\\foo", "listed"},
      {"# \\\\.\\pipe\\foo\n", "not listed"},
      {"  # comment\n\n\t\r\n\\\\.\\pipe\\bar\n\\\\.\\pipe\\foo\n", "listed"},
      {"\\\\.\\pipe\\foo\nnot a pipe\n", "listed"},
      {"not a pipe\n\\\\.\\pipe\\foo\n", kEnterText},
      {"\\\\.\\pipe\\foo bar\n\\\\.\\pipe\\foo\n", kNameText},
      {"\\\\.\\pipe\\foo#comment\n", kNameText},
      {"\\\\.\\pipe\\fo\n\\\\.\\pipe\\foo.\n", "not listed"},
      {"", "not listed"},
      {"\r\n\r\n", "not listed"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = pipe_policy_allowlist_lists(c.content, foo) ? "listed" : "not listed";
    } catch (const std::exception& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.result) << c.content;
  }
}

TEST(PipeAllowlist, FilesOnDisk) {
  TempDir dir;
  // Written with a capital letter while the file has the name in lower case: both sides are
  // normalized before they are compared.
  std::string pipe = "\\\\.\\pipe\\Listed";
  std::wstring path = win_util_utf8_to_wide(dir.file("http-pipe.allow"));

  EXPECT_FALSE(pipe_policy_is_allowlisted(pipe, path)) << "a missing file lists nothing";
  EXPECT_FALSE(pipe_policy_is_allowlisted(pipe, win_util_utf8_to_wide(dir.file("none\\http-pipe.allow"))))
      << "a missing directory lists nothing";
  // A missing file is simply "not listed" to the query, and requiring the entry turns that into a
  // failure.
  EXPECT_EQ(failure_of([&] { pipe_policy_require_allowlisted(pipe, path); }),
            "This named pipe is not in the HTTP allowlist.");

  write_file(dir.file("http-pipe.allow"), "\\\\.\\pipe\\listed\n");
  EXPECT_TRUE(pipe_policy_is_allowlisted(pipe, path));
  EXPECT_EQ(failure_of([&] { pipe_policy_require_allowlisted(pipe, path); }), "");
  // The name is refused for its characters before the list could say that it is absent.
  EXPECT_EQ(failure_of([&] { pipe_policy_is_allowlisted("\\\\.\\pipe\\a b", path); }), kNameText);

  // The size limit holds even when the pipe is on the first line.
  std::string line = "\\\\.\\pipe\\listed\n";
  // The padding is one long comment line. The first line has 16 bytes, so 65520 "#" fill the file
  // to the limit of 65536 bytes, and one more puts it over.
  write_file(dir.file("http-pipe.allow"), line + std::string(65536 - line.size(), '#'));
  EXPECT_TRUE(pipe_policy_is_allowlisted(pipe, path));
  write_file(dir.file("http-pipe.allow"), line + std::string(65537 - line.size(), '#'));
  EXPECT_EQ(failure_of([&] { pipe_policy_is_allowlisted(pipe, path); }), "Named pipe allowlist is too large.");

  // Read sharing only: a file someone holds open for writing is not read.
  write_file(dir.file("http-pipe.allow"), line);
  // The writer shares reading and writing, so the refusal comes from the reader, which does not
  // share writing.
  WinHandle writer(
      CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer.valid());
  EXPECT_EQ(failure_of([&] { pipe_policy_is_allowlisted(pipe, path); }), "Could not open the named pipe allowlist.");
  // Closing the writer is all that changes, so the next check shows that the open handle was the
  // cause.
  writer.reset();
  EXPECT_TRUE(pipe_policy_is_allowlisted(pipe, path));
}

TEST(PipeAllowlist, DefaultLocationIsLocalAppData) {
  wchar_t folder[MAX_PATH];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", folder, MAX_PATH);
  // Zero means the variable is not set, and the comparison below would have no folder.
  ASSERT_GT(n, 0u);
  EXPECT_EQ(win_util_wide_to_utf8(pipe_policy_default_allowlist_path()),
            win_util_wide_to_utf8(folder) + "\\IvrelSSH\\http-pipe.allow");
}

// ---- owner and ACL judgements on SDDL descriptors

struct Descriptor {
  // Owner and DACL point into the block, so they are valid only while this object lives. If the
  // text cannot be converted, both stay null and the test has already failed.
  explicit Descriptor(const std::wstring& sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &block.block, nullptr)) {
      ADD_FAILURE() << "bad SDDL " << win_util_wide_to_utf8(sddl);
      return;
    }
    BOOL present = FALSE, defaulted = FALSE;
    GetSecurityDescriptorOwner(block.block, &owner, &defaulted);
    GetSecurityDescriptorDacl(block.block, &present, &dacl, &defaulted);
    // Without a DACL in the descriptor the pointer would carry no meaning, so null stands for "no
    // DACL". That differs from "D:" with nothing after it, an empty DACL that grants nobody
    // anything.
    if (!present) dacl = nullptr;
  }
  WinLocalFree block;
  PSID owner = nullptr;
  PACL dacl = nullptr;
};

// A DACL with one ACE of a type SDDL has no word for in a DACL (an audit
// ACE), after an ordinary one.
struct OddAcl {
  // The ordinary entry comes first, so a judgement has to walk on to the second one to meet the
  // unsupported type.
  OddAcl() {
    ConvertStringSidToSidW(L"S-1-5-18", &system.block);
    ConvertStringSidToSidW(L"S-1-1-0", &everyone.block);
    // The ACL is built inside this object, so the pointer from acl() must not outlive it.
    InitializeAcl(reinterpret_cast<PACL>(storage), sizeof storage, ACL_REVISION);
    AddAccessAllowedAce(reinterpret_cast<PACL>(storage), ACL_REVISION, GENERIC_ALL, system.block);
    AddAuditAccessAce(reinterpret_cast<PACL>(storage), ACL_REVISION, GENERIC_READ, everyone.block, TRUE, TRUE);
  }
  PACL acl() { return reinterpret_cast<PACL>(storage); }
  WinLocalFree system, everyone;
  // An ACL must be aligned to 32 bits at least, which a plain byte array does not promise.
  alignas(8) unsigned char storage[512];
};

TEST(PipeProtection, DescriptorTable) {
  std::string user = current_user_sid();
  std::wstring u = win_util_utf8_to_wide(user);
  const std::string ok = "";
  const std::string untrusted = "Named pipe allowlist has an untrusted owner.";
  const std::string writable = "Named pipe allowlist is writable by another principal.";
  // SDDL parts run together: "O:BAD:" is the owner BA followed by an empty DACL. SYSTEM, the
  // Administrators group and the current user count as trusted, both as owner and in entries that
  // grant writing. The rows with an untrusted owner have a harmless DACL, and the rows about
  // writing have a trusted owner, so each shows one rule. Deny and inherit-only entries grant
  // nothing on the file itself.
  struct Case {
    std::wstring sddl;
    std::string result;
  } cases[] = {
      {L"O:SYD:(A;;FA;;;SY)(A;;FA;;;BA)", ok},
      {L"O:" + u + L"D:(A;;FA;;;" + u + L")(A;;FR;;;WD)", ok},
      {L"O:BAD:", ok},
      {L"O:WDD:(A;;FA;;;SY)", untrusted},
      {L"O:BUD:(A;;FA;;;SY)", untrusted},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;SY)", untrusted},
      {L"O:BAD:(A;;FW;;;BU)", writable},  // the Users group may write
      {L"O:BAD:(A;;GW;;;WD)", writable},
      {L"O:BAD:(A;;GA;;;AU)", writable},
      {L"O:BAD:(A;;WD;;;WD)", writable},  // WRITE_DAC
      {L"O:BAD:(A;;WO;;;WD)", writable},  // WRITE_OWNER
      {L"O:BAD:(A;;SD;;;WD)", writable},  // DELETE
      {L"O:BAD:(A;;0x40;;;WD)", writable},
      {L"O:BAD:(A;;0x4;;;WD)", writable},
      {L"O:BAD:(A;;0x2;;;WD)", writable},
      {L"O:BAD:(A;;0x100;;;WD)(A;;0x10;;;WD)(A;;FRFX;;;WD)", ok},  // attributes and EAs are not content
      {L"O:BAD:(A;OICIIO;FA;;;BU)", ok},                           // inherit-only: children only
      {L"O:BAD:(D;;FA;;;WD)(A;;FA;;;SY)", ok},
      {L"O:BAD:(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + u + L")", ok},
  };
  for (const auto& c : cases) {
    Descriptor d(c.sddl);
    EXPECT_EQ(failure_of([&] { pipe_policy_judge_protection(d.owner, d.dacl, user); }), c.result)
        << win_util_wide_to_utf8(c.sddl);
  }

  // No DACL at all grants everyone everything.
  Descriptor owner(L"O:BAD:");
  // The null is passed by hand: the descriptor above has an empty DACL, which passes, whereas a
  // missing one is refused as unverifiable.
  EXPECT_EQ(failure_of([&] { pipe_policy_judge_protection(owner.owner, nullptr, user); }),
            "Could not verify named pipe allowlist permissions.");
  OddAcl odd;
  EXPECT_EQ(failure_of([&] { pipe_policy_judge_protection(owner.owner, odd.acl(), user); }),
            "Unsupported named pipe allowlist ACL.");
}

TEST(PipeIdentity, ServerDescriptorTable) {
  const std::string ok = "";
  const std::string mismatch = "The named pipe owner does not match the SID in its name.";
  const std::string other = "The named pipe allows another principal to create servers or change its identity.";
  // The owner must be the SID from the name. Others may connect but must not create instances or
  // change the owner or the DACL. SYSTEM, Administrators, the owner and OWNER RIGHTS are exempt.
  // Unlike for the allowlist file, the right to delete is no reason to refuse.
  struct Case {
    std::wstring sddl;
    std::string identity;
    std::string result;
  } cases[] = {
      {L"O:SYD:(A;;FA;;;SY)(A;;0x12019b;;;WD)", "S-1-5-18", ok},
      {L"O:BAD:(A;;FA;;;SY)", "S-1-5-18", mismatch},
      {L"O:SYD:(A;;0x4;;;WD)", "S-1-5-18", other},    // FILE_CREATE_PIPE_INSTANCE
      {L"O:SYD:(A;;0x4;;;S-1-3-4)", "S-1-5-18", ok},  // OWNER RIGHTS
      {L"O:SYD:(A;;GA;;;BA)(A;;GA;;;SY)", "S-1-5-18", ok},
      {L"O:SYD:(A;;GA;;;BU)", "S-1-5-18", other},
      {L"O:SYD:(A;;GW;;;WD)", "S-1-5-18", other},
      {L"O:SYD:(A;;WD;;;AU)", "S-1-5-18", other},
      {L"O:SYD:(A;;WO;;;AU)", "S-1-5-18", other},
      {L"O:SYD:(A;;SD;;;WD)", "S-1-5-18", ok},  // DELETE cannot make a server
      {L"O:SYD:(D;;0x4;;;WD)(A;IO;0x4;;;WD)", "S-1-5-18", ok},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;S-1-5-21-1-2-3-1001)", "S-1-5-21-1-2-3-1001", ok},
      {L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;S-1-5-21-1-2-3-1002)", "S-1-5-21-1-2-3-1001", other},
  };
  for (const auto& c : cases) {
    Descriptor d(c.sddl);
    EXPECT_EQ(failure_of([&] { pipe_policy_judge_server_acl(d.owner, d.dacl, c.identity); }), c.result)
        << win_util_wide_to_utf8(c.sddl);
  }
  Descriptor owner(L"O:SYD:");
  // A missing DACL would let everyone create instances, so it is refused even though the owner
  // matches the name.
  EXPECT_EQ(failure_of([&] { pipe_policy_judge_server_acl(owner.owner, nullptr, "S-1-5-18"); }),
            "Could not verify named pipe ownership and permissions.");
  OddAcl odd;
  EXPECT_EQ(failure_of([&] { pipe_policy_judge_server_acl(owner.owner, odd.acl(), "S-1-5-18"); }),
            "Unsupported named pipe ACL; its identity cannot be verified.");
}

// ---- the same checks against pipes served in this process

TEST(PipeIdentity, FixturePipes) {
  std::string user = current_user_sid();
  std::wstring u = win_util_utf8_to_wide(user);
  std::string lowered = user;
  // The current user's SID goes into a pipe name, and names are compared in lower case.
  win_util_ascii_lowercase(lowered);
  // The two masks for everyone differ in one bit: 0x12019f is 0x12019b plus 0x4, the right to
  // create pipe instances. That bit alone turns the accepted pipe into the refused one. The
  // "claims" pipe is named after SYSTEM but owned by the current user.
  struct Case {
    std::string stem;  // the pipe name after the rig's unique prefix
    std::wstring sddl;
    std::string identity;  // text after "account / ", or the failure text
    std::string account;
  } cases[] = {
      {"sys.s-1-5-18", L"O:SYD:(A;;FA;;;SY)(A;;0x12019b;;;WD)", "", "SYSTEM"},
      {"me." + lowered, L"O:" + u + L"D:(A;;FA;;;" + u + L")", "", current_user_name()},
      {"admins.s-1-5-32-544", L"O:BAD:(A;;FA;;;BA)(A;;0x12019b;;;WD)", "", "BUILTIN\\Administrators"},
      {"claims.s-1-5-18", L"O:" + u + L"D:(A;;FA;;;WD)", "The named pipe owner does not match the SID in its name.",
       ""},
      {"open.s-1-5-18", L"O:SYD:(A;;FA;;;SY)(A;;0x12019f;;;WD)",
       "The named pipe allows another principal to create servers or change its identity.", ""},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string name = unique_pipe(c.stem);
    // Each round needs its own name on the list, since the open checks the allowlist as well as
    // the identity.
    allowlist_args(dir, {name});
    PipeServer server(name, PipeServer::echo, {.sddl = c.sddl});
    std::string got;
    try {
      OpenedPipe opened = pipe_activation_open_pipe(name, win_util_utf8_to_wide(dir.file("http-pipe.allow")));
      got = opened.identity;
    } catch (const std::exception& e) {
      got = e.what();
    }
    if (c.identity.empty()) {
      // Rebuilds the expected label from the unique name: 9 characters are the prefix, and the cut
      // at the last ".s-" removes the SID. For the first case this leaves the account "SYSTEM", "
      // / " and a name that ends in "sys".
      std::string base = pipe_policy_normalize_path(name).substr(9);
      base = base.substr(0, base.rfind(".s-"));
      EXPECT_EQ(got, c.account + " / " + base) << c.stem;
    } else {
      EXPECT_EQ(got, c.identity) << c.stem;
    }
  }
}

TEST(PipeIdentity, PipeWithoutIdentityServedByTheCurrentUser) {
  TempDir dir;
  std::string name = unique_pipe("Plain");
  allowlist_args(dir, {name});
  PipeServer server(name, PipeServer::echo);
  std::wstring list = win_util_utf8_to_wide(dir.file("http-pipe.allow"));
  OpenedPipe opened = pipe_activation_open_pipe(name, list);
  EXPECT_TRUE(opened.pipe.valid());
  // A name without a SID makes no claim to check against the owner, so there is no identity to
  // show.
  EXPECT_EQ(opened.identity, "");
  // The server runs in this very process and thus as the current user, which is what the check
  // accepts here.
  EXPECT_NO_THROW(pipe_activation_check_server_process(opened.pipe.get()));

  // Nothing serves this pipe either, so the text shows that the allowlist is what ends the
  // attempt, not the missing pipe.
  EXPECT_EQ(failure_of([&] { pipe_activation_open_pipe(unique_pipe("unlisted"), list); }),
            "This named pipe is not in the HTTP allowlist.");
}

TEST(PipeActivation, MissingPipeFailsAfterTheOpenDeadline) {
  TempDir dir;
  std::string name = unique_pipe("absent");
  allowlist_args(dir, {name});
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure_of([&] { pipe_activation_open_pipe(name, win_util_utf8_to_wide(dir.file("http-pipe.allow"))); }),
            "The named pipe app is unavailable (Windows error 2).");
  auto took = std::chrono::steady_clock::now() - start;
  // This attempt runs on the real clock. The lower bound sits just under the 5 seconds to allow
  // for clocks that tick differently, and the upper one leaves time for a slow machine.
  EXPECT_GE(took, 4900ms);
  EXPECT_LT(took, 8s);
}

TEST(PipeActivation, BusyPipeIsOpenedOnceAnInstanceIsFree) {
  TempDir dir;
  std::string name = unique_pipe("busy");
  allowlist_args(dir, {name});
  std::wstring list = win_util_utf8_to_wide(dir.file("http-pipe.allow"));
  // With a single instance the first open takes the only one, so the second finds the pipe busy
  // until that handle is closed.
  PipeServer server(name, PipeServer::echo, {.max_instances = 1});
  OpenedPipe first = pipe_activation_open_pipe(name, list);
  std::thread release([&] {
    Sleep(300);
    first.pipe.reset();
  });
  // Taken after the thread was started, so part of its 300 ms may already be over; the bound of
  // 250 ms allows for that.
  auto start = std::chrono::steady_clock::now();
  OpenedPipe second = pipe_activation_open_pipe(name, list);
  // The thread uses `first` by reference, so it has to end before the variables of this test go
  // away.
  release.join();
  EXPECT_TRUE(second.pipe.valid());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

}  // namespace
}  // namespace ivrel::win_test
