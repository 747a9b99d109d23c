// The user's installation of the helper against sshd and the rig's test
// users: one installation for concurrent callers, the runtime directory or
// ~/.cache, failures that reach every caller and leave nothing behind, a
// copy that vanished from the server, the login shells zsh, fish and tcsh,
// the platform detection's answers and errors, and a Windows server (sshd
// with a stand-in for its default shell).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ssh/bridge/bridge_install.h"
#include "ssh/bridge/bridge_script.h"
#include "ssh/bridge/tests/install_harness.h"
#include "ssh/core/command.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::bridge_test::file_mode;
using ivrel::bridge_test::InstallPool;
using ivrel::bridge_test::InstallServer;
using ivrel::bridge_test::kGlibcHelper;
using ivrel::bridge_test::Outcome;
using ivrel::bridge_test::user_install_id;
namespace test = ivrel::test;

// Gives 64 lowercase digits for the 32 digest bytes, high half first, so 0x1f becomes "1f". The
// unsigned type keeps b >> 4 within 0 to 15 as an index.
std::string sha256_hex(const std::string& data) {
  unsigned char digest[32];
  EVP_Digest(data.data(), data.size(), digest, nullptr, EVP_sha256(), nullptr);
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// Goes through the whole life of an installation twice, with only the base directory differing:
// two callers at once, a third answered from the cache, then shutdown. The loader count shows at
// each stage whether the helper was fetched again.
TEST(BridgeInstallUser, ConcurrentCallersShareOneInstallationRemovedAtShutdown) {
  NEED_INSTALL_USER(user, "ivreltest");
  test::HomeLock home(user->name);
  for (bool runtime_dir : {false, true}) {
    SCOPED_TRACE(runtime_dir ? "XDG_RUNTIME_DIR set" : "XDG_RUNTIME_DIR unset");
    test::TempDir runtime("ivrel-runtime-");
    // The test process creates this directory, but the login user has to write to it, so it is
    // made private and handed to them, as the XDG rules ask of a runtime directory.
    chmod(runtime.path().c_str(), 0700);
    runtime.chown_to(user->uid, user->gid);
    std::vector<std::string> config;
    // sshd sets the variable for the sessions it starts. With no such line the installation is
    // expected under ~/.cache instead.
    if (runtime_dir) config.push_back("SetEnv XDG_RUNTIME_DIR=" + runtime.path());
    InstallServer server(config);
    InstallPool pool(server.sshd().port(), server.login(user->name));
    std::string id = user_install_id(pool);
    std::string base = runtime_dir ? runtime.path() : user->home + "/.cache";
    std::string dir = base + "/vaduruzor-socket-bridge/" + id;

    std::vector<size_t> order;
    // Both callers must get the same path, and order must show the first caller answered before
    // the second. A single loader call below proves that the second did not start an installation
    // of its own.
    for (const Outcome& o : pool.ensure_together(2, &order)) {
      EXPECT_EQ(o.kind, 0u) << o.message << "\n" << o.detail;
      EXPECT_EQ(o.text, dir + "/ivrel-socket-bridge");
    }
    EXPECT_EQ(order, (std::vector<size_t>{0, 1}));
    EXPECT_EQ(pool.loader_calls(), 1);
    EXPECT_EQ(pool.loader_names(), std::vector<std::string>{kGlibcHelper});
    auto dir_mode = file_mode(dir);
    auto exe_mode = file_mode(dir + "/ivrel-socket-bridge");
    // The modes are optional and empty for a missing path, so this stops the test before they are
    // dereferenced.
    ASSERT_TRUE(dir_mode && exe_mode);
    EXPECT_EQ(dir_mode->mode, 0700u);
    EXPECT_EQ(exe_mode->mode, 0755u);
    EXPECT_EQ(exe_mode->owner, user->uid);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two whole binaries.
    EXPECT_TRUE(test::read_file(dir + "/ivrel-socket-bridge") ==
                test::read_file(test::bin_dir() + "/helpers/" + kGlibcHelper));

    Outcome cached = pool.ensure();  // answered from the pool, no second upload
    EXPECT_EQ(cached.text, dir + "/ivrel-socket-bridge");
    EXPECT_EQ(pool.loader_calls(), 1);

    // Shutdown is what removes the copy. The shared parent directory must go too, not just the one
    // named after the id.
    ASSERT_TRUE(pool.shutdown());
    EXPECT_FALSE(file_mode(dir));
    EXPECT_FALSE(file_mode(base + "/vaduruzor-socket-bridge"));
  }
}

// Each row breaks one thing in the pool's options, then checks that both callers hear the same
// error, that no directory stays behind, and that the failure is not cached.
TEST(BridgeInstallUser, FailuresReachEveryCallerAndLeaveNothing) {
  NEED_INSTALL_USER(user, "ivreltest");
  test::HomeLock home(user->name);
  // The fixed seed gives the same 8192 bytes on every run, so a failure can be repeated.
  std::mt19937 rng(5);
  std::string random_bytes;
  for (int i = 0; i < 8192; ++i) random_bytes += static_cast<char>(rng());
  struct Case {
    std::string name;
    std::function<void(InstallPool::Options&)> setup;
    uint32_t kind;
    int32_t code;
    std::string message;
    std::string detail_part;
  };
  // The first row fails on the server, after the upload, when the file is tried out there. The
  // other two fail locally because no helper bytes can be had, so they expect a different error
  // kind.
  const Case cases[] = {
      {"random bytes as the helper", [&](InstallPool::Options& o) { o.helper_bytes = random_bytes; }, SSH_ERROR_LOCAL,
       SSH_LOCAL_HELPER_INSTALL, "Failed to install ivrel-socket-bridge.",
       "ivrel-socket-bridge failed to execute at " + user->home + "/.cache/vaduruzor-socket-bridge/"},
      {"the loader fails", [](InstallPool::Options& o) { o.loader_error = "Could not read the helper file."; },
       SSH_ERROR_PACKAGED_HELPER, SSH_PACKAGED_READ_FAILED, "Could not read the helper file.", ""},
      {"no loader", [](InstallPool::Options& o) { o.loader = false; }, SSH_ERROR_PACKAGED_HELPER,
       SSH_PACKAGED_NO_LOADER, "No packaged socket-bridge binary loader was configured.", ""},
  };
  InstallServer server;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallPool::Options options = server.login(user->name);
    c.setup(options);
    // The server is shared but the pool is new for each row, so neither cached text nor loader
    // counts carry over.
    InstallPool pool(server.sshd().port(), options);
    std::string dir = user->home + "/.cache/vaduruzor-socket-bridge/" + user_install_id(pool);
    for (const Outcome& o : pool.ensure_together(2)) {
      EXPECT_EQ(o.kind, c.kind);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.message, c.message);
      // An empty detail_part is found in any string, so rows without one do not check the detail.
      EXPECT_NE(o.detail.find(c.detail_part), std::string::npos) << o.detail;
      EXPECT_EQ(o.text, "");
    }
    EXPECT_FALSE(file_mode(dir));
    // A failure leaves no path: the next caller starts over (the platform
    // text stays cached).
    int loads = pool.loader_calls();
    // The outcome does not matter here, only whether the loader is asked again. The row without a
    // loader has nothing to call, so its count must stay the same.
    pool.ensure();
    EXPECT_EQ(pool.loader_calls(), loads + (options.loader ? 1 : 0));
    ASSERT_TRUE(pool.shutdown());
  }
}

