// Storing received servers into a real servers.ini: names, shared key file,
// modes, validation, the lock another program holds, and a failed write.
#include "pairing/store_received.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "foundation/server_store.h"
#include "pairing/tests/pairing_test_util.h"
#include "tests/support/test_env.h"

using namespace ivrel::test;
using Clock = std::chrono::steady_clock;

namespace {

const char kKey[] = "-----BEGIN OPENSSH PRIVATE KEY-----\nnot checked here\n-----END OPENSSH PRIVATE KEY-----\n";
const char kHostKey[] = "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU";

class StoreReceived : public testing::Test {
 protected:
  void SetUp() override { pairing_runtime_init(runtime_); }
  void TearDown() override { pairing_runtime_release(runtime_); }

  std::string path() const { return dir_.path() + "/ivrel-vesk/servers.ini"; }
  std::string keys() const { return dir_.path() + "/ivrel-vesk/keys"; }
  std::vector<std::string> key_files() const {
    std::vector<std::string> out;
    GDir* d = g_dir_open(keys().c_str(), 0, nullptr);
    if (d == nullptr) return out;
    while (const char* name = g_dir_read_name(d)) out.push_back(name);
    g_dir_close(d);
    return out;
  }
  GPtrArray* load() const {
    GError* error = nullptr;
    GPtrArray* servers = server_store_load(path().c_str(), &error);
    if (servers == nullptr) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
    }
    return servers;
  }
  // Saves count servers the ordinary way, as another program would.
  void save_existing(int count) {
    GPtrArray* servers = server_profile_array_new();
    for (int i = 0; i < count; i++) {
      ServerProfile* p = server_profile_new();
      server_profile_set_text(&p->host, ("saved" + std::to_string(i) + ".example.net").c_str());
      server_profile_set_text(&p->name, std::string(100, 'n').c_str());
      server_profile_set_text(&p->key_file, "/home/someone/.ssh/id_ed25519");
      g_ptr_array_add(servers, p);
    }
    GError* error = nullptr;
    ASSERT_TRUE(server_store_write(path().c_str(), servers, &error));
    g_ptr_array_unref(servers);
  }
  std::string store(const std::vector<SharedServerProfile>& profiles) {
    return pairing_store_received_servers(runtime_, path(), kKey, profiles);
  }

  TempDir dir_{"ivrel-store-"};
  PairingRuntime runtime_;
};

TEST_F(StoreReceived, TwoServersShareOneNewKeyFile) {
  std::string names = store({{"", "lab.example.net", "alice", kHostKey, 2222}, {"Office", "10.0.0.2", "bob", "", 22}});
  EXPECT_EQ(names, "lab.example.net\nOffice");
  std::vector<std::string> files = key_files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(g_uuid_string_is_valid(files[0].c_str()));
  std::string key_path = keys() + "/" + files[0];
  EXPECT_EQ(read_file(key_path), kKey);
  struct stat st {};
  ASSERT_EQ(stat(key_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(keys().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  GPtrArray* servers = load();
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->len, 2u);
  auto* first = static_cast<ServerProfile*>(g_ptr_array_index(servers, 0));
  auto* second = static_cast<ServerProfile*>(g_ptr_array_index(servers, 1));
  EXPECT_STREQ(first->name, "lab.example.net");
  EXPECT_STREQ(first->host_key_fingerprint, kHostKey);
  EXPECT_EQ(first->port, 2222);
  EXPECT_EQ(first->authentication, SERVER_AUTH_KEY);
  EXPECT_STREQ(first->key_file, key_path.c_str());
  EXPECT_STREQ(second->key_file, key_path.c_str());
  EXPECT_STRNE(first->id, second->id);
  g_ptr_array_unref(servers);

  // The same account again is another saved server, not a merge.
  store({{"Office", "10.0.0.2", "bob", "", 22}});
  servers = load();
  EXPECT_EQ(servers->len, 3u);
  g_ptr_array_unref(servers);
  EXPECT_EQ(key_files().size(), 2u);
}

TEST_F(StoreReceived, FailuresLeaveNoKeyAndAnUnchangedFile) {
  save_existing(1);
  const std::string before = read_file(path());
  const struct {
    const char* name;
    std::vector<SharedServerProfile> profiles;
    bool cancelled;
    const char* error;
  } cases[] = {
      {"empty list", {}, false, "No server access was received."},
      {"port 0", {{"Lab", "lab.example.net", "alice", "", 0}}, false, "SSH port must be between 1 and 65535."},
      {"second invalid",
       {{"Lab", "lab", "alice", "", 22}, {"", "a b", "bob", "", 22}},
       false,
       "Enter a hostname or IP address, without a username or URL."},
      {"cancelled", {{"Lab", "lab.example.net", "alice", "", 22}}, true, "Sharing cancelled."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime_.cancelled = c.cancelled;
    EXPECT_PAIRING_ERROR(store(c.profiles), c.error);
    EXPECT_EQ(read_file(path()), before);
    EXPECT_TRUE(key_files().empty());
  }
}

TEST_F(StoreReceived, NothingIsCreatedWhenCancelledOrEmpty) {
  runtime_.cancelled = true;
  EXPECT_PAIRING_ERROR(store({{"Lab", "lab.example.net", "alice", "", 22}}), "Sharing cancelled.");
  runtime_.cancelled = false;
  EXPECT_PAIRING_ERROR(store({}), "No server access was received.");
  EXPECT_FALSE(g_file_test((dir_.path() + "/ivrel-vesk").c_str(), G_FILE_TEST_EXISTS));
}

// Another program holds the lock and saves a server meanwhile: the store
// waits, reloads, and keeps both.
TEST_F(StoreReceived, WaitsForTheLockAndKeepsWhatWasSavedMeanwhile) {
  save_existing(1);
  TempDir other("ivrel-store-other-");
  {
    // What the other program writes while it holds the lock.
    GPtrArray* servers = server_profile_array_new();
    ServerProfile* p = server_profile_new();
    server_profile_set_text(&p->host, "meanwhile.example.net");
    g_ptr_array_add(servers, p);
    GError* error = nullptr;
    ASSERT_TRUE(server_store_write(other.file("servers.ini").c_str(), servers, &error));
    g_ptr_array_unref(servers);
  }
  Subprocess holder({.argv = {"flock", path() + ".lock", "sh", "-c",
                              "touch '" + other.file("locked") + "'; sleep 1.5; cp '" + other.file("servers.ini") +
                                  "' '" + path() + "'"}});
  for (int i = 0; i < 200 && !g_file_test(other.file("locked").c_str(), G_FILE_TEST_EXISTS); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto start = Clock::now();
  EXPECT_EQ(store({{"Lab", "lab.example.net", "alice", "", 22}}), "Lab");
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1200));
  GPtrArray* servers = load();
  ASSERT_NE(servers, nullptr);
  ASSERT_EQ(servers->len, 2u);
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(servers, 0))->host, "meanwhile.example.net");
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(servers, 1))->host, "lab.example.net");
  g_ptr_array_unref(servers);
}

// servers.ini cannot be written (the file-size limit stops it after the
// small key file was written): the key file goes again.
TEST_F(StoreReceived, FailedWriteRemovesTheKeyFile) {
  save_existing(12);
  const std::string before = read_file(path());
  ASSERT_GT(before.size(), 2000u);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 1500;
  sighandler_t previous = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string error = pairing_test::error_of([&] { store({{"Lab", "lab.example.net", "alice", "", 22}}); });
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, previous);
  EXPECT_NE(error, "");
  EXPECT_TRUE(key_files().empty());
  EXPECT_EQ(read_file(path()), before);
}

}  // namespace
