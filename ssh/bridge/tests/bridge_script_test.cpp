// The texts the bridge client runs on servers. The POSIX ones run here, as
// sshd would run them: through sh, bash, zsh, fish and tcsh as login shells,
// with dash and bash as /bin/sh; the Windows ones are read back from their
// encoded form.
#include "ssh/bridge/bridge_script.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_client.h"
#include "ssh/bridge/tests/script_run.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::bridge_test::kInterpreters;
using ivrel::bridge_test::kLoginShells;
using ivrel::bridge_test::packaged_helper;
using ivrel::bridge_test::powershell_script;
using ivrel::bridge_test::Ran;
using ivrel::bridge_test::run_script;
using ivrel::bridge_test::run_with_input;
using ivrel::bridge_test::RunOptions;
using ivrel::bridge_test::upload_token;
namespace test = ivrel::test;

std::string take(char* text, const size_t& length) {
  if (!text) return "<none>";
  std::string s(text, length);
  std::free(text);
  return s;
}

// Copies the command without freeing it, so the script stays the caller's to release with
// bridge_script_free. It must not be used on a script whose builder refused, since that command is
// null.
std::string command_of(const BridgeScript& s) { return std::string(s.command, s.command_length); }

// The entry borrows the path, which must outlive it; the callers pass string literals. strlen
// stops at the first zero byte, so a row with an embedded zero has to be written out as a
// RemoteAllowlistEntry with its own length.
RemoteAllowlistEntry row(const char* path, uint8_t scope) {
  return RemoteAllowlistEntry{path, std::strlen(path), scope};
}

// The session program's allowlist table, and a row no shell may reinterpret.
const RemoteAllowlistEntry kRows[] = {
    row("%c/vaduruzor/http-unix.allow", 0),
    row("/etc/vaduruzor/http-unix.allow", 1),
    row("%h/Library/Application Support/dev.ivrelgroup.VadurUzor/http-unix.allow", 0),
    row("/Library/Application Support/dev.ivrelgroup.VadurUzor/http-unix.allow", 1),
    row("/it's $HOME `id` \\ \"q\" !x *", 1),
};

// Turns a refused table into an empty string, which the caller asserts against, so that a test
// cannot pass by running the helper with no allowlist at all.
std::string allowlist_text() {
  char* text = bridge_script_allowlist_args(kRows, sizeof kRows / sizeof kRows[0]);
  std::string s = text ? text : "";
  std::free(text);
  return s;
}

// Builds the text FakeHelper prints for the same arguments: {"bridge", "--socket"} gives
// "[bridge][--socket]". A word that a shell split, joined or dropped moves a bracket and so breaks
// the comparison.
std::string bracketed(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) s += "[" + a + "]";
  return s;
}

// The words the helper should receive once the shell has removed the quoting: an option and the
// raw path for each row, in table order, with scope 1 as the system option and any other as the
// user one.
std::vector<std::string> allowlist_words() {
  std::vector<std::string> words;
  for (const RemoteAllowlistEntry& row : kRows) {
    words.push_back(row.scope == 1 ? "--system-allowlist" : "--user-allowlist");
    words.emplace_back(row.path, row.path_length);
  }
  return words;
}

// Draws bytes from 1 to 255. Zero is left out because no process argument can hold it and the
// quoting refuses it; the rest includes newlines, quotes and bytes that are not valid UTF-8.
std::string random_text(std::mt19937& rng, size_t length) {
  std::string s;
  for (size_t i = 0; i < length; ++i) s += static_cast<char>(1 + rng() % 255);
  return s;
}

// --------------------------------------------------------------- quoting

TEST(BridgeScriptQuoting, WordsComeBackUnchangedThroughDashAndBash) {
  // Besides quotes, expansions and patterns, the list holds the empty text, which vanishes as a
  // word unless quoted, a lone newline, which command substitution would strip, and "-n", which
  // could be taken for an option.
  std::vector<std::string> texts = {"",      "it's", "'",    "''a''",        "a b\tc", "$HOME", "`id`",
                                    "$(id)", "\\",   "\\'",  "\n",           "\"x\"",  "!1",    "*?[a]",
                                    "~",     "%c/x", "ä €😀", "\x01\x7f\xff", "a'\n'b", "-n"};
  // The fixed seed gives the same 200 texts, of 1 to 40 bytes each, on every run, so a failure can
  // be repeated.
  std::mt19937 rng(28);
  for (int i = 0; i < 200; ++i) texts.push_back(random_text(rng, 1 + rng() % 40));
  std::string script;
  for (const std::string& t : texts) {
    size_t length = 0;
    char* quoted = bridge_script_sh_quote(t.data(), t.size(), &length);
    ASSERT_NE(quoted, nullptr);
    // The shell sees the format %s\000 and writes a zero byte after each word. A newline could not
    // separate the words, since some of the texts contain newlines themselves.
    script += "printf '%s\\000' " + take(quoted, length) + "\n";
  }
  std::string expected;
  for (const std::string& t : texts) expected += t + '\0';
  for (const std::string& shell : kInterpreters) {
    SCOPED_TRACE(shell);
    // The shell reads the script from its standard input, so the quoted words are parsed once, by
    // the interpreter under test, with no command line in between.
    Ran ran = run_with_input({shell, "-s"}, script);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_TRUE(ran.out == expected);
  }

  size_t length = 9;
  // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped quote
  // added and the word opened again: it's becomes 'it' then \' then 's'.
  EXPECT_EQ(take(bridge_script_sh_quote("it's", 4, &length), length), "'it'\\''s'");
  EXPECT_EQ(take(bridge_script_sh_quote("", 0, &length), length), "''");
  // The call before left the length at 2, for the two quotes of the empty word, so the zero
  // checked next must have been written by the refusal itself.
  EXPECT_EQ(bridge_script_sh_quote("a\0b", 3, &length), nullptr);
  EXPECT_EQ(length, 0u);
  // A null text is refused even at length 0, unlike the empty text above, which gives a pair of
  // quotes.
  EXPECT_EQ(bridge_script_sh_quote(nullptr, 0, &length), nullptr);
}