TEST(BridgeInstallUser, AHelperThatVanishedIsInstalledAgain) {
  // A copy under XDG_RUNTIME_DIR goes when the user's last login session
  // ends; the service or bridge command then says so.
  NEED_INSTALL_USER(user, "ivreltest");
  test::HomeLock home(user->name);
  InstallServer server;
  InstallPool pool(server.sshd().port(), server.login(user->name));
  Outcome first = pool.ensure();
  ASSERT_EQ(first.kind, 0u) << first.message << first.detail;
  // Cuts off the file name, leaving the directory of this one installation.
  std::string dir = first.text.substr(0, first.text.rfind('/'));
  // Removed without telling the pool, which still holds the path and would go on handing it out.
  test::remove_tree(dir);

  BridgeScript service{};
  // Built once and run twice, before and after the reinstallation. That works because the new copy
  // must land at the same path, which is checked before the second run.
  ASSERT_TRUE(bridge_script_service_command(&service, first.text.data(), first.text.size(), "", 0));
  auto gone = pool.run(service);
  // 127 is the shell's status for a command it cannot find. The error text is checked as well,
  // since that is what bridge_script_helper_missing judges by.
  EXPECT_EQ(gone.status, 127);
  EXPECT_TRUE(bridge_script_helper_missing(gone.err.data(), gone.err.size())) << gone.err;

  // Without this, ensure would answer from its cache and return the path of the deleted file.
  pool.forget(first.text);
  Outcome again = pool.ensure();
  EXPECT_EQ(again.kind, 0u) << again.message << again.detail;
  EXPECT_EQ(again.text, first.text);
  EXPECT_EQ(pool.loader_calls(), 2);
  auto ran = pool.run(service);  // the service starts: READY, then the end of its input
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out.substr(0, 4), "IRB1");
  bridge_script_free(&service);
  // forget must compare the path before dropping anything, so the loader count stays at 2.
  pool.forget("/not/the/path");  // another path changes nothing
  EXPECT_EQ(pool.ensure().text, first.text);
  EXPECT_EQ(pool.loader_calls(), 2);
}

