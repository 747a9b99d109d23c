// New keys for the selector's key set-up with the real ssh-keygen, and what
// is left behind (nothing) when ssh-keygen is missing or fails.
#include "launcher/key_guide.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using ivrel::test::read_file;
using ivrel::test::run_command;
using ivrel::test::TempDir;
using ivrel::test::write_file;

namespace {

// GLib reads XDG_CONFIG_HOME once per process, so every test of this
// process shares one configuration directory and empties it first.
const TempDir& config_home() {
  static TempDir dir("ivrel-keyguide-");
  static bool set = (g_setenv("XDG_CONFIG_HOME", dir.path().c_str(), TRUE), true);
  (void)set;
  return dir;
}

// "ssh-ed25519 AAAA..." of a public key line, without its comment.
std::string type_and_key(std::string line) {
  while (!line.empty() && isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line.substr(0, line.find(' ', line.find(' ') + 1));
}

class KeyGuideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_dir_ = config_home().file("ivrel-vesk/keys");
    fs::remove_all(config_home().file("ivrel-vesk"));
    saved_path_ = g_getenv("PATH");
  }
  void TearDown() override { g_setenv("PATH", saved_path_.c_str(), TRUE); }

  // PATH holding only the given ssh-keygen script (none when empty).
  void use_ssh_keygen_script(const std::string& script) {
    g_setenv("PATH", bin_.path().c_str(), TRUE);
    if (!script.empty()) write_file(bin_.file("ssh-keygen"), script, 0755);
  }

  std::vector<std::string> identities() const {
    std::vector<std::string> out;
    if (fs::exists(keys_dir_))
      for (const auto& e : fs::directory_iterator(keys_dir_)) out.push_back(e.path().filename().string());
    return out;
  }

  static mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  std::string keys_dir_;
  std::string saved_path_;
  TempDir bin_{"ivrel-keyguide-bin-"};
};

TEST_F(KeyGuideTest, RealSshKeygenMakesAPassphraselessPairInPrivateDirectories) {
  char* key_path = nullptr;
  char* public_line = nullptr;
  GError* error = nullptr;
  ASSERT_TRUE(key_guide_generate_key(&key_path, &public_line, &error)) << error->message;
  std::string key = key_path, line = public_line;
  g_free(key_path);
  g_free(public_line);

  fs::path identity = fs::path(key).parent_path();
  EXPECT_EQ(identity.parent_path().string(), keys_dir_);
  EXPECT_EQ(identity.filename().string().rfind("identity-", 0), 0u) << identity;
  EXPECT_EQ(fs::path(key).filename(), "id_ed25519");
  EXPECT_EQ(mode_of(keys_dir_), 0700u);
  EXPECT_EQ(mode_of(identity.string()), 0700u);
  EXPECT_EQ(mode_of(key), 0600u);

  // The line is the .pub file without its line break, and it belongs to the
  // private key, which opens without a passphrase.
  EXPECT_EQ(line + "\n", read_file(key + ".pub"));
  EXPECT_EQ(line.rfind("ssh-ed25519 ", 0), 0u) << line;
  EXPECT_EQ(line.substr(line.size() - strlen(" ivrel-vesk-linux")), " ivrel-vesk-linux");
  std::string derived;
  ASSERT_EQ(run_command({"ssh-keygen", "-y", "-P", "", "-f", key}, &derived), 0) << derived;
  EXPECT_EQ(type_and_key(derived), type_and_key(line));

  // A second key gets a directory of its own.
  ASSERT_TRUE(key_guide_generate_key(&key_path, &public_line, &error)) << error->message;
  EXPECT_NE(fs::path(key_path).parent_path(), identity);
  g_free(key_path);
  g_free(public_line);
  EXPECT_EQ(identities().size(), 2u);
}

struct KeygenFailure {
  const char* name;
  const char* script;  // empty: no ssh-keygen at all
  const char* message;
};

void PrintTo(const KeygenFailure& c, std::ostream* os) { *os << c.name; }

class KeyGuideFailureTest : public KeyGuideTest, public ::testing::WithParamInterface<KeygenFailure> {};

TEST_P(KeyGuideFailureTest, ReportsWhyAndLeavesNoIdentityBehind) {
  use_ssh_keygen_script(GetParam().script);
  char* key_path = nullptr;
  char* public_line = nullptr;
  GError* error = nullptr;
  ASSERT_FALSE(key_guide_generate_key(&key_path, &public_line, &error));
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_FAILED)) << error->message;
  EXPECT_NE(std::string(error->message).find(GetParam().message), std::string::npos) << error->message;
  g_error_free(error);
  EXPECT_EQ(key_path, nullptr);
  EXPECT_TRUE(identities().empty());
  EXPECT_EQ(mode_of(keys_dir_), 0700u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyGuideFailureTest,
    ::testing::Values(KeygenFailure{"NotInstalled", "", "ssh-keygen"},
                      // What ssh-keygen says, without the white space around it.
                      KeygenFailure{"SaysWhy", "#!/bin/sh\nprintf '  Saving key failed: disk full \\n' >&2\nexit 1\n",
                                    "Saving key failed: disk full"},
                      KeygenFailure{"FailsSilently", "#!/bin/sh\n: > \"$9\"\nexit 1\n",
                                    "Could not generate an SSH key."},
                      // Exits well but writes no public key: the private key goes too.
                      KeygenFailure{"NoPublicKey", "#!/bin/sh\n: > \"$9\"\nexit 0\n", "id_ed25519.pub"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KeyGuideTest, KeysDirectoryThatCannotBeMade) {
  write_file(config_home().file("ivrel-vesk"), "not a directory");
  char* key_path = nullptr;
  char* public_line = nullptr;
  GError* error = nullptr;
  ASSERT_FALSE(key_guide_generate_key(&key_path, &public_line, &error));
  EXPECT_STREQ(error->message, "Could not create the private key directory.");
  g_error_free(error);
  fs::remove(config_home().file("ivrel-vesk"));
}

}  // namespace
