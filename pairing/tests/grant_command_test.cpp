// The grant's remote command: the POSIX line run by every login shell a
// server may have, the Windows command decoded back to its script, and the
// rule that reads the command's result.
#include "pairing/grant_command.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pairing/pairing_identity.h"
#include "pairing/tests/pairing_test_util.h"
#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

const char kInvalid[] = "The pairing message is invalid.";

struct Key {
  PairingIdentity identity = pairing_identity_generate("someone@laptop");
  // Type and key text without the comment: what the command installs.
  std::string bare() const { return identity.public_key_line.substr(0, identity.public_key_line.rfind(' ')); }
};

// lstat reports on a link itself instead of its target. A missing path gives 0, which matches none
// of the modes expected here, and the mask drops the file type bits.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs the command line the way sshd does: the login shell's -c.
int run_in_shell(const std::string& shell, const std::string& home, const std::string& line, std::string* out) {
  return run_command({.argv = {shell, "-c", line}, .env_set = {{"HOME", home}, {"SHELL", shell}}}, out);
}

TEST(GrantCommand, PosixLineWorksInEveryLoginShell) {
  Key key;
  GrantCommand command = pairing_build_authorize_command(key.identity.public_key_line, false);
  EXPECT_EQ(command.input, "");
  // These characters mean different things to different login shells: csh-style shells expand '!'
  // even inside single quotes and do not let a quoted text run over a line end, and fish treats
  // some backslashes in single quotes as escapes. A line without them reads the same in all five
  // shells below.
  EXPECT_EQ(command.command_line.find('!'), std::string::npos);
  EXPECT_EQ(command.command_line.find('\\'), std::string::npos);
  EXPECT_EQ(command.command_line.find('\n'), std::string::npos);
  EXPECT_EQ(command.command_line.find("someone@laptop"), std::string::npos) << "no comment";

  for (const char* shell : {"/bin/sh", "/bin/bash", "/bin/zsh", "/bin/tcsh", "/bin/fish"}) {
    SCOPED_TRACE(shell);
    // A fresh home for each shell, so every one of them has to create the directory and the file
    // itself.
    TempDir home("ivrel-grant-home-");
    std::string out;
    ASSERT_EQ(run_in_shell(shell, home.path(), command.command_line, &out), 0) << out;
    EXPECT_EQ(out, std::string(PAIRING_GRANT_MARKER) + "\n");
    std::string keys = home.path() + "/.ssh/authorized_keys";
    EXPECT_EQ(read_file(keys), "\n" + key.bare() + "\n");
    EXPECT_EQ(mode_of(home.path() + "/.ssh"), 0700u);
    EXPECT_EQ(mode_of(keys), 0600u);
    // An identical line already there: the file stays as it is.
    ASSERT_EQ(run_in_shell(shell, home.path(), command.command_line, &out), 0) << out;
    // The second run also has to succeed and print the marker's exit status of 0, although there
    // was nothing to add.
    EXPECT_EQ(read_file(keys), "\n" + key.bare() + "\n");
  }
}

TEST(GrantCommand, PosixLineKeepsOtherKeysAndRefusesLinks) {
  Key key;
  GrantCommand command = pairing_build_authorize_command(key.identity.public_key_line, false);
  {
    // The same key with a comment is not an identical line: a second copy.
    TempDir home("ivrel-grant-home-");
    mkdir((home.path() + "/.ssh").c_str(), 0755);
    std::string keys = home.path() + "/.ssh/authorized_keys";
    // The existing file ends without a line feed and has wider modes than the command sets, so
    // this one run shows the separation of the lines, the second copy and the tightened modes.
    write_file(keys, "ssh-ed25519 AAAAother\n" + key.identity.public_key_line, 0644);
    std::string out;
    ASSERT_EQ(run_in_shell("/bin/sh", home.path(), command.command_line, &out), 0) << out;
    EXPECT_EQ(read_file(keys), "ssh-ed25519 AAAAother\n" + key.identity.public_key_line + "\n" + key.bare() + "\n");
    EXPECT_EQ(mode_of(home.path() + "/.ssh"), 0700u);
    EXPECT_EQ(mode_of(keys), 0600u);
  }
  for (bool link_directory : {true, false}) {
    SCOPED_TRACE(link_directory ? "~/.ssh is a link" : "authorized_keys is a link");
    TempDir home("ivrel-grant-home-");
    TempDir elsewhere("ivrel-grant-elsewhere-");
    // Content and mode of the link's target are both known, so a write or a mode change that went
    // through the link would be seen.
    write_file(elsewhere.file("authorized_keys"), "kept\n", 0644);
    if (link_directory) {
      ASSERT_EQ(symlink(elsewhere.path().c_str(), (home.path() + "/.ssh").c_str()), 0);
    } else {
      mkdir((home.path() + "/.ssh").c_str(), 0755);
      ASSERT_EQ(symlink(elsewhere.file("authorized_keys").c_str(), (home.path() + "/.ssh/authorized_keys").c_str()), 0);
    }
    std::string out;
    EXPECT_NE(run_in_shell("/bin/sh", home.path(), command.command_line, &out), 0);
    EXPECT_EQ(out, "") << "no marker and nothing on standard error";
    EXPECT_EQ(read_file(elsewhere.file("authorized_keys")), "kept\n");
    // chmod follows links, so a command that set the modes before testing for a link would have
    // left 0600 here.
    EXPECT_EQ(mode_of(elsewhere.file("authorized_keys")), 0644u);
  }
}