// sshd hands each command to the user's login shell, and fish and tcsh do not share POSIX syntax.
// Each shell therefore has to carry detection, installation, service start, the sudo check and
// removal through unharmed.
TEST(BridgeInstallUser, ZshFishAndTcshLoginShellsPassEveryCommandOn) {
  for (const char* name : {"ivreltest-zsh", "ivreltest-fish", "ivreltest-tcsh"}) {
    SCOPED_TRACE(name);
    NEED_INSTALL_USER(user, name);
    test::HomeLock home(user->name);
    InstallServer server;
    InstallPool pool(server.sshd().port(), server.login(user->name));
    Outcome platform = pool.detect();
    EXPECT_EQ(platform.kind, 0u) << platform.message << platform.detail;
    // The detected text goes in as it came from the server, so this also covers whatever line
    // ending the shell left on it.
    EXPECT_STREQ(bridge_script_binary_for_platform(platform.text.data(), platform.text.size()), kGlibcHelper);

    Outcome installed = pool.ensure();
    ASSERT_EQ(installed.kind, 0u) << installed.message << "\n" << installed.detail;
    std::string dir = user->home + "/.cache/vaduruzor-socket-bridge/" + user_install_id(pool);
    EXPECT_EQ(installed.text, dir + "/ivrel-socket-bridge");

    // The percent sign and the spaces are there to show that the arguments survive quoting in
    // every shell; an unquoted space would split the second path in two.
    const char* user_list = "%c/vaduruzor/http-unix.allow";
    const char* system_list = "/Library/Application Support/x/http-unix.allow";
    RemoteAllowlistEntry rows[] = {{user_list, std::strlen(user_list), 0}, {system_list, std::strlen(system_list), 1}};
    char* allowlist = bridge_script_allowlist_args(rows, 2);
    // The caller owns this string and releases it with free, while the script has its own release
    // function.
    ASSERT_NE(allowlist, nullptr);
    BridgeScript service{};
    ASSERT_TRUE(bridge_script_service_command(&service, installed.text.data(), installed.text.size(), allowlist,
                                              std::strlen(allowlist)));
    auto ran = pool.run(service);
    EXPECT_EQ(ran.status, 0) << ran.err;
    EXPECT_EQ(ran.out.substr(0, 4), "IRB1");
    bridge_script_free(&service);
    std::free(allowlist);

    // Not in the sudoers file: sudo wants a password first.
    Outcome sudo = pool.check_sudo(std::nullopt);
    // No password was given, so the check must report that one is needed rather than a general
    // failure.
    EXPECT_EQ(sudo.code, SSH_LOCAL_SUDO_PASSWORD_NEEDED);
    EXPECT_EQ(sudo.message, BRIDGE_SCRIPT_SUDO_PASSWORD_REQUIRED);

    ASSERT_TRUE(pool.shutdown());
    EXPECT_FALSE(file_mode(dir));
  }
}

// ------------------------------------------------------------ platforms

