// The new-key guide's server-side texts: which key lines the guide accepts,
// the POSIX setup script run for real by dash on a temporary home, and the
// Windows scripts checked as text (there is no PowerShell here).
#include "browser/key_guide_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

const char kKey[] = "AAAAC3NzaC1lZDI1NTE5AAAAIExyFGbX0+4nWH8/iAKUz1WBT8QqJZFZWsn7N0WKXNr2";
const std::string kLine = std::string("ssh-ed25519 ") + kKey + " ivrel-vesk-linux";

// The base64 of a blob made from the valid one: cut, lengthened, or renamed.
std::string blob_text(size_t length, const char* type = "ssh-ed25519") {
  gsize n = 0;
  guchar* blob = g_base64_decode(kKey, &n);
  std::string bytes(reinterpret_cast<char*>(blob), n);
  g_free(blob);
  if (std::string(type) != "ssh-ed25519") bytes.replace(4, 11, std::string(type).substr(0, 11));
  bytes.resize(length, 'k');
  char* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

TEST(KeyGuideCommands, CheckOfTheKeyLine) {
  std::string long_comment(KEY_GUIDE_LINE_MAX - std::string("ssh-ed25519 ").size() - strlen(kKey) - 1, 'c');
  struct {
    std::string line;
    bool ok;
  } cases[] = {
      {kLine, true},
      {std::string("ssh-ed25519 ") + kKey, true},
      {std::string("ssh-ed25519 ") + kKey + " a.b_c-9", true},
      {std::string("ssh-ed25519 ") + kKey + " " + long_comment, true},  // exactly 16384 bytes
      {std::string("ssh-ed25519 ") + kKey + " " + long_comment + "c", false},
      {std::string("ssh-ed25519 ") + kKey + " ada@laptop", false},
      {std::string("ssh-ed25519 ") + kKey + " two words", false},
      {std::string("ssh-ed25519 ") + kKey + " it's", false},
      {std::string("ssh-ed25519 ") + kKey + " \"q\"", false},
      {std::string("ssh-ed25519 ") + kKey + " ", false},
      {std::string("ssh-ed25519  ") + kKey, false},
      {std::string("ssh-ed25519 ") + kKey + "\n", false},
      {std::string("ssh-ed25519 ") + kKey + "\r", false},
      {std::string("ssh-ed25519 ") + kKey + "\nssh-ed25519 " + kKey, false},
      {std::string(" ssh-ed25519 ") + kKey, false},
      {std::string("ssh-rsa ") + kKey, false},
      {"ssh-ed25519 " + blob_text(50), false},
      {"ssh-ed25519 " + blob_text(52), false},
      {"ssh-ed25519 " + blob_text(51, "ssh-ed25518"), false},
      {"ssh-ed25519 " + blob_text(51), true},
      // The blob's text with padding it does not have.
      {std::string("ssh-ed25519 ") + kKey + "=", false},
      {std::string("ssh-ed25519 ") + kKey + "==", false},
      {"ssh-ed25519", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_guide_check_line(c.line.data(), c.line.size()), c.ok) << c.line.substr(0, 120);
    char* command = key_guide_build_authorize_command(c.line.c_str(), FALSE);
    EXPECT_EQ(command != nullptr, c.ok);
    g_free(command);
  }
  EXPECT_EQ(key_guide_build_authorize_command(nullptr, TRUE), nullptr);
  // A NUL inside the bytes counts as part of the line.
  std::string with_nul = kLine + std::string(1, '\0') + "x";
  EXPECT_FALSE(key_guide_check_line(with_nul.data(), with_nul.size()));
}

// Runs the setup script with dash on this home; returns its exit status.
int run_script(const std::string& script, const std::string& home) {
  std::string path = home + "/../setup.sh";
  write_file(path, script + "\n", 0600);
  std::string command = "HOME='" + home + "' /usr/bin/dash '" + path + "'";
  return system(command.c_str());
}

TEST(KeyGuideCommands, PosixScriptAuthorizesTheKeyOnce) {
  if (access("/usr/bin/dash", X_OK) != 0) GTEST_SKIP() << "dash is not installed";
  char* script = key_guide_build_authorize_command(kLine.c_str(), FALSE);
  ASSERT_NE(script, nullptr);
  TempDir dir("ivrel-key-guide-");
  std::string home = dir.file("home");
  mkdir(home.c_str(), 0755);
  ASSERT_EQ(run_script(script, home), 0);
  ASSERT_EQ(run_script(script, home), 0);
  std::string keys = read_file(home + "/.ssh/authorized_keys");
  EXPECT_EQ(keys, "\n" + kLine + "\n");
  struct stat st;
  ASSERT_EQ(stat((home + "/.ssh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((home + "/.ssh/authorized_keys").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Present already under another comment, or behind options: nothing added.
  for (const std::string& present : {std::string("ssh-ed25519 ") + kKey + " laptop\n",
                                     std::string("from=\"10.0.0.0/8\",no-pty ssh-ed25519 ") + kKey + "\n"}) {
    write_file(home + "/.ssh/authorized_keys", "ssh-rsa AAAAB3 other\n" + present, 0600);
    ASSERT_EQ(run_script(script, home), 0);
    EXPECT_EQ(read_file(home + "/.ssh/authorized_keys"), "ssh-rsa AAAAB3 other\n" + present);
  }
  // Another key, and a file without a final line feed: appended on a line of
  // its own.
  write_file(home + "/.ssh/authorized_keys",
             "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII1h94t2KvAsgidy3yfm0Tr0ZRYFIkn6W4zkoNveKBi4 x", 0600);
  ASSERT_EQ(run_script(script, home), 0);
  EXPECT_EQ(read_file(home + "/.ssh/authorized_keys"),
            "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAII1h94t2KvAsgidy3yfm0Tr0ZRYFIkn6W4zkoNveKBi4 x\n" + kLine + "\n");
  g_free(script);
}

TEST(KeyGuideCommands, WindowsScriptsAsText) {
  char* script = key_guide_build_authorize_command(kLine.c_str(), TRUE);
  ASSERT_NE(script, nullptr);
  std::string text = script;
  g_free(script);
  EXPECT_EQ(text.find("__KEY__"), std::string::npos);
  EXPECT_NE(text.find("$key = '" + kLine + "'"), std::string::npos);
  for (const char* part :
       {"$ErrorActionPreference = 'Stop'", "S-1-5-32-544", "S-1-5-18", "denyonlysid", "administrators_authorized_keys",
        "'authorized_keys'",
        "Open PowerShell with Run as administrator, using this same Windows account, and run this "
        "command again.",
        "Refusing to change a linked path: ", "ReparsePoint", "SetAccessRuleProtection($true, $false)",
        "UTF8Encoding($false)", "\"`r`n\"", "Key authorized for "})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  // Braces and parentheses pair up, and quotes are even: a paste runs whole.
  int braces = 0, parens = 0, quotes = 0;
  for (char c : text) {
    braces += c == '{' ? 1 : c == '}' ? -1 : 0;
    parens += c == '(' ? 1 : c == ')' ? -1 : 0;
    quotes += c == '\'';
    EXPECT_GE(braces, 0);
  }
  EXPECT_EQ(braces, 0);
  EXPECT_EQ(parens, 0);
  EXPECT_EQ(quotes % 2, 0);

  std::string enable = key_guide_windows_enable_ssh_command();
  for (const char* part : {"OpenSSH.Server~~~~0.0.1.0", "-StartupType Automatic", "Start-Service sshd",
                           "OpenSSH-Server-In-TCP", "'OpenSSH Server (sshd)'", "-LocalPort 22", "Private,Domain"})
    EXPECT_NE(enable.find(part), std::string::npos) << part;
}

}  // namespace