TEST(GrantCommand, WindowsCommandCarriesTheScriptEncoded) {
  Key key;
  GrantCommand command = pairing_build_authorize_command(key.identity.public_key_line, true);
  const std::string prefix =
      "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile -NonInteractive "
      "-EncodedCommand ";
  ASSERT_EQ(command.command_line.rfind(prefix, 0), 0u);
  EXPECT_LT(command.command_line.size(), PAIRING_WINDOWS_COMMAND_MAX);
  EXPECT_EQ(command.input, key.bare() + "\n") << "the key goes on standard input only";

  // PowerShell's -EncodedCommand takes base64 of UTF-16LE text, so the check undoes both steps to
  // get the script back.
  PairingBytes utf16 = pairing_base64_decode(command.command_line.substr(prefix.size()), false);
  // The length has to be passed, because ASCII characters in UTF-16 contain zero bytes that would
  // end a C string at once.
  char* script = g_convert(reinterpret_cast<const char*>(utf16.data()), static_cast<gssize>(utf16.size()), "UTF-8",
                           "UTF-16LE", nullptr, nullptr, nullptr);
  ASSERT_NE(script, nullptr);
  std::string decoded = script;
  g_free(script);
  EXPECT_EQ(decoded, pairing_windows_grant_script());
  // With this setting a cmdlet error ends the script, so the marker in the last line is not
  // reached after such a failure.
  EXPECT_EQ(decoded.rfind("$ErrorActionPreference='Stop'\n", 0), 0u);
  EXPECT_TRUE(decoded.ends_with("}\nWrite-Output 'vuravover-uva-voruvodeda'\n"));
  EXPECT_EQ(count_of(decoded, PAIRING_GRANT_MARKER), 1u) << "the script block never prints the marker";
  // "ssh-ed25519 " is 12 characters long, so this searches for the key text alone and would find
  // it even without its type.
  EXPECT_EQ(decoded.find(key.bare().substr(12)), std::string::npos);
  for (const char* message : {"No public key was provided.",
                              "This SSH session cannot update administrator keys. Ask the Windows administrator to "
                              "authorize the public key locally.",
                              "Refusing to change a linked path: ", "Key authorized for ", "S-1-5-32-544", "S-1-5-18",
                              "administrators_authorized_keys"})
    EXPECT_NE(decoded.find(message), std::string::npos) << message;
}

TEST(GrantCommand, InvalidKeyLinesAreRefused) {
  // In order: nothing, a type without key text, another key type, a quote that would end the
  // quoting in a shell line, and a character outside base64.
  for (const char* line : {"", "ssh-ed25519", "ssh-rsa AAAAB3NzaC1yc2E=", "ssh-ed25519 AAAA'; rm -rf ~ '",
                           "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI!"}) {
    SCOPED_TRACE(line);
    EXPECT_PAIRING_ERROR(pairing_build_authorize_command(line, false), kInvalid);
    // The Windows form refuses the same lines, although there the key goes to standard input and
    // not into the command line.
    EXPECT_PAIRING_ERROR(pairing_build_authorize_command(line, true), kInvalid);
  }
}

TEST(GrantCommand, OutcomeRules) {
  // The expected 8190 shows the order of the steps. The text is first cut to 8192 bytes, two
  // leading spaces included, and then trimmed: 8192 - 2 = 8190. Trimming first would have left
  // 8192.
  const std::string long_error = "  " + std::string(9000, 'e') + "  ";
  // Success takes both status 0 and the marker, and a warning on standard error does not spoil it.
  // A non-zero kind returns its own message. Otherwise the text from standard error is quoted, or
  // the general sentence is used when there is none. The byte 0xff becomes U+FFFD, so the sentence
  // stays valid UTF-8.
  const struct {
    const char* name;
    uint32_t kind;
    std::string message;
    bool has_result;
    int32_t status;
    std::string out, err, expected;
  } cases[] = {
      {"success", 0, "", true, 0, "x\nvuravover-uva-voruvodeda\n", "warning", ""},
      {"error", 2, "The SSH session is no longer available.", false, -1, "", "",
       "The SSH session is no longer available."},
      {"marker but status 1", 0, "", true, 1, "vuravover-uva-voruvodeda\n", "",
       "The server did not confirm key authorization. Check SSH configuration and permissions; a partially installed "
       "key may remain."},
      {"status 0 without marker", 0, "", true, 0, "done\n", "",
       "The server did not confirm key authorization. Check SSH configuration and permissions; a partially installed "
       "key may remain."},
      {"standard error", 0, "", true, 1, "", "  mkdir: Permission denied\n",
       "SSH key authorization failed: mkdir: Permission denied\n\nA partially installed key may remain."},
      {"invalid UTF-8", 0, "", true, 1, "", "bad \xff byte",
       "SSH key authorization failed: bad \xef\xbf\xbd byte\n\nA partially installed key may remain."},
      {"long standard error", 0, "", true, 1, "", long_error,
       "SSH key authorization failed: " + std::string(8190, 'e') + "\n\nA partially installed key may remain."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pairing_grant_command_outcome(c.kind, c.message, c.has_result, c.status, c.out, c.err), c.expected);
  }
}

}  // namespace
