// The server homepage lookup against sshd, logged in as the rig's test user:
// the user's file under its HOME and the system file under /etc. The test
// runs in a mount namespace of its own where /etc is an overlay and the
// user's home a scratch directory, so neither the real /etc nor the real
// home is written. Where no namespace can be made it writes the real paths,
// but only when nothing is there yet, and removes them afterwards.
#include "ssh/core/homepage.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ssh/core/tests/command_harness.h"
#include "tests/support/sshd_fixture.h"
#include "tests/support/test_env.h"

namespace {

using ivrel::core_test::HomepageOutcome;
using ivrel::core_test::TestPool;
using namespace ivrel::test;

constexpr char kSystemDir[] = "/etc/ivrelssh";
constexpr char kSystemFile[] = "/etc/ivrelssh/homepage";
// Follows the file's path in a message, so an expected error reads message, path, suffix, as in
// kTooLong + user_path + kSuffix.
constexpr char kSuffix[] = " (homepage file)";
constexpr char kUnreadable[] = "Could not read the server homepage configuration. ";
constexpr char kTooLong[] = "The server homepage configuration exceeds 8192 bytes. ";
constexpr char kNotOneUrl[] =
    "The server homepage must contain a single URL without whitespace or control characters. ";

// lstat does not follow links, so a dangling link counts as present and is protected from being
// overwritten like a real file.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Where the homepage files go, for the life of the test process.
class HomepagePlaces {
 public:
  explicit HomepagePlaces(const TestUser& user) : user_(user) {
    // Runs first because the next two checks matter only when the paths lead to the machine's real
    // files.
    private_ = enter_namespace();
    if (!private_ && (exists(kSystemDir) || exists(config_dir() + "/ivrelssh"))) unsafe_ = true;
    // Notes whether .config was absent before a test creates it. The destructor removes the whole
    // directory only in that case; otherwise it may hold the user's other settings.
    if (!private_ && !exists(config_dir())) made_config_ = true;
  }
  ~HomepagePlaces() {
    if (private_) {
      // MNT_DETACH takes the mount out of the tree at once even if a process still has files open
      // below it, where a plain unmount would fail as busy. Members are destroyed after this body,
      // so both mounts are gone before scratch_ is.
      umount2(user_.home.c_str(), MNT_DETACH);
      umount2("/etc", MNT_DETACH);
      return;
    }
    // Must come before clear(), which would otherwise delete the very files that made the places
    // unsafe.
    if (unsafe_) return;
    clear();
    if (made_config_) remove_tree(config_dir());
  }
  // Real files exist that the test would overwrite.
  bool unsafe() const { return unsafe_; }

  std::string config_dir() const { return user_.home + "/.config"; }
  std::string user_file() const { return config_dir() + "/ivrelssh/homepage"; }

  // Gives each table row an empty start. It leaves .config itself in place and removes only the
  // ivrelssh directories. With the overlay mounted, deletions under /etc are recorded in the upper
  // directory and the real /etc stays as it was.
  void clear() {
    remove_tree(config_dir() + "/ivrelssh");
    remove_tree(kSystemDir);
  }
  // The test runs as root, so both directories and the file are handed to the user to look like
  // the user's own. The result of mkdir is ignored, which lets a second call work on directories
  // that already exist.
  void write_user(const std::string& content) {
    make_user_dir(config_dir());
    make_user_dir(config_dir() + "/ivrelssh");
    write_file(user_file(), content, 0644);
    chown_to_user(user_file());
  }
  // Stays owned by root; mode 0644 lets the logged-in user read it.
  void write_system(const std::string& content) {
    mkdir(kSystemDir, 0755);
    write_file(kSystemFile, content, 0644);
  }
  void make_user_dir(const std::string& path) {
    mkdir(path.c_str(), 0755);
    chown_to_user(path);
  }