// Each accepted row adds a space, its option and the quoted path, so the result can be put
// directly behind a helper's path. An absent expectation means that the builder must return null,
// while "" means an accepted table without rows.
TEST(BridgeScriptQuoting, AllowlistOptionsQuoteEachPathForTheShell) {
  struct Case {
    std::vector<RemoteAllowlistEntry> rows;
    std::optional<std::string> expected;
  };
  // User rows may be absolute or start with %h/ or %c/; system rows must be absolute. Relative,
  // empty and null paths are refused, as is the four-byte path with a zero byte in it, which row()
  // would have measured as "/a".
  const Case cases[] = {
      {{}, ""},
      {{row("/etc/ivrel/http-unix.allow", 1)}, " --system-allowlist '/etc/ivrel/http-unix.allow'"},
      {{row("%c/x", 0), row("/etc/x", 1)}, " --user-allowlist '%c/x' --system-allowlist '/etc/x'"},
      {{row("%h/.config/a", 0), row("%c/b c", 0)}, " --user-allowlist '%h/.config/a' --user-allowlist '%c/b c'"},
      {{row("/it's", 0)}, " --user-allowlist '/it'\\''s'"},
      {{row("%c/x", 1)}, std::nullopt},  // only user rows may use %h/ and %c/
      {{row("x", 0)}, std::nullopt},
      {{row("", 0)}, std::nullopt},
      {{RemoteAllowlistEntry{nullptr, 4, 0}}, std::nullopt},
      {{row("/ok", 0), row("%x/no", 0)}, std::nullopt},  // one bad row refuses the table
      {{RemoteAllowlistEntry{"/a\0b", 4, 0}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // An empty vector may give a null data pointer, so a null table with count 0 has to be
    // accepted, while the null table with count 2 after the loop is refused.
    char* out = bridge_script_allowlist_args(c.rows.data(), c.rows.size());
    SCOPED_TRACE(c.expected.value_or("<refused>"));
    if (!c.expected) {
      EXPECT_EQ(out, nullptr) << out;
    } else {
      ASSERT_NE(out, nullptr);
      // This builder reports no length, so its result is read up to the terminating zero.
      EXPECT_EQ(std::string(out), *c.expected);
    }
    std::free(out);
  }
  EXPECT_EQ(bridge_script_allowlist_args(nullptr, 2), nullptr);
}

// ----------------------------------------------------- the one-line form

TEST(BridgeScriptPosix, CommandLinesHoldNothingALoginShellWouldParse) {
  // The account's login shell parses this line first, and shells differ in their quoting rules.
  // The line therefore has to do without quotes, expansions, patterns, history marks and newlines;
  // words that need quoting travel in the script on standard input.
  std::string token = upload_token();
  size_t length = 0;
  std::string upload = take(bridge_script_upload_command(token.data(), token.size(), &length), length);
  BridgeScript service{};
  ASSERT_TRUE(bridge_script_service_command(&service, "/x", 2, "", 0));
  for (const std::string& line : {std::string(BRIDGE_SCRIPT_POSIX_SHELL), upload, command_of(service)}) {
    SCOPED_TRACE(line);
    // The set does not contain the space, semicolon, ampersand, pipe or angle brackets, so this
    // check says nothing about separators and redirections.
    EXPECT_EQ(line.find_first_of("'\"\\\n`$*?[]{}()!#~%^"), std::string::npos);
  }
  bridge_script_free(&service);
  // The token becomes part of a path under /tmp, so only lower-case hexadecimal digits of
  // sufficient length pass. The last of the three is 16 bytes long like a valid token, so it is
  // refused for its characters and not its size.
  EXPECT_EQ(bridge_script_upload_command("ABCDEF0123456789", 16, &length), nullptr);  // upper case
  EXPECT_EQ(bridge_script_upload_command("0123456789abcde", 15, &length), nullptr);   // too short
  EXPECT_EQ(bridge_script_upload_command("../../etc/x12345", 16, &length), nullptr);
}

// A helper stand-in that prints each argument in brackets, in a directory
// whose name needs quoting.
class FakeHelper {
 public:
  // The directory name holds a single quote, spaces, double quotes and a dollar sign, so every run
  // through this helper also tests the quoting of the helper's own path. The helper loops over its
  // arguments as received and prints no separator or newline, which is the form bracketed()
  // builds.
  FakeHelper() {
    dir_ = tmp_.path() + "/it's a \"dir\" $x";
    mkdir(dir_.c_str(), 0755);
    path_ = dir_ + "/helper";
    test::write_file(path_, "#!/bin/sh\nfor a; do printf '[%s]' \"$a\"; done\n", 0755);
    chmod(tmp_.path().c_str(), 0755);
  }
  const std::string& path() const { return path_; }

 private:
  test::TempDir tmp_{"ivrel-fake-helper-"};
  std::string dir_;
  std::string path_;
};

// Two shells parse in turn here: the login shell gets the fixed command line, and the shell it
// starts reads the script with the helper path, the allowlist and the socket. The arguments
// printed at the end must match byte for byte for each login shell and socket.
TEST(BridgeScriptPosix, EveryLoginShellPassesTheHelperItsArguments) {
  FakeHelper helper;
  std::string allowlist = allowlist_text();
  ASSERT_FALSE(allowlist.empty());
  std::mt19937 rng(1);
  // The paths cover quotes and expansions, a newline and a tab, multi-byte characters, bytes that
  // are not UTF-8, and 60 random bytes that the fixed seed keeps the same between runs.
  const std::vector<std::string> sockets = {
      "/run/app.sock",     "/run/it's a \"sock\" $HOME `id` $(id) \\ *?[x] !1 ~ %c",
      "/run/a\nb\tc",      "/run/ä€😀",
      "/run/\x01\x7f\xff", "/run/" + random_text(rng, 60)};
  for (const std::string& shell : kLoginShells) {
    for (const std::string& socket : sockets) {
      SCOPED_TRACE(shell + " " + socket);
      BridgeScript script{};
      ASSERT_TRUE(bridge_script_bridge_command(&script, socket.data(), socket.size(), helper.path().data(),
                                               helper.path().size(), allowlist.data(), allowlist.size()));
      // The command is the same constant whatever the arguments are, so the login shell never
      // parses the socket, the helper path or the allowlist.
      EXPECT_EQ(command_of(script), BRIDGE_SCRIPT_POSIX_SHELL);
      Ran ran = run_script(script, "", shell);
      std::vector<std::string> expected = allowlist_words();
      // The allowlist options come before the subcommand, and the comparison is ordered, so moving
      // them behind "bridge" in the builder fails here.
      expected.insert(expected.end(), {"bridge", "--socket", socket});
      EXPECT_EQ(ran.status, 0) << ran.err;
      EXPECT_TRUE(ran.out == bracketed(expected)) << ran.out;
      bridge_script_free(&script);
    }
    BridgeScript service{};
    ASSERT_TRUE(bridge_script_service_command(&service, helper.path().data(), helper.path().size(), allowlist.data(),
                                              allowlist.size()));
    Ran ran = run_script(service, "", shell);
    // The service form takes the same allowlist options, followed by its subcommand alone, with no
    // socket.
    std::vector<std::string> expected = allowlist_words();
    expected.push_back("service");
    EXPECT_EQ(ran.out, bracketed(expected)) << shell << ": " << ran.err;
    bridge_script_free(&service);
  }
}

TEST(BridgeScriptPosix, TheHelperGetsTheStandardInputThatFollowsTheScript) {
  // A script read a byte at a time (bash, zsh) leaves what follows it to
  // the helper: bridges send their frames after the helper started.
  test::TempDir tmp;
  // The helper replaces itself with cat, so the output is exactly the input that was still unread
  // when the helper started.
  std::string helper = tmp.file("cat-helper");
  test::write_file(helper, "#!/bin/sh\nexec cat\n", 0755);
  BridgeScript script{};
  ASSERT_TRUE(bridge_script_service_command(&script, helper.data(), helper.size(), "", 0));
  for (const std::string& interpreter : {std::string("/bin/bash"), std::string("/usr/bin/zsh")}) {
    // The second argument follows the script on the same standard input. An interpreter that read
    // ahead in blocks would swallow "IRB1 frames" along with the script, and cat would print
    // nothing; the two interpreters are named explicitly for that reason.
    Ran ran = run_script(script, "IRB1 frames", "/bin/sh", interpreter);
    EXPECT_EQ(ran.out, "IRB1 frames") << interpreter << ": " << ran.err;
  }
  bridge_script_free(&script);
}

TEST(BridgeScriptPosix, AMissingHelperIsReportedAsMissing) {
  test::TempDir tmp;
  // The directory "gone" is never created, so even the helper's parent is missing.
  std::string helper = tmp.file("gone/ivrel-socket-bridge");
  BridgeScript bridge{};
  BridgeScript service{};
  ASSERT_TRUE(bridge_script_bridge_command(&bridge, "/run/x", 6, helper.data(), helper.size(), "", 0));
  ASSERT_TRUE(bridge_script_service_command(&service, helper.data(), helper.size(), "", 0));
  for (const BridgeScript* script : {&bridge, &service}) {
    Ran ran = run_script(*script);
    // 127 is the status shells use for a command that was not found. The status alone does not
    // name the cause, so the script also writes a marker with the path to standard error, and
    // bridge_script_helper_missing looks for that.
    EXPECT_EQ(ran.status, 127);
    EXPECT_EQ(ran.err, std::string(BRIDGE_SCRIPT_HELPER_MISSING) + helper + "\n");
    EXPECT_TRUE(bridge_script_helper_missing(ran.err.data(), ran.err.size()));
  }
  // An error from a helper that did run may also say "No such file"; it must not be taken for a
  // missing helper.
  EXPECT_FALSE(bridge_script_helper_missing("connect failed: No such file", 28));
  bridge_script_free(&bridge);
  bridge_script_free(&service);
}

TEST(BridgeScriptPosix, PlatformDetectionNamesTheMachineAndItsCLibrary) {
  // The output ends in a newline, which the loop below removes; otherwise the expected text would
  // break between the machine name and the library name.
  std::string machine = test::run_capture("uname -m");
  while (!machine.empty() && machine.back() == '\n') machine.pop_back();
  BridgeScript script{};
  ASSERT_TRUE(bridge_script_detect_platform(&script));
  for (const std::string& interpreter : kInterpreters) {
    Ran ran = run_script(script, "", "/bin/sh", interpreter);
    EXPECT_EQ(ran.status, 0) << ran.err;
    // The library name is fixed in the expectation, so this test holds only on a glibc machine,
    // and the next check also needs an architecture for which a helper name is known. On x86_64
    // the expected text is "x86_64 glibc".
    EXPECT_EQ(ran.out, machine + " glibc\n") << interpreter;
    EXPECT_NE(bridge_script_binary_for_platform(ran.out.data(), ran.out.size()), nullptr);
  }
  bridge_script_free(&script);
}

// ---------------------------------------------- user install and removal

struct Installed {
  Ran upload;
  Ran install;
  // Stays empty when the install script could not be built or its output named no acceptable path,
  // so callers can use it to tell that nothing was reported as installed.
  std::string executable;
};

// Uploads `binary` with the upload command (through `login_shell`) and runs
// the user install script for `size` bytes under `interpreter`.
Installed install(const std::string& binary, uint64_t size, const std::string& id, const RunOptions& options,
                  const std::string& login_shell = "/bin/sh", const std::string& interpreter = "") {
  Installed result;
  // The token names the directory /tmp/vaduruzor-upload-<token>. The upload and the install script
  // must get the same one, since it is how the second finds what the first stored.
  std::string token = upload_token();
  size_t length = 0;
  char* upload = bridge_script_upload_command(token.data(), token.size(), &length);
  // The binary is the standard input of the upload command. The length was set by the separate
  // statement above, so the order in which these arguments are evaluated does not matter.
  result.upload = run_with_input({login_shell, "-c", take(upload, length)}, binary, options);
  BridgeScript script{};
  // The size is the one the caller claims, not the length of the binary, which lets a test
  // announce more than it uploads. A refused id or size returns here with no install run.
  if (!bridge_script_user_install(&script, id.data(), id.size(), token.data(), token.size(), size)) return result;
  result.install = run_script(script, "", login_shell, interpreter, options);
  bridge_script_free(&script);
  size_t path_length = 0;
  // The path is taken from the script's output rather than put together here, so the parser is
  // tested against a real report; false selects the rules for an install without sudo.
  char* path = bridge_script_parse_install_output(result.install.out.data(), result.install.out.size(), id.data(),
                                                  id.size(), false, &path_length);
  if (path) result.executable = take(path, path_length);
  // access must fail, meaning the directory is gone. The check runs after failed installs as well,
  // so the script has to clear the upload on its error paths too.
  EXPECT_NE(access(("/tmp/vaduruzor-upload-" + token).c_str(), F_OK), 0) << "the upload directory stayed";
  return result;
}

// Reads the entry itself and does not follow a link. The mask keeps the set-id and sticky bits, so
// comparing with 0700 also requires those to be clear. A missing entry gives 0, which matches none
// of the modes the tests expect.
mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// lstat also finds a link whose target is gone, so a dangling link left behind counts as existing.
bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

TEST(BridgeScriptPosix, UserInstallPutsTheHelperUnderTheRuntimeDirectoryAndRemovesIt) {
  auto binary = packaged_helper("ivrel-socket-bridge-linux-x86_64-glibc");
  if (!binary) GTEST_SKIP() << "no packaged x86_64 glibc helper";
  // Two joined tokens make a longer id than the short ones used elsewhere; the same id can serve
  // each round because every round has a home of its own.
  std::string id = upload_token() + upload_token();
  // With XDG_RUNTIME_DIR set the helper belongs below it, otherwise below .cache in the home. The
  // test creates only the runtime directory, so in the other case the script has to create .cache
  // itself.
  for (bool runtime_dir : {true, false}) {
    for (const std::string& interpreter : kInterpreters) {
      SCOPED_TRACE(interpreter + (runtime_dir ? " with XDG_RUNTIME_DIR" : " without XDG_RUNTIME_DIR"));
      test::TempDir home;
      RunOptions options;
      options.env_set["HOME"] = home.path();
      std::string base = home.path() + "/.cache";
      if (runtime_dir) {
        base = home.path() + "/run";
        mkdir(base.c_str(), 0700);
        options.env_set["XDG_RUNTIME_DIR"] = base;
      } else {
        // The variable has to be removed explicitly, or the value of the session running the tests
        // would lead the install out of the temporary home.
        options.env_unset.push_back("XDG_RUNTIME_DIR");
      }
      Installed done = install(*binary, binary->size(), id, options, "/bin/sh", interpreter);
      ASSERT_EQ(done.upload.status, 0) << done.upload.err;
      ASSERT_EQ(done.install.status, 0) << done.install.err;
      std::string dir = base + "/vaduruzor-socket-bridge/" + id;
      EXPECT_EQ(done.executable, dir + "/ivrel-socket-bridge");
      EXPECT_EQ(mode_of(dir), 0700u);
      EXPECT_EQ(mode_of(done.executable), 0755u);
      // The first output line is the report with the path; what follows must be exactly this line.
      // Without any newline, npos + 1 wraps to 0 and the whole output is compared, which fails as
      // it should.
      EXPECT_EQ(done.install.out.substr(done.install.out.find('\n') + 1), "ivrel-socket-bridge 1\n");

      BridgeScript removal{};
      ASSERT_TRUE(bridge_script_uninstall(&removal, done.executable.data(), done.executable.size()));
      Ran removed = run_script(removal, "", "/bin/sh", interpreter, options);
      EXPECT_EQ(removed.status, 0) << removed.err;
      EXPECT_FALSE(exists(dir));
      // The removal also takes the common parent directory, which held nothing but this id here.
      EXPECT_FALSE(exists(base + "/vaduruzor-socket-bridge"));
      bridge_script_free(&removal);
    }
  }
}

TEST(BridgeScriptPosix, UserInstallRefusesWhatWouldNotRunAndLeavesNothing) {
  auto binary = packaged_helper("ivrel-socket-bridge-linux-x86_64-glibc");
  if (!binary) GTEST_SKIP() << "no packaged x86_64 glibc helper";
  std::mt19937 rng(7);
  std::string random_bytes;
  // The cast keeps the low byte of each number, so unlike random_text this content may contain
  // zero bytes.
  for (int i = 0; i < 4096; ++i) random_bytes += static_cast<char>(rng());
  // Text that a shell would run as a script if the kernel refused it.
  std::string shell_text = "#!/bin/sh\necho ran-as-script\n";
  struct Case {
    std::string name;
    std::string uploaded;
    uint64_t size;
    std::string error;
  };
  // The truncated case announces ten bytes more than it uploads and fails the size check. The
  // others announce their true size, pass that check and fail only when the stored file is tried,
  // which is why their error differs.
  std::vector<Case> cases = {
      {"truncated", binary->substr(0, binary->size() - 10), binary->size(),
       "ivrel-socket-bridge upload was truncated\n"},
      {"random bytes", random_bytes, random_bytes.size(), "ivrel-socket-bridge failed to execute at "},
      {"a script", shell_text, shell_text.size(), "ivrel-socket-bridge failed to execute at "},
  };
  // This case is added only where that helper is packaged, and it expects a machine that cannot
  // run aarch64 binaries.
  if (auto other = packaged_helper("ivrel-socket-bridge-linux-aarch64-glibc"))
    cases.push_back({"another machine's helper", *other, other->size(), "ivrel-socket-bridge failed to execute at "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir home;
    RunOptions options;
    options.env_set["HOME"] = home.path();
    options.env_unset.push_back("XDG_RUNTIME_DIR");
    Installed done = install(c.uploaded, c.size, "abc", options);
    // The upload command is not told the size, so even a short upload succeeds; it is the install
    // script that compares sizes.
    EXPECT_EQ(done.upload.status, 0);
    EXPECT_NE(done.install.status, 0);
    // Only the beginning is compared, because the execution errors go on after "at " with text
    // that depends on the temporary home.
    EXPECT_EQ(done.install.err.compare(0, c.error.size(), c.error), 0) << done.install.err;
    EXPECT_EQ(done.install.out.find("ran-as-script"), std::string::npos);
    EXPECT_TRUE(done.executable.empty());
    EXPECT_FALSE(exists(home.path() + "/.cache/vaduruzor-socket-bridge/abc"));
  }
}

TEST(BridgeScriptPosix, UploadRefusesADirectoryThatIsAlreadyThere) {
  // Another user who learnt the name first may have put a link there.
  test::TempDir tmp;
  std::string target = tmp.file("target");
  test::write_file(target, "untouched");
  std::string token = upload_token();
  std::string dir = "/tmp/vaduruzor-upload-" + token;
  // The link has the exact name the upload command will want and points to a directory the test
  // can inspect. If the command accepted an existing name, the binary would land behind the link.
  ASSERT_EQ(symlink(tmp.path().c_str(), dir.c_str()), 0);
  size_t length = 0;
  std::string line = take(bridge_script_upload_command(token.data(), token.size(), &length), length);
  // Nothing removes the link between rounds, so each login shell meets the same occupied name.
  for (const std::string& shell : kLoginShells) {
    Ran ran = run_with_input({shell, "-c", line}, "binary");
    EXPECT_NE(ran.status, 0) << shell;
  }
  EXPECT_EQ(test::read_file(target), "untouched");
  // A nonzero status alone could also come from a failure after writing, so the test also looks
  // for a helper stored through the link.
  EXPECT_FALSE(exists(tmp.file("ivrel-socket-bridge")));
  // The link lies in /tmp, outside the temporary directory, and has to be removed by hand.
  unlink(dir.c_str());
}

TEST(BridgeScriptPosix, EveryLoginShellRunsTheUploadAndTheInstall) {
  auto binary = packaged_helper("ivrel-socket-bridge-linux-x86_64-glibc");
  if (!binary) GTEST_SKIP() << "no packaged x86_64 glibc helper";
  for (const std::string& shell : kLoginShells) {
    SCOPED_TRACE(shell);
    test::TempDir home;
    RunOptions options;
    options.env_set["HOME"] = home.path();
    options.env_unset.push_back("XDG_RUNTIME_DIR");
    Installed done = install(*binary, binary->size(), "id-1", options, shell);
    EXPECT_EQ(done.upload.status, 0) << done.upload.err;
    EXPECT_EQ(done.install.status, 0) << done.install.err;
    EXPECT_EQ(done.executable, home.path() + "/.cache/vaduruzor-socket-bridge/id-1/ivrel-socket-bridge");
  }
}

TEST(BridgeScriptPosix, BuildersRefuseUnusableArguments) {
  BridgeScript s{};
  std::string token = upload_token();
  // The id becomes a directory name, so a slash or an empty id is refused. Sizes must lie between
  // 1 and BRIDGE_SCRIPT_BINARY_LIMIT, and the accepted call below shows that the limit itself
  // still passes.
  EXPECT_FALSE(bridge_script_user_install(&s, "a/b", 3, token.data(), token.size(), 10));
  EXPECT_FALSE(bridge_script_user_install(&s, "", 0, token.data(), token.size(), 10));
  EXPECT_FALSE(bridge_script_user_install(&s, "a", 1, token.data(), token.size(), 0));
  EXPECT_FALSE(bridge_script_user_install(&s, "a", 1, token.data(), token.size(), BRIDGE_SCRIPT_BINARY_LIMIT + 1));
  EXPECT_TRUE(bridge_script_user_install(&s, "a.b_c-d", 7, token.data(), token.size(), BRIDGE_SCRIPT_BINARY_LIMIT));
  bridge_script_free(&s);
  EXPECT_FALSE(bridge_script_sudo_install_command(&s, "a", 1, "xyz", 3, nullptr, 0, 10));
  // A null password that claims four bytes is refused instead of being read.
  EXPECT_FALSE(bridge_script_sudo_install_command(&s, "a", 1, token.data(), token.size(), nullptr, 4, 10));
  EXPECT_FALSE(bridge_script_bridge_command(&s, "/a\0b", 4, "/h", 2, "", 0));
  // The length 3 counts the written zero byte, so the builder sees a path with a zero at its end.
  // A shell script cannot carry that byte, and the password in the next check is refused for the
  // same reason.
  EXPECT_FALSE(bridge_script_service_command(&s, "/h\0", 3, "", 0));
  EXPECT_FALSE(bridge_script_sudo_check(&s, "pw\0", 3));
  // After a refusal both pointers are null, so there is nothing to free and no half-built script
  // that could be run by mistake.
  EXPECT_EQ(s.command, nullptr);
  EXPECT_EQ(s.input, nullptr);
}

TEST(BridgeScriptPosix, APasswordIsOnNoCommandLine) {
  const char password[] = "s3cret 'pw'";
  BridgeScript scripts[4]{};
  std::string token = upload_token();
  // sizeof counts the terminating zero, so one is subtracted; with it the password would contain a
  // zero byte and be refused.
  ASSERT_TRUE(bridge_script_sudo_check(&scripts[0], password, sizeof password - 1));
  ASSERT_TRUE(
      bridge_script_sudo_bridge_command(&scripts[1], "/run/x", 6, "/h", 2, "", 0, password, sizeof password - 1));
  ASSERT_TRUE(bridge_script_sudo_install_command(&scripts[2], "id", 2, token.data(), token.size(), password,
                                                 sizeof password - 1, 10));
  const std::string root_copy = "/var/tmp/vaduruzor-socket-bridge/1/id/ivrel-socket-bridge";
  ASSERT_TRUE(
      bridge_script_sudo_uninstall(&scripts[3], root_copy.data(), root_copy.size(), password, sizeof password - 1));
  for (BridgeScript& s : scripts) {
    // Command lines can show up in process listings, so the command must be the constant one and
    // the password may appear only in the input. There it is quoted like any other word: s3cret
    // 'pw' becomes 's3cret '\''pw'\'''.
    EXPECT_EQ(command_of(s), BRIDGE_SCRIPT_POSIX_SHELL);
    EXPECT_NE(std::string(s.input, s.input_length).find("'s3cret '\\''pw'\\'''"), std::string::npos);
    bridge_script_free(&s);
  }
}

// -------------------------------------------------------------- Windows

TEST(BridgeScriptWindows, EncodedCommandsAreUtf16Base64OfStrictUtf8) {
  size_t length = 0;
  std::string line = take(bridge_script_powershell_encoded("abc", &length), length);
  // "abc" is six bytes in UTF-16, 61 00 62 00 63 00, and base64 turns them into 8 characters. The
  // 128 before them are the fixed part of the command line, which the check of substr(128) below
  // relies on as well.
  EXPECT_EQ(line.size(), 128u + 8u);
  EXPECT_EQ(line.substr(line.size() - 8), "YQBiAGMA");
  EXPECT_EQ(line.find("C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe -NoLogo -NoProfile "), 0u);
  for (const std::string& text : {std::string("é€ 😀 'q'"), std::string("$x=1\n"), std::string("\x7f")}) {
    std::string encoded = take(bridge_script_powershell_encoded(text.c_str(), &length), length);
    EXPECT_EQ(powershell_script(encoded), text);
  }
  // The pair of surrogates above U+FFFF.
  std::string smile = take(bridge_script_powershell_encoded("\xF0\x9F\x98\x80", &length), length);
  // U+1F600 becomes the surrogates D83D and DE00, stored low byte first as 3D D8 00 DE, which is
  // PdgA3g== in base64.
  EXPECT_EQ(smile.substr(128), "PdgA3g==");
  // The texts cover stray continuation bytes, overlong forms such as C0 80, an encoded surrogate
  // (ED A0 80), values above U+10FFFF (F4 90 80 80), bytes that never occur in UTF-8, and
  // sequences that are cut short or broken in the middle.
  const char* invalid[] = {
      "\x80",         "\xC0\x80",         "\xC1\xBF",         "\xE0\x80\x80",
      "\xED\xA0\x80", "\xF0\x80\x80\x80", "\xF4\x90\x80\x80", "\xF5\x80\x80\x80",
      "\xFF",         "\xE2\x82",         "a\xE2\x28\xA1",    "\xC3",
  };
  for (const char* text : invalid) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    // Set to a nonzero value before each call, so the zero expected afterwards must come from the
    // refusal.
    length = 5;
    EXPECT_EQ(bridge_script_powershell_encoded(text, &length), nullptr);
    EXPECT_EQ(length, 0u);
  }
}

TEST(BridgeScriptWindows, HelperPathsChooseTheirForm) {
  const std::string pipe = "\\\\.\\pipe\\app.sock_1-2";
  struct Case {
    std::string helper;
    std::optional<std::string> bare;    // the bare command line
    std::optional<std::string> script;  // or the script it encodes
    bool posix;
  };
  // A letter, a colon and a backslash with more behind them make a Windows path. If it needs no
  // quoting the command is written bare; a space or a quote moves it into an encoded PowerShell
  // script, where a single quote is doubled. Everything else takes the POSIX form, including C:/x
  // with its forward slash.
  const Case cases[] = {
      {"C:\\Tools\\bridge.exe", "C:\\Tools\\bridge.exe bridge --socket " + pipe, std::nullopt, false},
      {"C:\\Program Files\\b.exe", std::nullopt,
       "& 'C:\\Program Files\\b.exe' bridge --socket '" + pipe + "'; exit $LASTEXITCODE", false},
      {"C:\\it's\\b.exe", std::nullopt, "& 'C:\\it''s\\b.exe' bridge --socket '" + pipe + "'; exit $LASTEXITCODE",
       false},
      {"/opt/b", std::nullopt, std::nullopt, true},
      {"C:/x", std::nullopt, std::nullopt, true},
      {"C:\\", std::nullopt, std::nullopt, true},  // not longer than 3 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.helper);
    BridgeScript s{};
    ASSERT_TRUE(bridge_script_bridge_command(&s, pipe.data(), pipe.size(), c.helper.data(), c.helper.size(), "", 0));
    // Only the POSIX form sends a script on standard input; both Windows forms carry everything on
    // the command line and leave the input null.
    EXPECT_EQ(s.input == nullptr, !c.posix);
    if (c.posix) {
      EXPECT_EQ(command_of(s), BRIDGE_SCRIPT_POSIX_SHELL);
    }
    if (c.bare) {
      EXPECT_EQ(command_of(s), *c.bare);
    }
    if (c.script) {
      EXPECT_EQ(powershell_script(command_of(s)), *c.script);
    }
    bridge_script_free(&s);
  }
  size_t length = 0;
  // A null pipe name selects the service subcommand instead of a bridge.
  EXPECT_EQ(take(bridge_script_windows_command("C:\\Tools\\bridge.exe", 19, nullptr, 0, &length), length),
            "C:\\Tools\\bridge.exe service");
  EXPECT_EQ(powershell_script(take(bridge_script_windows_command("C:\\a b\\x.exe", 12, nullptr, 0, &length), length)),
            "& 'C:\\a b\\x.exe' service; exit $LASTEXITCODE");
  // Pipe names are refused for an upper-case letter, for having nothing after the prefix, for 102
  // characters and for a space.
  for (const std::string& bad : {std::string("\\\\.\\pipe\\Upper"), std::string("\\\\.\\pipe\\"),
                                 "\\\\.\\pipe\\" + std::string(102, 'a'), std::string("\\\\.\\pipe\\a b")}) {
    EXPECT_EQ(bridge_script_windows_command("C:\\b.exe", 8, bad.data(), bad.size(), &length), nullptr) << bad;
  }
}

TEST(BridgeScriptWindows, TheCompanionInstalledHelperIsFoundByAScript) {
  const std::string pipe = "\\\\.\\pipe\\app";
  size_t length = 0;
  // The marker stands in the place of a helper path and asks for a script that finds the installed
  // helper on the server itself.
  std::string marker = BRIDGE_SCRIPT_WINDOWS_INSTALLED;
  auto bridge = powershell_script(
      take(bridge_script_windows_command(marker.data(), marker.size(), pipe.data(), pipe.size(), &length), length));
  auto service =
      powershell_script(take(bridge_script_windows_command(marker.data(), marker.size(), nullptr, 0, &length), length));
  ASSERT_TRUE(bridge && service);
  EXPECT_EQ(bridge->substr(0, bridge->find('\n')), "$ivrelBridgeArguments='bridge --socket \\\\.\\pipe\\app'");
  EXPECT_EQ(service->substr(0, service->find('\n')), "$ivrelBridgeArguments='service'");
  // Only the first line, which sets the arguments, may differ between the two scripts. Because the
  // rest is equal, it is enough to search the bridge script for the parts below.
  EXPECT_EQ(bridge->substr(bridge->find('\n')), service->substr(service->find('\n')));
  // Each part only has to occur somewhere; their order is not checked. The version pattern is
  // case-sensitive and ends in \z, which unlike $ does not allow a trailing newline, so only 64
  // lower-case hexadecimal digits pass as a directory name.
  for (const char* part : {"\n$ErrorActionPreference='Stop'\n",
                           "IsInRole([Security.Principal.WindowsBuiltInRole]::Administrator)",
                           "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                           "-band 1024",
                           "throw 'Unsafe bridge path'",
                           "throw 'Untrusted bridge owner'",
                           "$mask=0xD0156",
                           "$mask=0xD0040",
                           "-band 2) -ne 0){continue}",
                           "throw 'Writable elevated bridge path'",
                           "GetFolderPath('CommonApplicationData')",
                           "GetPathRoot(",
                           "@('IvrelSSH','Users',",
                           "GetFolderPath('LocalApplicationData')) 'IvrelSSH'",
                           "'current.txt'",
                           "-cnotmatch '\\A[0-9a-f]{64}\\z'){throw 'Invalid bridge version'}",
                           "'versions'",
                           "'ivrel-socket-bridge.exe'",
                           "Arguments=$ivrelBridgeArguments",
                           "UseShellExecute=$false",
                           "exit $ivrelProcess.ExitCode"}) {
    EXPECT_NE(bridge->find(part), std::string::npos) << part;
  }
}

TEST(BridgeScriptWindows, CompanionCommandsAndInstallTexts) {
  size_t length = 0;
  EXPECT_EQ(take(bridge_script_companion_command("C:\\x\\bridge.exe", 15, "--platform", &length), length),
            "C:\\x\\bridge.exe --platform");
  EXPECT_EQ(
      powershell_script(take(bridge_script_companion_command("C:\\x y\\b.exe", 12, "--ivrel-dazi", &length), length)),
      "& 'C:\\x y\\b.exe' --ivrel-dazi; exit $LASTEXITCODE");
  // Only known options are accepted, so a caller cannot pass arbitrary text to the command line
  // through this argument.
  EXPECT_EQ(bridge_script_companion_command("C:\\x\\b.exe", 10, "--other", &length), nullptr);
  EXPECT_EQ(bridge_script_companion_command("C:\\x\0b.exe", 10, "--platform", &length), nullptr);

  auto install = powershell_script(take(bridge_script_windows_install("id_1-2", 6, 100, &length), length));
  ASSERT_TRUE(install);
  EXPECT_EQ(install->find('\n'), std::string::npos);  // one line
  // The size 100 gives the limit 136, which is its base64 length: (100 + 2) / 3 * 4 = 34 * 4 in
  // whole numbers.
  for (const char* part : {"Join-Path $ivrelRoot 'IvrelSSH-Bridge-id_1-2'", "$ivrelLimit=136;$ivrelSize=100;",
                           "throw 'Bridge staging already exists'", "'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'",
                           "throw 'Unsafe bridge staging'", "throw 'Untrusted elevated bridge owner'",
                           "throw 'Writable elevated bridge staging'", "throw 'Oversized bridge upload'",
                           "throw 'Truncated bridge upload'", "[IO.FileMode]::CreateNew", "[IO.FileShare]::None",
                           "Flush($true)", "UTF8Encoding($false)", "'IVREL_SOCKET_BRIDGE_EXECUTABLE='"}) {
    EXPECT_NE(install->find(part), std::string::npos) << part;
  }
  EXPECT_EQ(bridge_script_windows_install("a.b", 3, 100, &length), nullptr);  // no dots on Windows
  // 128 characters is the longest id: 129 are refused here and 128 accepted on the next line,
  // where take() also frees the result.
  EXPECT_EQ(bridge_script_windows_install(std::string(129, 'a').c_str(), 129, 100, &length), nullptr);
  EXPECT_NE(take(bridge_script_windows_install(std::string(128, 'a').c_str(), 128, 100, &length), length), "<none>");
  EXPECT_EQ(bridge_script_windows_install("a", 1, 0, &length), nullptr);
  EXPECT_EQ(bridge_script_windows_install("a", 1, BRIDGE_SCRIPT_BINARY_LIMIT + 1, &length), nullptr);

  BridgeScript removal{};
  const std::string exe = "C:\\Users\\o'k\\AppData\\Local\\IvrelSSH-Bridge-abc\\ivrel-socket-bridge.exe";
  // The uninstall builder chooses its form by the path as well: a Windows path gives an encoded
  // command and no input.
  ASSERT_TRUE(bridge_script_uninstall(&removal, exe.data(), exe.size()));
  EXPECT_EQ(removal.input, nullptr);
  auto remove = powershell_script(command_of(removal));
  ASSERT_TRUE(remove);
  // The removal is recursive, so the script first checks the file name, the parent directory and
  // the pattern of the directory name, and throws when the path does not fit. The quote in o'k is
  // doubled for PowerShell.
  for (const char* part :
       {"$ivrelExe='C:\\Users\\o''k\\AppData\\Local\\IvrelSSH-Bridge-abc\\ivrel-socket-bridge.exe'",
        "-cne 'ivrel-socket-bridge.exe'", "-ine $ivrelRoot", "-cnotmatch '\\AIvrelSSH-Bridge-[A-Za-z0-9_-]+\\z'",
        "throw 'Invalid bridge cleanup path'", "Remove-Item -LiteralPath $ivrelDir -Recurse -Force"}) {
    EXPECT_NE(remove->find(part), std::string::npos) << part;
  }
  bridge_script_free(&removal);
}

TEST(BridgeScriptWindows, Base64TakesOneByteToSixteenMebibytes) {
  size_t length = 0;
  const unsigned char bytes[] = {0xFF, 0x00, 0x61};
  // FF alone splits into 111111 and 110000, giving "/w" and two padding signs; the three bytes FF
  // 00 61 fill a whole group and need none.
  EXPECT_EQ(take(bridge_script_base64(bytes, 1, &length), length), "/w==");
  EXPECT_EQ(take(bridge_script_base64(bytes, 3, &length), length), "/wBh");
  EXPECT_EQ(bridge_script_base64(bytes, 0, &length), nullptr);
  // One buffer serves both sides of the limit: its full length is one byte too many, and one byte
  // less is exactly the limit.
  std::string big(BRIDGE_SCRIPT_BINARY_LIMIT + 1, 'x');
  EXPECT_EQ(bridge_script_base64(reinterpret_cast<const unsigned char*>(big.data()), big.size(), &length), nullptr);
  char* limit = bridge_script_base64(reinterpret_cast<const unsigned char*>(big.data()), big.size() - 1, &length);
  // Every started group of three bytes takes four characters, so adding 2 before the whole-number
  // division rounds up: 1 byte gives 4 characters, and so do 3.
  EXPECT_EQ(length, (BRIDGE_SCRIPT_BINARY_LIMIT + 2) / 3 * 4);
  std::free(limit);
}

// ------------------------------------------------------ reading reports

TEST(BridgeScriptReport, TheLastReportLineNamesTheExecutable) {
  const std::string id = "0123abcd";
  struct Case {
    std::string output;
    bool sudo;
    std::optional<std::string> path;
  };
  const std::string user = "/run/user/1/vaduruzor-socket-bridge/" + id + "/ivrel-socket-bridge";
  const std::string root = "/var/tmp/vaduruzor-socket-bridge/1/" + id + "/ivrel-socket-bridge";
  const std::string win = "C:\\Users\\a\\AppData\\Local\\IvrelSSH-Bridge-" + id + "\\ivrel-socket-bridge.exe";
  // The last report line counts, and spaces and carriage returns around its path are dropped. The
  // id must be the whole name of the helper's directory, so /x0123abcd/ fails, or follow
  // IvrelSSH-Bridge- on Windows. With sudo only the /var/tmp form passes, so a user's own path
  // cannot be reported for a root copy. A line starting with a space is no report.
  const Case cases[] = {
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=" + user + "\nivrel-socket-bridge 1\n", false, user},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=/a/" + id + "/ivrel-socket-bridge\nIVREL_SOCKET_BRIDGE_EXECUTABLE=" + user +
           " \r\r\n",
       false, user},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=  " + win + "\r\n", false, win},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=" + win, true, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=" + root + "\n", true, root},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=" + user + "\n", true, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=/x/other/ivrel-socket-bridge\n", false, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=/x" + id + "/ivrel-socket-bridge\n", false, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=relative/" + id + "/ivrel-socket-bridge\n", false, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=C:\\x\\" + id + "\\ivrel-socket-bridge.exe\n", false, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=" + user.substr(0, 10) + std::string(1, '\0') + user.substr(10), false,
       std::nullopt},
      {"ivrel-socket-bridge 1\n", false, std::nullopt},
      {"IVREL_SOCKET_BRIDGE_EXECUTABLE=\n", false, std::nullopt},
      {" IVREL_SOCKET_BRIDGE_EXECUTABLE=" + user + "\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    size_t length = 0;
    char* path =
        bridge_script_parse_install_output(c.output.data(), c.output.size(), id.data(), id.size(), c.sudo, &length);
    if (!c.path) {
      EXPECT_EQ(path, nullptr);
      std::free(path);
      continue;
    }
    ASSERT_NE(path, nullptr);
    // The returned text is also terminated with a zero, beyond the reported length. This has to be
    // checked before take(), which frees it.
    EXPECT_EQ(path[length], '\0');
    EXPECT_EQ(take(path, length), *c.path);
  }
}

TEST(BridgeScriptReport, PlatformTextsNameAPackagedHelper) {
  struct Case {
    std::string text;
    const char* name;
  };
  // The text must be exactly two words; case and surrounding white space do not matter. arm64 and
  // aarch64 name the same Linux helper, both Mac machines share one, and x86 is known only for
  // Windows. Unknown machines, a missing word or a third one give null.
  const Case cases[] = {
      {"x86_64 glibc\n", "ivrel-socket-bridge-linux-x86_64-glibc"},
      {"x86_64 musl\n", "ivrel-socket-bridge-linux-x86_64-musl"},
      {"aarch64 glibc", "ivrel-socket-bridge-linux-aarch64-glibc"},
      {"arm64 musl", "ivrel-socket-bridge-linux-aarch64-musl"},
      {"arm64 darwin\n", "ivrel-socket-bridge-macos"},
      {"x86_64 darwin", "ivrel-socket-bridge-macos"},
      {"  AMD64 windows \r\n", "ivrel-socket-bridge-windows-x64.exe"},
      {"ARM64 Windows\r\n", "ivrel-socket-bridge-windows-arm64.exe"},
      {"x86 windows\r\n", "ivrel-socket-bridge-windows-x86.exe"},
      {"x86 glibc", nullptr},
      {"x86 darwin", nullptr},
      {"riscv64 glibc\n", nullptr},
      {"abcdefgh glibc", nullptr},  // an eight-letter word
      {"x86_64", nullptr},
      {"x86_64 glibc extra", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const char* name = bridge_script_binary_for_platform(c.text.data(), c.text.size());
    // EXPECT_STREQ compares contents and treats two null pointers as equal, so it covers the
    // refused cases too. The name is not freed, unlike the texts the builders return.
    EXPECT_STREQ(name, c.name);
  }
}

}  // namespace
