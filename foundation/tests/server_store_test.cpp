/*
 * Exercises server profiles from validation through loading to saving in an ini-style file that
 * several programs may share. StoreTest points a ServerStore at a path in a temporary directory;
 * its tests seed that file or leave it absent, call a save or update, and compare the file, a
 * fresh load and the store's in-memory array. Rows in the tables carry a description that is
 * printed on failure. The two concurrency tests need real processes: this binary runs itself again
 * as a saving child, and the flock command plays a competing lock holder.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/server_store.h"
#include "tests/support/test_env.h"

using ivrel::test::read_file;
using ivrel::test::self_exe;
using ivrel::test::Subprocess;
using ivrel::test::TempDir;
using ivrel::test::write_file;

namespace {

// Loading and validation reject an id that is not a UUID, so the fixtures need well-formed ones.
// Two distinct ids let a test tell the edited profile from a bystander.
const char* kIdA = "11111111-2222-4333-8444-555555555555";
const char* kIdB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

// Frees a profile with the library's own function, even when a failed ASSERT leaves the test
// early.
struct ProfileDeleter {
  void operator()(ServerProfile* p) const { server_profile_free(p); }
};
using ProfilePtr = std::unique_ptr<ServerProfile, ProfileDeleter>;

// Builds a profile that passes validation as it stands, so a test can spoil one field and know
// what caused the error. Host, port and user default to the values in kGoodKeys: with the same id,
// the result counts as an edit that leaves the address alone.
ProfilePtr make_profile(const char* id, const char* host = "example.org", int port = 22, const char* user = "alice",
                        const char* fingerprint = "") {
  ProfilePtr p(server_profile_new());
  server_profile_set_text(&p->id, id);
  server_profile_set_text(&p->name, "Box");
  server_profile_set_text(&p->host, host);
  server_profile_set_text(&p->username, user);
  // Replaces the default taken from the real home directory, so that the exact file text compared
  // later does not depend on who runs the test.
  server_profile_set_text(&p->key_file, "/home/alice/.ssh/id_ed25519");
  server_profile_set_text(&p->host_key_fingerprint, fingerprint);
  p->port = port;
  return p;
}

// The keys must end in a newline, because callers join groups by plain concatenation.
std::string group(const char* id, const std::string& keys) { return std::string("[") + id + "]\n" + keys; }

// The fingerprint "SHA256:old" and key file "/k" differ from what make_profile gives, so a test
// can see whether a value came from the file or from the caller.
const std::string kGoodKeys =
    "name=Box\nhost=example.org\nusername=alice\nport=22\nauthentication=key\n"
    "key-file=/k\nhost-key-fingerprint=SHA256:old\n";

// Returns a pointer into the array, or nullptr when the id is absent. Use it before the array is
// released or emptied.
const ServerProfile* find(GPtrArray* servers, const char* id) {
  for (guint i = 0; i < servers->len; i++) {
    auto* p = static_cast<const ServerProfile*>(g_ptr_array_index(servers, i));
    if (g_strcmp0(p->id, id) == 0) return p;
  }
  return nullptr;
}

// Fills in the store by hand instead of calling server_store_init, so nothing is loaded and no
// file exists until a test seeds or saves one.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories below the temporary one are not created here; the first save has to make
    // them.
    path_ = dir_.path() + "/config/ivrel-vesk/servers.ini";
    store_.path = g_strdup(path_.c_str());
    store_.servers = server_profile_array_new();
    // With read_ok FALSE, saves are refused, so a store that skipped the start-up load must set
    // it.
    store_.read_ok = TRUE;
    // As a program that shows the list registers its refresh.
    store_.on_saved = [](ServerStore* store, gpointer data) {
      EXPECT_EQ(store->servers != nullptr, true);
      ++*static_cast<int*>(data);
    };
    // The callback is a captureless lambda, as a C function pointer requires, so the counter
    // reaches it through this pointer.
    store_.on_saved_data = &saved_calls_;
  }
  void TearDown() override { server_store_clear(&store_); }
  // Writes the file behind the store's back, as another program would. An existing directory is no
  // error, so a test can seed again to reset the file.
  void seed(const std::string& text) {
    g_mkdir_with_parents((dir_.path() + "/config/ivrel-vesk").c_str(), 0700);
    write_file(path_, text);
  }
  // Reads the file afresh, independent of store_.servers. The caller owns the array. The check is
  // an EXPECT because ASSERT cannot be used in a function that returns a value; on failure the
  // result is null.
  GPtrArray* reload() {
    GError* error = nullptr;
    GPtrArray* servers = server_store_load(path_.c_str(), &error);
    EXPECT_NE(servers, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    return servers;
  }

  TempDir dir_;
  std::string path_;
  ServerStore store_{};
  int saved_calls_ = 0;
};

TEST(ServerProfileTest, DefaultsAndThisPc) {
  ProfilePtr p(server_profile_new());
  EXPECT_TRUE(g_uuid_string_is_valid(p->id));
  EXPECT_STREQ(p->username, g_get_user_name());
  EXPECT_EQ(std::string(p->key_file), std::string(g_get_home_dir()) + "/.ssh/id_ed25519");
  EXPECT_EQ(p->port, 22);
  EXPECT_EQ(p->authentication, SERVER_AUTH_KEY);
  // Neither name nor host is set yet, so the display name is empty; once a host is there, it
  // stands in for the missing name.
  EXPECT_STREQ(server_profile_display_name(p.get()), "");
  server_profile_set_text(&p->host, "h.example");
  EXPECT_STREQ(server_profile_display_name(p.get()), "h.example");

  ProfilePtr pc(server_profile_new_this_pc());
  EXPECT_TRUE(server_profile_is_this_pc(pc.get()));
  EXPECT_STREQ(pc->name, "This PC");
  EXPECT_STREQ(pc->host, "localhost");
  EXPECT_STREQ(pc->key_file, "");
  EXPECT_EQ(pc->port, 0);
  EXPECT_FALSE(server_profile_is_this_pc(nullptr));
  ProfilePtr copy(server_profile_copy(pc.get()));
  EXPECT_TRUE(server_profile_is_this_pc(copy.get()));
  // Compares addresses, not text: with a shared string, both deleters would free the same memory.
  EXPECT_NE(copy->name, pc->name);
}

// Each row starts from a valid profile and changes it. The row with id "1111" and an empty host
// has two faults and expects the id message, which pins down that the id is checked first.
TEST(ServerProfileTest, ValidationRulesInOrder) {
  struct Row {
    const char* what;
    void (*change)(ServerProfile*);
    const char* message;  // nullptr: valid
  };
  const Row rows[] = {
      {"valid", [](ServerProfile*) {}, nullptr},
      {"This PC", [](ServerProfile* p) { server_profile_set_text(&p->id, SERVER_PROFILE_THIS_PC_ID); },
       "This PC is built in and cannot be changed."},
      {"bad id", [](ServerProfile* p) { server_profile_set_text(&p->id, "abc"); }, "Invalid server identifier."},
      {"bad id wins over bad host",
       [](ServerProfile* p) {
         server_profile_set_text(&p->id, "1111");
         server_profile_set_text(&p->host, "");
       },
       "Invalid server identifier."},
      {"empty host", [](ServerProfile* p) { server_profile_set_text(&p->host, ""); },
       "Enter a hostname or IP address, without a username or URL."},
      {"at sign", [](ServerProfile* p) { server_profile_set_text(&p->host, "bob@host"); },
       "Enter a hostname or IP address, without a username or URL."},
      {"slash", [](ServerProfile* p) { server_profile_set_text(&p->host, "host/x"); },
       "Enter a hostname or IP address, without a username or URL."},
      {"tab", [](ServerProfile* p) { server_profile_set_text(&p->host, "a\tb"); },
       "Enter a hostname or IP address, without a username or URL."},
      {"IPv6 host", [](ServerProfile* p) { server_profile_set_text(&p->host, "fe80::1"); }, nullptr},
      {"user with space", [](ServerProfile* p) { server_profile_set_text(&p->username, "a b"); },
       "Enter the SSH username."},
      {"empty user", [](ServerProfile* p) { server_profile_set_text(&p->username, ""); }, "Enter the SSH username."},
      {"port 0", [](ServerProfile* p) { p->port = 0; }, "SSH port must be between 1 and 65535."},
      {"port 65536", [](ServerProfile* p) { p->port = 65536; }, "SSH port must be between 1 and 65535."},
      {"port 65535", [](ServerProfile* p) { p->port = 65535; }, nullptr},
      {"key auth without key", [](ServerProfile* p) { server_profile_set_text(&p->key_file, ""); },
       "Choose a private key file."},
      {"password without key",
       [](ServerProfile* p) {
         // The row above fails with the same empty key file, so this one shows that the file is
         // required for key authentication but not for a password.
         server_profile_set_text(&p->key_file, "");
         p->authentication = SERVER_AUTH_PASSWORD;
       },
       nullptr},
  };
  for (const Row& row : rows) {
    ProfilePtr p = make_profile(kIdA);
    row.change(p.get());
    GError* error = nullptr;
    gboolean ok = server_profile_validate(p.get(), &error);
    if (row.message == nullptr) {
      EXPECT_TRUE(ok) << row.what << ": " << (error ? error->message : "");
    } else {
      // Stops here on an unexpected success, because the next lines dereference error.
      ASSERT_FALSE(ok) << row.what;
      EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_INVAL)) << row.what;
      EXPECT_STREQ(error->message, row.message) << row.what;
    }
    g_clear_error(&error);
  }
}

// One bad group rejects the whole text. The "missing authentication" row puts a valid profile B
// first and still expects no array, not a list holding just B.
TEST(ServerStoreLoadTest, FailuresAreWholeFile) {
  struct Row {
    const char* what;
    std::string text;
    // Tells who refused the text: G_KEY_FILE_ERROR comes from GLib's key file parser, G_FILE_ERROR
    // from the checks on the profile's values.
    GQuark domain;
    const char* message;  // nullptr: any message of the domain
  };
  const std::string good = group(kIdB, kGoodKeys);
  // Authentication names are case-sensitive, so "Password" fails where "password" is accepted. A
  // port of "22x" gets the same message as port 0, not GLib's own number error.
  const Row rows[] = {
      {"Password in capitals", group(kIdA, "host=h\nusername=u\nport=22\nauthentication=Password\nkey-file=/k\n"),
       G_FILE_ERROR, "Invalid saved authentication method."},
      {"missing authentication", good + group(kIdA, "host=h\nusername=u\nport=22\nkey-file=/k\n"), G_FILE_ERROR,
       "Invalid saved authentication method."},
      {"key profile without key file", group(kIdA, "host=h\nusername=u\nport=22\nauthentication=key\n"), G_FILE_ERROR,
       "Choose a private key file."},
      {"port 0", group(kIdA, "host=h\nusername=u\nport=0\nauthentication=password\n"), G_FILE_ERROR,
       "SSH port must be between 1 and 65535."},
      {"port not a number", group(kIdA, "host=h\nusername=u\nport=22x\nauthentication=password\n"), G_FILE_ERROR,
       "SSH port must be between 1 and 65535."},
      {"bad group name", group("not-a-uuid", kGoodKeys), G_FILE_ERROR, "Invalid server identifier."},
      {"host with slash", group(kIdA, "host=a/b\nusername=u\nport=22\nauthentication=password\n"), G_FILE_ERROR,
       "Enter a hostname or IP address, without a username or URL."},
      {"value not UTF-8", group(kIdA, "name=\xff\xfe\nhost=h\nusername=u\nport=22\nauthentication=password\n"),
       G_KEY_FILE_ERROR, nullptr},
      {"not a key file", "this is not [ini\n", G_KEY_FILE_ERROR, nullptr},
  };
  for (const Row& row : rows) {
    GError* error = nullptr;
    GPtrArray* servers = server_store_load_data(row.text.data(), row.text.size(), &error);
    EXPECT_EQ(servers, nullptr) << row.what;
    ASSERT_NE(error, nullptr) << row.what;
    EXPECT_EQ(error->domain, row.domain) << row.what << ": " << error->message;
    if (row.message) {
      EXPECT_STREQ(error->message, row.message) << row.what;
      EXPECT_EQ(error->code, G_FILE_ERROR_INVAL) << row.what;
    }
    g_clear_error(&error);
    if (servers) g_ptr_array_unref(servers);
  }
}

TEST_F(StoreTest, LoadSkipsThisPcAndUnknownKeysAndMissingFile) {
  GPtrArray* servers = reload();
  ASSERT_NE(servers, nullptr);
  EXPECT_EQ(servers->len, 0u);  // no file yet
  g_ptr_array_unref(servers);

  // The This PC group has none of the required keys, so it would fail the load if it were read as
  // a profile. Three groups therefore give two profiles, in file order, and the unknown key
  // "extra" does no harm.
  seed("# comment\n" + group(SERVER_PROFILE_THIS_PC_ID, "garbage=1\n") +
       group(kIdA, "name=Pw\nhost=10.0.0.5\nusername=bob\nport=2222\nauthentication=password\nextra=x\n") +
       group(kIdB, kGoodKeys));
  servers = reload();
  ASSERT_EQ(servers->len, 2u);
  auto* a = static_cast<ServerProfile*>(g_ptr_array_index(servers, 0));
  EXPECT_STREQ(a->id, kIdA);
  EXPECT_EQ(a->authentication, SERVER_AUTH_PASSWORD);
  EXPECT_EQ(a->port, 2222);
  // Keys missing from the file come back as empty strings, not null; EXPECT_STREQ would tell the
  // two apart.
  EXPECT_STREQ(a->key_file, "");
  EXPECT_STREQ(a->host_key_fingerprint, "");
  auto* b = static_cast<ServerProfile*>(g_ptr_array_index(servers, 1));
  EXPECT_STREQ(b->host_key_fingerprint, "SHA256:old");
  g_ptr_array_unref(servers);
}

TEST_F(StoreTest, FirstSaveCreatesPrivateFilesInFormat) {
  ProfilePtr p = make_profile(kIdA, "host.example", 2200, "alice", "SHA256:abc");
  // Covers two characters that might need escaping: the quotes are stored as they are, the newline
  // as a backslash and an "n", which keeps the value on one line.
  server_profile_set_text(&p->name, "My \"box\"\n");
  GError* error = nullptr;
  ASSERT_TRUE(server_store_save(&store_, p.get(), FALSE, &error)) << error->message;
  EXPECT_EQ(saved_calls_, 1);

  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/config/ivrel-vesk").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so the mode must be exactly 0700.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The lock is a file of its own beside the data. It stays behind after the save and holds no
  // bytes.
  ASSERT_EQ(stat((path_ + ".lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);

  // Compares every byte, which fixes the key names, their order and the escaping. Other programs
  // read this file, so a change here is a change of format.
  EXPECT_EQ(read_file(path_), std::string("[") + kIdA +
                                  "]\nname=My \"box\"\\n\nhost=host.example\nusername=alice\nport=2200\n"
                                  "authentication=key\nkey-file=/home/alice/.ssh/id_ed25519\n"
                                  "host-key-fingerprint=SHA256:abc\n");
  GPtrArray* servers = reload();
  ASSERT_EQ(servers->len, 1u);
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(servers, 0))->name, "My \"box\"\n");
  g_ptr_array_unref(servers);
  ASSERT_EQ(store_.servers->len, 1u);

  ProfilePtr pc(server_profile_new_this_pc());
  EXPECT_FALSE(server_store_save(&store_, pc.get(), FALSE, &error));
  EXPECT_STREQ(error->message, "This PC is built in and cannot be changed.");
  g_clear_error(&error);
}

// Memory starts empty while the file holds A and B, so a B in the result must have been read from
// disk. An edit keeps the stored host key while host and port match, and otherwise takes the given
// one. A host key update needs the same id, host, port and user, and changes nothing but the
// fingerprint.
TEST_F(StoreTest, MergeRules) {
  struct Row {
    const char* what;
    ProfilePtr given;
    bool remove;
    bool update_only;
    const char* error;             // nullptr: success
    const char* expect_fp_of_a;    // fingerprint of A afterwards; nullptr: A absent
    const char* expect_name_of_a;  // name of A afterwards
  };
  // Takes the profile by value and hands it back, so ownership passes through and a row can be
  // built in one expression.
  auto renamed = [](ProfilePtr p, const char* name) {
    server_profile_set_text(&p->name, name);
    return p;
  };
  // Row owns a unique_ptr and cannot be copied, which rules out a braced initializer list; the
  // rows are moved in one by one.
  std::vector<Row> rows;
  rows.push_back({"edit keeps stored key when host and port unchanged", renamed(make_profile(kIdA), "New"), false,
                  false, nullptr, "SHA256:old", "New"});
  // The port goes from 22 to 2222, so "SHA256:old" no longer applies, and the given fingerprint is
  // empty: A ends up with none.
  rows.push_back(
      {"edit of port forgets the key", make_profile(kIdA, "example.org", 2222), false, false, nullptr, "", "Box"});
  rows.push_back({"edit of host takes the given key", make_profile(kIdA, "other.org", 22, "alice", "SHA256:g"), false,
                  false, nullptr, "SHA256:g", "Box"});
  // The user name is not part of what ties a host key to a server, so changing it keeps the key.
  // For a host key update, below, a different user is an error.
  rows.push_back({"edit of user keeps stored key", make_profile(kIdA, "example.org", 22, "carol"), false, false,
                  nullptr, "SHA256:old", "Box"});
  rows.push_back({"remove", make_profile(kIdA), true, false, nullptr, nullptr, nullptr});
  // Removing an id that is not in the file succeeds and leaves A and B alone.
  rows.push_back({"remove absent id", make_profile("99999999-2222-4333-8444-555555555555"), true, false, nullptr,
                  "SHA256:old", "Box"});
  rows.push_back({"host key update stores only the fingerprint",
                  renamed(make_profile(kIdA, "example.org", 22, "alice", "SHA256:new"), "Ignored"), false, true,
                  nullptr, "SHA256:new", "Box"});
  rows.push_back({"host key update with other user", make_profile(kIdA, "example.org", 22, "carol", "SHA256:n"), false,
                  true, "Server settings changed while connecting. Close this session and reconnect.", "SHA256:old",
                  "Box"});
  rows.push_back({"host key update with other port", make_profile(kIdA, "example.org", 23, "alice", "SHA256:n"), false,
                  true, "Server settings changed while connecting. Close this session and reconnect.", "SHA256:old",
                  "Box"});
  // Host, port and user match A, but the lookup goes by id, so the update is refused and does not
  // bring the removed server back.
  rows.push_back({"host key update of removed server",
                  make_profile("99999999-2222-4333-8444-555555555555", "example.org", 22, "alice", "SHA256:n"), false,
                  true, "This server was removed while connecting.", "SHA256:old", "Box"});
  rows.push_back({"invalid profile is not written", make_profile(kIdA, "bad host"), false, false,
                  "Enter a hostname or IP address, without a username or URL.", "SHA256:old", "Box"});

  for (Row& row : rows) {
    // Another program wrote B after this one loaded; the file also holds A.
    std::string before = group(kIdA, kGoodKeys) + group(kIdB, kGoodKeys);
    // Undoes what the row before wrote, so the rows do not depend on their order.
    seed(before);
    g_ptr_array_set_size(store_.servers, 0);
    GError* error = nullptr;
    // Calls the function beneath the public saves directly, since it takes both the remove and the
    // update-only flag.
    gboolean ok = server_store_update_locked(&store_, row.given.get(), row.remove, row.update_only, &error);
    if (row.error) {
      ASSERT_FALSE(ok) << row.what;
      EXPECT_STREQ(error->message, row.error) << row.what;
      EXPECT_EQ(store_.servers->len, 0u) << row.what << ": memory must stay unchanged";
      // A refused update leaves the file byte for byte as it was.
      EXPECT_EQ(read_file(path_), before) << row.what;
      g_clear_error(&error);
      continue;
    }
    ASSERT_TRUE(ok) << row.what << ": " << error->message;
    GPtrArray* servers = reload();
    const ServerProfile* a = find(servers, kIdA);
    EXPECT_NE(find(servers, kIdB), nullptr) << row.what;
    EXPECT_NE(find(store_.servers, kIdB), nullptr) << row.what << ": other programs' profiles become visible";
    // Memory must mirror the file after a success: one profile each after A is removed, two each
    // after an edit.
    EXPECT_EQ(store_.servers->len, servers->len) << row.what;
    if (row.expect_fp_of_a == nullptr) {
      EXPECT_EQ(a, nullptr) << row.what;
    } else {
      ASSERT_NE(a, nullptr) << row.what;
      EXPECT_STREQ(a->host_key_fingerprint, row.expect_fp_of_a) << row.what;
      EXPECT_STREQ(a->name, row.expect_name_of_a) << row.what;
    }
    g_ptr_array_unref(servers);
  }
}

// A sorts before B by id, yet it comes second: new profiles go to the end, and the order of the
// stored ones is kept.
TEST_F(StoreTest, NewProfileIsAppendedAfterOthers) {
  seed(group(kIdB, kGoodKeys));
  ProfilePtr p = make_profile(kIdA);
  GError* error = nullptr;
  ASSERT_TRUE(server_store_save(&store_, p.get(), FALSE, &error));
  ASSERT_EQ(store_.servers->len, 2u);
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(store_.servers, 0))->id, kIdB);
  EXPECT_STREQ(static_cast<ServerProfile*>(g_ptr_array_index(store_.servers, 1))->id, kIdA);
}

TEST_F(StoreTest, RefusesBeforeLockingWhenStartupLoadFailed) {
  store_.read_ok = FALSE;
  ProfilePtr p = make_profile(kIdA);
  GError* error = nullptr;
  EXPECT_FALSE(server_store_save_host_key(&store_, p.get(), &error));
  EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_FAILED));
  EXPECT_STREQ(error->message, "The saved server file could not be read. Repair it before saving changes.");
  g_clear_error(&error);
  // The missing lock file is the evidence that the refusal came before any locking.
  EXPECT_NE(access((path_ + ".lock").c_str(), F_OK), 0);

  // A broken file on disk makes the start-up load fail, and so read_ok.
  seed("[x\n");
  ServerStore other{};
  EXPECT_FALSE(server_store_init(&other, path_.c_str(), &error));
  EXPECT_FALSE(other.read_ok);
  // Even after a failed load, servers is a valid empty array, so code that walks the list needs no
  // null check. The store still has to be cleared.
  EXPECT_EQ(other.servers->len, 0u);
  g_clear_error(&error);
  server_store_clear(&other);
}

TEST_F(StoreTest, SymlinkAtLockPathIsRefused) {
  g_mkdir_with_parents((dir_.path() + "/config/ivrel-vesk").c_str(), 0700);
  std::string victim = dir_.path() + "/victim";
  // The link points at a file that does not exist, so opening the lock through it would create
  // that file. Its absence afterwards shows the link was not followed, and the missing data file
  // shows that nothing is saved without the lock.
  ASSERT_EQ(symlink(victim.c_str(), (path_ + ".lock").c_str()), 0);
  ProfilePtr p = make_profile(kIdA);
  GError* error = nullptr;
  EXPECT_FALSE(server_store_save(&store_, p.get(), FALSE, &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_str_has_prefix(error->message, "Cannot lock saved servers: ")) << error->message;
  g_clear_error(&error);
  EXPECT_NE(access(victim.c_str(), F_OK), 0);
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(StoreTest, SaveHookReplacesTheFile) {
  // Counts 10 for a removal and 1 for an edit, so a total of 10 proves both that the hook ran once
  // and that the remove flag reached it.
  store_.save_hook = [](ServerStore* store, const ServerProfile* profile, gboolean remove, GError** error) -> gboolean {
    *static_cast<int*>(store->save_hook_data) += remove ? 10 : 1;
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "launcher said no");
    return FALSE;
  };
  int calls = 0;
  store_.save_hook_data = &calls;
  ProfilePtr p = make_profile(kIdA);
  GError* error = nullptr;
  EXPECT_FALSE(server_store_save(&store_, p.get(), TRUE, &error));
  EXPECT_STREQ(error->message, "launcher said no");
  g_clear_error(&error);
  EXPECT_EQ(calls, 10);
  // When the hook fails, the store reports its error and does not fall back to writing the file
  // itself.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
  // The host-key update never goes through the hook.
  seed(group(kIdA, kGoodKeys));
  ProfilePtr fp = make_profile(kIdA, "example.org", 22, "alice", "SHA256:hk");
  EXPECT_TRUE(server_store_save_host_key(&store_, fp.get(), &error));
  EXPECT_EQ(calls, 10);
}

// Child mode: the test binary re-executed to save one profile and exit.
__attribute__((constructor)) void store_child_main() {
  // A constructor function runs before main, so a child does its save and leaves without starting
  // the test runner. In a normal run the variables are unset and this returns at once.
  const char* path = getenv("IVREL_STORE_CHILD_PATH");
  const char* id = getenv("IVREL_STORE_CHILD_ID");
  if (path == nullptr || id == nullptr) return;
  ServerStore store{};
  GError* error = nullptr;
  int rc = 1;
  if (server_store_init(&store, path, &error)) {
    // Uses nothing but literals and the environment, because kGoodKeys may not have been
    // constructed this early.
    ProfilePtr p = make_profile(id, "example.org", 22, "alice");
    server_profile_set_text(&p->name, id);
    if (server_store_save(&store, p.get(), FALSE, &error)) rc = 0;
  }
  if (error) fprintf(stderr, "child %s: %s\n", id, error->message);
  // Leaves without returning to main, which would run the tests, and without running exit
  // handlers.
  _exit(rc);
}

// Each child loads the file and then saves one profile. If a save wrote back the list from its own
// start-up load, later children would wipe out earlier ones and fewer than eight would remain.
TEST_F(StoreTest, EightProcessesSavingAtOnceAllSurvive) {
  std::vector<std::string> ids;
  std::vector<Subprocess> children;
  for (int i = 0; i < 8; i++) {
    char* id = g_uuid_string_random();
    ids.push_back(id);
    g_free(id);
  }
  // Starts all the children before waiting for the first, so that their saves can overlap.
  for (const std::string& id : ids)
    children.emplace_back(Subprocess::Options{
        .argv = {self_exe()}, .env_set = {{"IVREL_STORE_CHILD_PATH", path_}, {"IVREL_STORE_CHILD_ID", id}}});
  for (Subprocess& child : children) {
    auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  GPtrArray* servers = reload();
  EXPECT_EQ(servers->len, 8u);
  for (const std::string& id : ids) EXPECT_NE(find(servers, id.c_str()), nullptr) << id;
  g_ptr_array_unref(servers);
}

TEST_F(StoreTest, UpdateWaitsForLockHolderAndKeepsItsWrite) {
  // The flock command holds the lock, then writes B, marks that it has, and
  // lets go. The lock is released while the holder exits, so the update may
  // return before the holder has been reaped: the mark shows the order.
  seed(group(kIdA, kGoodKeys));
  std::string ready = dir_.file("ready");
  std::string wrote = dir_.file("wrote");
  std::string with_b = dir_.file("with-b.ini");
  write_file(with_b, group(kIdA, kGoodKeys) + group(kIdB, kGoodKeys));
  // flock runs the shell command once it has the lock, so the "ready" file means that the lock is
  // held. The one-second sleep gives the update below time to arrive and block.
  Subprocess holder(
      {.argv = {"flock", path_ + ".lock", "sh", "-c",
                "touch '" + ready + "'; sleep 1; cp '" + with_b + "' '" + path_ + "'; touch '" + wrote + "'"}});
  // Polls every 10 ms, at most 3000 times or about 30 seconds, and gives up early if the holder
  // has exited.
  for (int i = 0; i < 3000 && access(ready.c_str(), F_OK) != 0 && holder.running(); i++) usleep(10000);
  ASSERT_EQ(access(ready.c_str(), F_OK), 0) << "the lock holder did not start";

  ProfilePtr fp = make_profile(kIdA, "example.org", 22, "alice", "SHA256:trusted");
  GError* error = nullptr;
  ASSERT_TRUE(server_store_save_host_key(&store_, fp.get(), &error)) << error->message;
  EXPECT_EQ(access(wrote.c_str(), F_OK), 0) << "the update must wait for the lock";
  auto status = holder.wait(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  GPtrArray* servers = reload();
  // B is in the holder's version but not in the seeded one. Finding it together with the new
  // fingerprint shows that the update read the file after getting the lock, not before.
  ASSERT_NE(find(servers, kIdB), nullptr) << "the lock holder's write was lost";
  EXPECT_STREQ(find(servers, kIdA)->host_key_fingerprint, "SHA256:trusted");
  g_ptr_array_unref(servers);
}

// A leading "~/" is replaced by the home directory, and nothing else is: a bare "~", another
// user's "~root/" and a tilde further along the path stay as written.
TEST(ServerProfile, KeyFilePaths) {
  std::string home = g_get_home_dir();
  const std::pair<std::string, std::string> cases[] = {
      {"~/.ssh/id_ed25519", home + "/.ssh/id_ed25519"},
      {"~/", home + "/"},
      {"~", "~"},
      {"~root/.ssh/id", "~root/.ssh/id"},
      {"/keys/~/id", "/keys/~/id"},
      {"", ""},
  };
  for (const auto& [written, used] : cases) {
    char* path = server_profile_key_path(written.c_str());
    EXPECT_EQ(path, used) << written;
    g_free(path);
  }
}

}  // namespace