 private:
  void chown_to_user(const std::string& path) {
    // lchown changes a link itself and not its target. ADD_FAILURE marks the test as failed but
    // lets it go on, which also works from functions that return a value.
    if (lchown(path.c_str(), user_.uid, user_.gid) != 0) ADD_FAILURE() << "chown " << path;
  }
  // /etc as an overlay on a scratch directory, and a scratch home.
  bool enter_namespace() {
    // A new mount namespace starts as a copy whose mounts may still be shared with the parent.
    // Making everything below / private keeps the later mounts from spreading to the rest of the
    // machine. Processes started afterwards inherit the namespace, so an sshd has to be started
    // after this to see the same /etc and home. On false, the paths still lead to the real files.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    mkdir(scratch_.file("upper").c_str(), 0755);
    mkdir(scratch_.file("work").c_str(), 0755);
    mkdir(scratch_.file("home").c_str(), 0755);
    // Overlayfs needs the upper and work directories on the same filesystem, so both come from
    // scratch_. Reads fall through to the real /etc, while writes land in upper.
    std::string options = "lowerdir=/etc,upperdir=" + scratch_.file("upper") + ",workdir=" + scratch_.file("work");
    if (mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0) return false;
    // The scratch home was created by root, so it is given to the user before it covers the real
    // one.
    if (chown(scratch_.file("home").c_str(), user_.uid, user_.gid) != 0 ||
        mount(scratch_.file("home").c_str(), user_.home.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      // Takes the overlay away again, since false tells the constructor that /etc is the real one
      // and the destructor then unmounts nothing.
      umount("/etc");
      return false;
    }
    return true;
  }

  TestUser user_;
  TempDir scratch_{"ivrel-homepage-"};
  bool private_ = false;
  bool unsafe_ = false;
  bool made_config_ = false;
};

class Homepage : public ::testing::Test {
 protected:
  void SetUp() override {
    user_ = test_user();
    if (!user_ || !running_as_root()) GTEST_SKIP() << "needs root and the rig's test users";
    // The places are set up here, before a test body calls start_sshd, so that the server runs in
    // the namespace with the replaced /etc and home.
    places_ = std::make_unique<HomepagePlaces>(*user_);
    // GTEST_SKIP returns from SetUp, so the clear() below is not reached when real files are
    // present, and the test body does not run.
    if (places_->unsafe()) GTEST_SKIP() << "homepage files exist on this machine; not touching them";
    places_->clear();
  }

  std::unique_ptr<SshdFixture> start_sshd(const std::vector<std::string>& config_lines = {}) {
    SshdOptions options;
    // lookup() and the driver test log in with the user's password and no key.
    options.password_authentication = true;
    options.host_key_types = {KeyType::kEd25519};
    options.config_lines = config_lines;
    return std::make_unique<SshdFixture>(options);
  }

  // A pool for each lookup means a new login each time, so no row can be answered over a session
  // left from the row before.
  HomepageOutcome lookup(SshdFixture& sshd) {
    TestPool pool(sshd.port(), {user_->name, "", user_->password});
    return pool.homepage();
  }