TEST(BridgeInstallPlatform, DetectionFailuresKeepWhatThePosixShellSaid) {
  // ForceCommand makes sshd run the row's text in place of whatever the client asked for, so the
  // POSIX and the Windows detection commands get the same answer.
  NEED_INSTALL_USER(user, "ivreltest-nosudo");
  struct Case {
    std::string forced;  // the server's answer to every command
    uint32_t kind;
    int32_t code;
    std::string message;
    std::string detail;
  };
  // The newline that echo adds stays inside the quoted platform name. In the second row both
  // attempts fail with the same text, so it appears twice in the detail, the second time after the
  // Windows label. In the last row the command succeeds but prints nothing, which still counts as
  // a failed detection.
  const Case cases[] = {
      {"echo riscv64 glibc", SSH_ERROR_PACKAGED_HELPER, SSH_PACKAGED_NO_BINARY,
       "No ivrel-socket-bridge binary is available for remote platform 'riscv64 glibc\n'.", ""},
      {"echo posix says no >&2; exit 3", SSH_ERROR_LOCAL, SSH_LOCAL_HELPER_INSTALL,
       "Failed to detect the remote platform.", "posix says no\nWindows platform command: posix says no"},
      {"exit 0", SSH_ERROR_LOCAL, SSH_LOCAL_HELPER_INSTALL, "Failed to detect the remote platform.", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forced);
    // The forced answer is part of the server's configuration, so each row needs a server of its
    // own.
    InstallServer server({"ForceCommand " + c.forced});
    InstallPool pool(server.sshd().port(), server.login(user->name));
    Outcome o = pool.ensure();
    EXPECT_EQ(o.kind, c.kind);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.message, c.message);
    EXPECT_EQ(o.detail, c.detail);
    // Detection fails before any helper is fetched, and a failed attempt must not leave the pool
    // marked as Windows.
    EXPECT_EQ(pool.loader_calls(), 0);
    EXPECT_FALSE(ssh_pool_remote_is_windows(pool.get()));
  }
}

// Drives a Windows installation through a script that stands in for the server's shell and notes
// what it was asked to do. The replies are checked first and the notes after shutdown.
TEST(BridgeInstallPlatform, AWindowsServerGetsTheWindowsHelperAsBase64) {
  NEED_INSTALL_USER(user, "ivreltest-nosudo");
  test::TempDir records;
  std::string record = records.file("record");
  test::write_file(record, "");
  // The script runs as the login user, so that user must own the directory holding the record.
  records.chown_to(user->uid, user->gid);
  std::string shell = test::source_dir() + "/ssh/bridge/tests/fake_windows_shell.py";
  InstallServer server({"ForceCommand /usr/bin/python3 " + shell + " " + record});
  InstallPool::Options options = server.login(user->name);
  // The bytes at the end are not printable, and 0xff is not valid UTF-8, so a transfer that
  // treated the helper as text would change them.
  std::string helper = "MZ stand-in for the Windows helper \x01\x02\xff";
  options.helper_bytes = helper;
  InstallPool pool(server.sshd().port(), options);
  std::string id = user_install_id(pool);

  Outcome platform = pool.detect();
  // The Windows line ending is kept in the platform text, and the lookup of the helper's name has
  // to cope with it.
  EXPECT_EQ(platform.text, "AMD64 windows\r\n");
  Outcome installed = pool.ensure();
  ASSERT_EQ(installed.kind, 0u) << installed.message << "\n" << installed.detail;
  std::string exe = "C:\\Users\\ivrel\\AppData\\Local\\IvrelSSH-Bridge-" + id + "\\ivrel-socket-bridge.exe";
  EXPECT_EQ(installed.text, exe);
  EXPECT_EQ(pool.loader_names(), std::vector<std::string>{"ivrel-socket-bridge-windows-x64.exe"});
  EXPECT_TRUE(ssh_pool_remote_is_windows(pool.get()));

  // The companion pseudo-command runs the installed helper's action.
  auto home = pool.run_command("ivrelssh:windows-home");
  EXPECT_EQ(home.kind, 0u) << home.message;
  EXPECT_EQ(home.out, "companion home\r\n");

  // A password is supplied, so the refusal comes from the platform and not from a missing
  // password.
  Outcome sudo = pool.ensure_sudo(std::string("pw"));
  EXPECT_EQ(sudo.message, "The socket bridge does not run under sudo on Windows servers.");
  ASSERT_TRUE(pool.shutdown());

  // Read only after shutdown, because the remove entry checked below belongs to the cleanup.
  std::string log = test::read_file(record);
  // Size and hash are worked out here from the original bytes, so a match shows that the helper
  // arrived whole after its trip as base64. The closing newline keeps a longer entry from
  // matching.
  EXPECT_NE(log.find("install " + id + " " + std::to_string(helper.size()) + " " + sha256_hex(helper) + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("companion " + exe + " --ivrel-dazi\n"), std::string::npos) << log;
  EXPECT_NE(log.find("remove " + exe + "\n"), std::string::npos) << log;
}

}  // namespace