  std::optional<TestUser> user_;
  std::unique_ptr<HomepagePlaces> places_;
};

TEST_F(Homepage, UserFileThenSystemFile) {
  auto sshd = start_sshd();
  const std::string user_path = places_->user_file();
  const std::string long_url = "https://x/" + std::string(8192 - 10, 'a');
  struct Row {
    const char* name;
    // An empty string is different from none: it creates a file of zero bytes, which must fall
    // back to the system file just as a blank one does.
    std::optional<std::string> user;  // none: no file
    std::optional<std::string> system;
    std::string url;  // empty: no result
    std::string path;
    std::string error;  // the message, when the lookup fails
  };
  const Row rows[] = {
      {"no files", {}, {}, "", "", ""},
      {"user file trimmed; system file not read", "  https://x/\r\n", "https://system/\n", "https://x/", user_path, ""},
      {"blank user file falls back", " \t\r\n", "https://system/\n", "https://system/", kSystemFile, ""},
      {"empty user file falls back", "", "\nhttps://system/", "https://system/", kSystemFile, ""},
      {"blank files on both sides", "\n", "  ", "", "", ""},
      {"8192 bytes", long_url, {}, long_url, user_path, ""},
      {"8193 bytes", long_url + "a", {}, "", "", kTooLong + user_path + kSuffix},
      {"two lines", "https://a/\nhttps://b/\n", {}, "", "", kNotOneUrl + user_path + kSuffix},
      {"a space inside", "https://a/ b\n", {}, "", "", kNotOneUrl + user_path + kSuffix},
      {"UTF-8 passes", "https://b\xc3\xa4r/\n", {}, "https://b\xc3\xa4r/", user_path, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    places_->clear();
    if (row.user) places_->write_user(*row.user);
    if (row.system) places_->write_system(*row.system);
    HomepageOutcome found = lookup(*sshd);
    ASSERT_TRUE(found.completed);
    EXPECT_EQ(found.message, row.error);
    if (!row.error.empty()) {
      EXPECT_EQ(found.kind, SSH_ERROR_LOCAL);
      EXPECT_EQ(found.code, SSH_LOCAL_PROXY_SETUP);
    } else {
      EXPECT_EQ(found.kind, SSH_ERROR_NONE);
    }
    // A lookup that finds nothing and one that fails both come without a result; only kind and
    // message, checked above, tell them apart.
    EXPECT_EQ(found.has_result, !row.url.empty());
    EXPECT_EQ(found.url, row.url);
    EXPECT_EQ(found.path, row.path);
  }
}

// A file that exists but is not a readable regular file is an error, and
// the user's such file does not fall back to the system file.
TEST_F(Homepage, UnreadableFilesAreErrors) {
  auto sshd = start_sshd();
  const std::string user_path = places_->user_file();
  struct Row {
    const char* name;
    std::function<void()> make;
    std::string path;
  };
  const Row rows[] = {
      {"user path is a directory",
       [&] {
         places_->make_user_dir(places_->config_dir());
         places_->make_user_dir(places_->config_dir() + "/ivrelssh");
         places_->make_user_dir(user_path);
         places_->write_system("https://system/\n");
       },
       user_path},
      {"user path is a dangling link",
       [&] {
         places_->write_user("x");
         unlink(user_path.c_str());
         ASSERT_EQ(symlink("/nonexistent/homepage", user_path.c_str()), 0);
         places_->write_system("https://system/\n");
       },
       user_path},
      {"user file without read permission",
       [&] {
         // Mode 0 shuts out the owner too. It works because the remote side reads the file as the
         // logged-in user; root would not be stopped by the mode.
         places_->write_user("https://x/\n");
         chmod(user_path.c_str(), 0);
       },
       user_path},
      {"system path is a directory",
       [&] {
         mkdir(kSystemDir, 0755);
         mkdir(kSystemFile, 0755);
       },
       kSystemFile},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    places_->clear();
    row.make();
    HomepageOutcome found = lookup(*sshd);
    ASSERT_TRUE(found.completed);
    EXPECT_FALSE(found.has_result);
    EXPECT_EQ(found.kind, SSH_ERROR_LOCAL);
    EXPECT_EQ(found.message, kUnreadable + row.path + kSuffix);
  }
}

// XDG_CONFIG_HOME counts only when it is an absolute path.
TEST_F(Homepage, ConfigHomeMustBeAbsolute) {
  TempDir xdg("ivrel-xdg-");
  xdg.chown_to(user_->uid, user_->gid);
  // The file and its directory below are created by root, so the user reads them through the
  // permissions for others.
  chmod(xdg.path().c_str(), 0755);
  places_->write_user("https://home/\n");
  mkdir(xdg.file("ivrelssh").c_str(), 0755);
  write_file(xdg.file("ivrelssh/homepage"), "https://xdg/\n", 0644);
  struct Row {
    std::string value;
    std::string url;
    std::string path;
  };
  const Row rows[] = {
      {xdg.path(), "https://xdg/", xdg.file("ivrelssh/homepage")},
      {"relative/config", "https://home/", places_->user_file()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    // SetEnv is part of the server's configuration, so every value needs an sshd of its own.
    auto sshd = start_sshd({"SetEnv XDG_CONFIG_HOME=" + row.value});
    HomepageOutcome found = lookup(*sshd);
    EXPECT_EQ(found.message, "");
    EXPECT_EQ(found.url, row.url);
    EXPECT_EQ(found.path, row.path);
  }
}

// The driver prints the URL, nothing, or the error.
TEST_F(Homepage, Driver) {
  auto sshd = start_sshd();
  // Runs the program once with its output going to files in a fresh directory, then returns its
  // exit status. The result is -1 if it has not ended within 60 seconds or was killed by a signal,
  // which matches neither expected status.
  auto drive = [&](std::string* out, std::string* err) {
    TempDir dir("ivrel-drive-");
    Subprocess::Options o;
    o.argv = {bin_dir() + "/ivrelssh-drive",
              "--host",
              "127.0.0.1",
              "--port",
              std::to_string(sshd->port()),
              "--user",
              user_->name,
              "--password-env",
              "PW",
              "--trust",
              sshd->host_key(KeyType::kEd25519).fingerprint,
              "homepage"};
    o.env_set = {{"PW", user_->password}};
    o.stdout_path = dir.file("out");
    o.stderr_path = dir.file("err");
    Subprocess child(o);
    std::optional<int> status = child.wait(std::chrono::seconds(60));
    *out = read_file(dir.file("out"));
    *err = read_file(dir.file("err"));
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
  };
  std::string out, err;
  EXPECT_EQ(drive(&out, &err), 0) << err;
  EXPECT_EQ(out, "");
  places_->write_system("  https://x/\r\n");
  EXPECT_EQ(drive(&out, &err), 0) << err;
  EXPECT_EQ(out, "https://x/\n");
  // The system file from the step before is still there and valid, so status 255 also shows that a
  // bad user file is not passed over in favour of it.
  places_->write_user("a b");
  EXPECT_EQ(drive(&out, &err), 255);
  EXPECT_EQ(out, "");
  // (The library's own log lines may follow.)
  EXPECT_EQ(err.substr(0, err.find('\n') + 1), kNotOneUrl + places_->user_file() + kSuffix + "\n");
}

// What the server prints, checked without a server: Windows paths end in
// CR LF; a response without a line is invalid.
TEST(HomepageCheck, Responses) {
  struct Row {
    std::string output;
    int32_t status;
    int check;
    std::string url;
    std::string path;
    std::string message;
  };
  // The first line of the output is the path and the rest is the file's content. A path line with
  // nothing after it means no homepage, but the same output with status -1 is a read error that
  // names the path. The 8192 spaces are within the size limit and trim to nothing, so they count
  // as absent.
  const Row rows[] = {
      {"C:\\Users\\u\\AppData\\Local\\IvrelSSH/homepage\r\nhttps://w/\r\n", 0, HOMEPAGE_FOUND, "https://w/",
       "C:\\Users\\u\\AppData\\Local\\IvrelSSH/homepage", ""},
      {"", 0, HOMEPAGE_ERROR, "", "", "Invalid response while reading the server homepage. "},
      {"/p/homepage", 0, HOMEPAGE_ERROR, "", "", "Invalid response while reading the server homepage. "},
      {"/p/homepage\n", 0, HOMEPAGE_ABSENT, "", "", ""},
      {"/p/homepage\n", -1, HOMEPAGE_ERROR, "", "",
       "Could not read the server homepage configuration. /p/homepage" + std::string(kSuffix)},
      {"/p/homepage\nhttps://a/\x7f", 0, HOMEPAGE_ERROR, "", "", kNotOneUrl + std::string("/p/homepage") + kSuffix},
      {"/p/homepage\n" + std::string(8192, ' '), 0, HOMEPAGE_ABSENT, "", "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.output.substr(0, 40));
    HomepageResult result{};
    SshError error{};
    // Starts as null so that the free at the end of the row is valid even if the check stores
    // nothing here. The texts are compared before that free, as they may lie in this memory.
    char* owned = nullptr;
    int check = ssh_homepage_check(reinterpret_cast<const unsigned char*>(row.output.data()), row.output.size(),
                                   row.status, &result, &error, &owned);
    EXPECT_EQ(check, row.check);
    if (check == HOMEPAGE_FOUND) {
      EXPECT_EQ(std::string(result.url, result.url_length), row.url);
      EXPECT_EQ(std::string(result.path, result.path_length), row.path);
    }
    if (check == HOMEPAGE_ERROR) {
      EXPECT_EQ(std::string(error.message, error.message_length), row.message);
      EXPECT_EQ(error.kind, SSH_ERROR_LOCAL);
      EXPECT_EQ(error.code, SSH_LOCAL_PROXY_SETUP);
    }
    std::free(owned);
  }
}

// The Windows commands, as text (no Windows server here).
TEST(HomepageCheck, WindowsCommands) {
  // The script asks for up to 8193 bytes, one more than the limit, so a file that is too long can
  // be told from one of exactly 8192. It loops because a single Read may return fewer bytes than
  // asked for. WriteLine ends the path with CR LF, the form the first row of the Responses test
  // uses.
  const std::string user =
      "powershell.exe -NoProfile -NonInteractive -Command \"$ErrorActionPreference='Stop'; $p=Join-Path "
      "$env:LOCALAPPDATA 'IvrelSSH/homepage'; [Console]::OutputEncoding=[Text.UTF8Encoding]::new($false); "
      "[Console]::WriteLine($p); try { if (Test-Path -LiteralPath $p) { $f=[IO.File]::OpenRead($p); try { "
      "$b=New-Object byte[] 8193; $n=0; while ($n -lt $b.Length) { $r=$f.Read($b,$n,$b.Length-$n); if ($r -eq 0) { "
      "break }; $n+=$r }; [Console]::OpenStandardOutput().Write($b,0,$n) } finally { $f.Dispose() } } } catch { "
      "[Console]::Error.WriteLine($_); exit 1 }\"";
  std::string system = user;
  // 17 is the length of "$env:LOCALAPPDATA". The system command must differ from the user command
  // in this base directory alone.
  system.replace(system.find("$env:LOCALAPPDATA"), 17, "$env:ProgramData");
  size_t length = 0;
  const char* command = ssh_homepage_command(false, true, &length);
  EXPECT_EQ(std::string(command, length), user);
  command = ssh_homepage_command(true, true, &length);
  EXPECT_EQ(std::string(command, length), system);
  // The first argument picks the system file and the second Windows. For other servers only the
  // part that sets the path is compared, not the whole script.
  command = ssh_homepage_command(true, false, &length);
  EXPECT_NE(std::string(command, length).find("p=/etc/ivrelssh/homepage;;"), std::string::npos);
}

}  // namespace
