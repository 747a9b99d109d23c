// Browser-state snapshots on temporary trees: what restore and save carry and
// refuse, that a failed or killed save never touches the snapshot in force,
// that concurrent programs only ever see whole trees, and, watched with
// strace, that everything reaches the disk before the exchange.
#include "launcher/snapshots.h"

#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_env.h"

namespace fs = std::filesystem;
using ivrel::test::read_file;
using ivrel::test::run_command;
using ivrel::test::self_exe;
using ivrel::test::Subprocess;
using ivrel::test::TempDir;
using ivrel::test::write_file;

namespace {

// Child mode: the test binary re-executed to restore or save, once, or again
// and again until the file IVREL_SNAPSHOT_STOP exists (at most 20 s); it
// exits 0 only when every call succeeded.
__attribute__((constructor)) void snapshot_child_main() {
  // A constructor runs before main, so in a child GoogleTest never starts. Without the variable it
  // returns at once and the binary runs its tests as usual.
  const char* mode = getenv("IVREL_SNAPSHOT_CHILD");
  if (mode == nullptr) return;
  const char* from = getenv("IVREL_SNAPSHOT_FROM");
  const char* to = getenv("IVREL_SNAPSHOT_TO");
  const char* stop = getenv("IVREL_SNAPSHOT_STOP");
  // Bounds the loop in case the parent dies without creating the stop file. The limit is checked
  // between calls, so a call under way is still finished.
  gint64 deadline = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
  for (;;) {
    GError* error = nullptr;
    // Anything but "restore" means save.
    gboolean ok = strcmp(mode, "restore") == 0 ? snapshot_restore(from, to, &error) : snapshot_save(from, to, &error);
    if (!ok) {
      fprintf(stderr, "snapshot child: %s\n", error->message);
      // _exit leaves without running exit handlers or static destructors, which belong to a test
      // program that has not started here.
      _exit(1);
    }
    // Checked after the call and not before, so each child makes at least one. Without a stop path
    // it makes exactly one.
    if (stop == nullptr || access(stop, F_OK) == 0 || g_get_monotonic_time() > deadline) _exit(0);
    // Let the others at the lock: flock is not fair to waiters.
    g_usleep(3000);
  }
}

const char* kUuid = "11111111-2222-4333-8444-555555555555";

// Path relative to the top -> file contents, "<dir>" or "<other>".
using Manifest = std::map<std::string, std::string>;

// Describes a tree as a map that two trees can be compared by. symlink_status looks at a link
// itself, so a link shows up as "<other>" and never as the file it points to. Modes and times are
// not part of it.
Manifest manifest(const std::string& root) {
  Manifest m;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    fs::file_status st = it->symlink_status();
    if (fs::is_directory(st))
      m[rel] = "<dir>";
    else if (fs::is_regular_file(st))
      m[rel] = read_file(it->path().string());
    else
      m[rel] = "<other>";
  }
  return m;
}

// Creates missing parents as it goes, so a manifest may name a deep leaf without listing the
// directories above it. What already lies under root and is not named stays.
void make_tree(const std::string& root, const Manifest& tree) {
  fs::create_directories(root);
  for (const auto& [rel, content] : tree) {
    std::string path = root + "/" + rel;
    if (content == "<dir>")
      fs::create_directories(path);
    else {
      fs::create_directories(fs::path(path).parent_path());
      write_file(path, content);
    }
  }
}

// n files spread over a few directories, each holding tag in its contents.
Manifest tagged_tree(const std::string& tag, int files, int dirs = 4) {
  Manifest m;
  // Directories are listed too, because manifest() reports them and the tests compare whole maps.
  for (int d = 0; d < dirs; d++) m["d" + std::to_string(d)] = "<dir>";
  m["d0/inner"] = "<dir>";
  for (int i = 0; i < files; i++) {
    // Every seventh file goes two levels down, the others go round the top directories. With tag
    // "a" and 4 directories, file 9 is d1/f9 and holds "a:9" followed by 9 % 5 * 300 = 1200
    // letters x.
    std::string dir = i % 7 == 0 ? "d0/inner" : "d" + std::to_string(i % dirs);
    m[dir + "/f" + std::to_string(i)] = tag + ":" + std::to_string(i) + std::string(i % 5 * 300, 'x');
  }
  m["cookies.sqlite"] = tag + std::string(70000, 'c');  // more than one copy buffer
  return m;
}

// A relative path of that many directories: nested(3) is "n0/n1/n2".
std::string nested(int levels) {
  std::string rel;
  for (int i = 0; i < levels; i++) rel += (i ? "/n" : "n") + std::to_string(i);
  return rel;
}

// Names, not paths, of whatever in dir looks like the working copy of a save, for any server.
std::vector<std::string> save_leftovers(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(".save-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Takes an error code instead of throwing, because the directory belongs to a save that is running
// in another process and may be renamed or removed during the count. After an error the result is
// only what was counted so far.
size_t entries_in(const std::string& dir, std::error_code& ec) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) n++;
  return n;
}

// Lays out a directory of snapshots and one window's data directory in a temporary tree. A test
// fills data_ or a fresh directory, calls the snapshot functions here or in a child process, and
// compares the trees by manifest.
class SnapshotTest : public ::testing::Test {
 protected:
  // The members below build their paths from this one and from each other, so their order of
  // declaration matters.
  TempDir dir_;
  std::string servers_ = dir_.file("servers");
  std::string snapshot_ = servers_ + "/" + kUuid;
  std::string data_ = dir_.file("window/data");

  // Makes the parent of the snapshot but not the snapshot itself, so each test starts as a server
  // that was never saved.
  void SetUp() override {
    fs::create_directories(servers_);
    fs::create_directories(data_);
  }

  // A new empty directory on each call. Restores need one because they refuse entries that already
  // exist.
  std::string fresh_dir() {
    std::string path = dir_.file("restore-" + std::to_string(counter_++));
    fs::create_directories(path);
    return path;
  }

  // Saves tree as the snapshot in force through a throw-away data directory.
  void seed_snapshot(const Manifest& tree) {
    std::string from = fresh_dir();
    make_tree(from, tree);
    GError* error = nullptr;
    ASSERT_TRUE(snapshot_save(from.c_str(), snapshot_.c_str(), &error)) << error->message;
    // Checked at once, so that a later comparison with tree can only fail because of what the test
    // did in between.
    ASSERT_EQ(manifest(snapshot_), tree);
  }

  static std::map<std::string, std::string> child_env(const char* mode, const std::string& from, const std::string& to,
                                                      const std::string& stop = "") {
    std::map<std::string, std::string> env = {
        {"IVREL_SNAPSHOT_CHILD", mode}, {"IVREL_SNAPSHOT_FROM", from}, {"IVREL_SNAPSHOT_TO", to}};
    // Left out when there is no stop path, since the child takes the mere presence of the variable
    // as the order to loop.
    if (!stop.empty()) env["IVREL_SNAPSHOT_STOP"] = stop;
    return env;
  }
  Subprocess child(const char* mode, const std::string& from, const std::string& to, const std::string& stop = "") {
    // Starts this same binary, where the constructor at the top takes over before any test can
    // run.
    return Subprocess({.argv = {self_exe()}, .env_set = child_env(mode, from, to, stop)});
  }

  int counter_ = 0;
};

// A server opened for the first time has no snapshot. That counts as success, leaves the data
// directory as it was and does not create an empty snapshot.
TEST_F(SnapshotTest, RestoreWithoutSnapshotChangesNothing) {
  make_tree(data_, {{"keep", "k"}, {"sub", "<dir>"}});
  GError* error = nullptr;
  ASSERT_TRUE(snapshot_restore(snapshot_.c_str(), data_.c_str(), &error)) << error->message;
  EXPECT_EQ(manifest(data_), (Manifest{{"keep", "k"}, {"sub", "<dir>"}}));
  EXPECT_FALSE(fs::exists(snapshot_));
}

TEST_F(SnapshotTest, SaveAndRestoreCarryTheWholeTreeWithPrivateModes) {
  Manifest tree = tagged_tree("a", 40);
  tree["empty-dir"] = "<dir>";
  tree["empty-file"] = "";
  make_tree(data_, tree);
  // Wider modes than the copy may have: the restored directory must come out as 0700 and the file
  // as 0600, not with the modes of the source.
  chmod((data_ + "/d1").c_str(), 0755);
  chmod((data_ + "/empty-file").c_str(), 0644);

  GError* error = nullptr;
  ASSERT_TRUE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error)) << error->message;
  EXPECT_EQ(manifest(snapshot_), tree);
  // Replacing an existing snapshot goes through the exchange.
  tree["later"] = "l";
  // tree has the new file as well, so the second save must replace the old snapshot completely and
  // not just leave it standing.
  write_file(data_ + "/later", "l");
  ASSERT_TRUE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error)) << error->message;
  EXPECT_EQ(manifest(snapshot_), tree);
  EXPECT_TRUE(save_leftovers(servers_).empty());
  // The lock file lies beside the snapshot, not in it, and stays after a save for the next program
  // to lock.
  EXPECT_TRUE(fs::is_regular_file(snapshot_ + ".snapshot-lock"));

  std::string restored = fresh_dir();
  ASSERT_TRUE(snapshot_restore(snapshot_.c_str(), restored.c_str(), &error)) << error->message;
  EXPECT_EQ(manifest(restored), tree);
  struct stat st;
  ASSERT_EQ(stat((restored + "/d1").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits too, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(stat((restored + "/empty-file").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// One row has a file in the way and the other a directory. Even a directory is not merged into,
// although the snapshot holds one of the same name.
TEST_F(SnapshotTest, RestoreRefusesExistingDestinations) {
  seed_snapshot({{"cookies.sqlite", "new"}, {"storage", "<dir>"}, {"storage/x", "x"}});
  const Manifest rows[] = {{{"cookies.sqlite", "old"}}, {{"storage", "<dir>"}}};
  for (const Manifest& existing : rows) {
    std::string into = fresh_dir();
    make_tree(into, existing);
    GError* error = nullptr;
    EXPECT_FALSE(snapshot_restore(snapshot_.c_str(), into.c_str(), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_EXISTS)) << error->message;
    EXPECT_EQ(std::string(error->message), std::string("Could not copy browser state: ") + g_strerror(EEXIST));
    g_error_free(error);
    // The refusal must not have written to the file first. The directory row has no such contents
    // to compare.
    if (existing.count("cookies.sqlite")) {
      EXPECT_EQ(read_file(into + "/cookies.sqlite"), "old");
    }
  }
}

// A file below 64 directories is carried both ways, and one directory more makes the save fail as
// a whole with ELOOP.
TEST_F(SnapshotTest, DepthLimitIsSixtyFourLevels) {
  Manifest deep{{nested(64) + "/leaf", "deep"}};
  make_tree(data_, deep);
  GError* error = nullptr;
  ASSERT_TRUE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error)) << error->message;
  EXPECT_EQ(read_file(snapshot_ + "/" + nested(64) + "/leaf"), "deep");
  std::string restored = fresh_dir();
  ASSERT_TRUE(snapshot_restore(snapshot_.c_str(), restored.c_str(), &error)) << error->message;
  // Compared with the snapshot and not with deep, which names only the leaf, while manifest() also
  // lists the 64 directories above it.
  EXPECT_EQ(manifest(restored), manifest(snapshot_));

  Manifest before = manifest(snapshot_);
  // n0 to n63 are already there, so this adds just one directory at level 65.
  fs::create_directories(data_ + "/" + nested(65));
  EXPECT_FALSE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, g_io_error_from_errno(ELOOP));
  EXPECT_EQ(std::string(error->message), std::string("Could not copy browser state: ") + g_strerror(ELOOP));
  g_clear_error(&error);
  // The limit is met only deep in the copy, after much of the tree was written, and still neither
  // the snapshot changes nor a partial copy stays.
  EXPECT_EQ(manifest(snapshot_), before);
  EXPECT_TRUE(save_leftovers(servers_).empty());
}

// A save does not skip what it cannot carry. One special entry fails it with EINVAL, since a
// snapshot that silently lacked something would replace a complete one.
TEST_F(SnapshotTest, SpecialFilesFailTheSaveAndKeepTheSnapshot) {
  Manifest old_tree = tagged_tree("old", 20);
  seed_snapshot(old_tree);
  struct Row {
    const char* what;
    // Gives false where the system does not permit such a file, as with a device node made without
    // privileges. The row is then reported and left out.
    std::function<bool(const std::string& path)> make;  // false: cannot be made here
  };
  const Row rows[] = {
      {"symlink to a file", [](const std::string& p) { return symlink("/etc/hostname", p.c_str()) == 0; }},
      {"symlink to a directory", [](const std::string& p) { return symlink("/usr", p.c_str()) == 0; }},
      {"dangling symlink", [](const std::string& p) { return symlink("/nonexistent", p.c_str()) == 0; }},
      {"fifo", [](const std::string& p) { return mkfifo(p.c_str(), 0600) == 0; }},
      {"socket",
       [](const std::string& p) {
         int s = socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
         bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
         // Closing the socket does not remove its name, so the entry stays in the tree for the
         // save to meet.
         close(s);
         return ok;
       }},
      {"character device", [](const std::string& p) { return mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0; }},
  };
  for (const Row& row : rows) {
    // Once at the top and once two directories down, so the check must also hold in the recursion.
    for (const char* where : {"odd", "d0/inner/odd"}) {
      // A new directory for each case keeps the odd entry of one row from failing the next one.
      std::string data = fresh_dir();
      make_tree(data, tagged_tree("new", 20));
      std::string path = data + "/" + where;
      if (!row.make(path)) {
        std::cout << "cannot make a " << row.what << " here: " << g_strerror(errno) << "\n";
        continue;
      }
      GError* error = nullptr;
      EXPECT_FALSE(snapshot_save(data.c_str(), snapshot_.c_str(), &error)) << row.what;
      ASSERT_NE(error, nullptr) << row.what;
      EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_INVALID_ARGUMENT))
          << row.what << ": " << error->message;
      EXPECT_EQ(std::string(error->message), std::string("Could not copy browser state: ") + g_strerror(EINVAL));
      g_error_free(error);
      EXPECT_EQ(manifest(snapshot_), old_tree) << row.what << " at " << where;
      EXPECT_TRUE(save_leftovers(servers_).empty()) << row.what;
    }
  }
}

// Unlike a missing snapshot on restore, a missing source is an error here. Treating it as an empty
// tree would replace the saved state with nothing.
TEST_F(SnapshotTest, MissingDataDirectoryFailsAndKeepsTheSnapshot) {
  Manifest old_tree = tagged_tree("old", 10);
  seed_snapshot(old_tree);
  std::string missing = dir_.file("window/gone");
  GError* error = nullptr;
  EXPECT_FALSE(snapshot_save(missing.c_str(), snapshot_.c_str(), &error));
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND)) << error->message;
  g_error_free(error);
  EXPECT_EQ(manifest(snapshot_), old_tree);
  EXPECT_TRUE(save_leftovers(servers_).empty());
}

TEST_F(SnapshotTest, LockFileThatIsNotARegularFileFailsEverything) {
  seed_snapshot({{"a", "a"}});
  std::string lock = snapshot_ + ".snapshot-lock";
  struct Row {
    const char* what;
    // Returns nothing, which lets the fifo row use an ASSERT inside its lambda.
    std::function<void()> make;
  };
  const Row rows[] = {
      {"directory", [&] { fs::create_directory(lock); }},
      {"symlink to a file", [&] { fs::create_symlink(dir_.file("elsewhere"), lock); }},
      {"fifo", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }},
  };
  // The target exists before the loop starts, so the symlink row points to a real regular file. A
  // lock that followed the link would succeed, and the test would notice.
  write_file(dir_.file("elsewhere"), "");
  make_tree(data_, {{"b", "b"}});
  for (const Row& row : rows) {
    // Takes away the regular lock file from the seeding on the first pass and the object of the
    // previous row later. For a link it removes the link and not its target.
    fs::remove_all(lock);
    row.make();
    std::string into = fresh_dir();
    GError* error = nullptr;
    EXPECT_FALSE(snapshot_restore(snapshot_.c_str(), into.c_str(), &error)) << row.what;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error->message, "Could not lock browser snapshot: ")) << error->message;
    g_clear_error(&error);
    // Nothing may be copied without the lock, so the destination must still be empty.
    EXPECT_TRUE(fs::is_empty(into)) << row.what;
    EXPECT_FALSE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error)) << row.what;
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_str_has_prefix(error->message, "Could not lock browser snapshot: ")) << error->message;
    g_clear_error(&error);
    EXPECT_EQ(manifest(snapshot_), (Manifest{{"a", "a"}})) << row.what;
  }
  EXPECT_EQ(read_file(dir_.file("elsewhere")), "");
}

// A stale sibling is recognised by its name: the snapshot's own path, ".save-" and exactly six
// letters or digits. The names in kept miss this by one character too few or too many, or by a
// punctuation mark.
TEST_F(SnapshotTest, SaveRemovesExactlyTheStaleSaveSiblings) {
  seed_snapshot({{"a", "a"}});
  const std::string base = snapshot_ + ".save-";
  const std::vector<std::string> stale = {"Ab12Cd", "zzzzzz", "QWERTY"};
  const std::vector<std::string> kept = {"abc12", "abc1234", "ab_123", "ab-123", "ab.123"};
  make_tree(base + stale[0], tagged_tree("stale", 10));
  // Deeper than the 64 levels a copy may have, so the clearing must not share that limit.
  fs::create_directories(base + stale[1] + "/" + nested(70));
  // The name decides and not the kind of entry, so a plain file goes too.
  write_file(base + stale[2], "a file");
  for (const std::string& k : kept) fs::create_directories(base + k);
  // The suffix fits but the id is another server's, whose save may be running under a different
  // lock.
  const std::string other = servers_ + "/aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee.save-ABCDEF";
  fs::create_directories(other);

  make_tree(data_, {{"b", "b"}});
  GError* error = nullptr;
  ASSERT_TRUE(snapshot_save(data_.c_str(), snapshot_.c_str(), &error)) << error->message;
  for (const std::string& s : stale) EXPECT_FALSE(fs::exists(base + s)) << s;
  for (const std::string& k : kept) EXPECT_TRUE(fs::exists(base + k)) << k;
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(manifest(snapshot_), (Manifest{{"b", "b"}}));
}

TEST_F(SnapshotTest, RemoveDirTakesTreesButNotLinkTargets) {
  std::string outside = dir_.file("outside");
  make_tree(outside, {{"precious", "p"}});
  std::string victim = dir_.file("window");
  make_tree(victim, tagged_tree("w", 10));
  // Removal has to cope with 300 levels, far more than a save accepts, because a browser may leave
  // trees that were never fit to be saved.
  fs::create_directories(victim + "/" + nested(300));
  fs::create_directory_symlink(outside, victim + "/data/link");
  // Without write permission on d1 its files cannot be unlinked by a normal user, so the removal
  // has to change the mode first. For root the mode makes no difference.
  chmod((victim + "/d1").c_str(), 0500);
  snapshot_remove_dir(victim.c_str());
  EXPECT_FALSE(fs::exists(victim));
  // The link inside the tree was removed as a link. Had it been followed, the file outside would
  // be gone.
  EXPECT_EQ(manifest(outside), (Manifest{{"precious", "p"}}));
  snapshot_remove_dir(victim.c_str());  // missing: nothing happens
}

// SIGKILL in the middle of a large save: the snapshot in force stays whole,
// and the next save clears what the killed one left.
TEST_F(SnapshotTest, ForgetRemovesSnapshotLockLeftoversAndCache) {
  // Seeding leaves the snapshot and its lock file. The partial copy and the cache are added by
  // hand, so the forget meets all four things it has to remove, next to another server's
  // directory.
  seed_snapshot({{"cookies.sqlite", "c"}});
  std::string other = servers_ + "/8d1e2f3a-4b5c-4d6e-8f70-112233445566";
  fs::create_directories(other);
  fs::create_directories(snapshot_ + ".save-Ab12Cd");
  std::string cache = dir_.file("cache/" + std::string(kUuid));
  make_tree(cache, {{"http", "h"}});
  GError* error = nullptr;
  ASSERT_TRUE(snapshot_forget(snapshot_.c_str(), cache.c_str(), &error)) << error->message;
  // Looks at the paths without following links, so a dangling link would count as left over.
  for (const std::string& gone : {snapshot_, snapshot_ + ".snapshot-lock", snapshot_ + ".save-Ab12Cd", cache})
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << gone;
  EXPECT_TRUE(fs::is_directory(other));
  // Nothing there to forget is no failure.
  EXPECT_TRUE(snapshot_forget(snapshot_.c_str(), nullptr, &error));
  // The second call has to take the lock again, and it must not leave the file it locks behind.
  EXPECT_FALSE(fs::exists(snapshot_ + ".snapshot-lock"));
}

// A program that was waiting on a lock file which was then forgotten must
// not go ahead beside the holder of the new lock file at the same path.
TEST_F(SnapshotTest, WaiterOnAForgottenLockFileTakesTheCurrentOne) {
  std::string lock_path = snapshot_ + ".snapshot-lock";
  // The test plays the other program and holds the lock on the path that the save uses.
  // Close-on-exec matters: flock belongs to the open file, and a copy inherited by the child would
  // keep the lock held after close(old_lock).
  int old_lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(old_lock, LOCK_EX), 0);
  make_tree(data_, {{"a", "1"}});
  Subprocess saver = child("save", data_, snapshot_);
  usleep(300 * 1000);  // the saver now waits on the old file
  ASSERT_EQ(unlink(lock_path.c_str()), 0);
  // O_EXCL makes sure that this is a new file and not the unlinked one, so the two locks are
  // independent of each other.
  int new_lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(new_lock, LOCK_EX), 0);
  // Closing releases the old lock and wakes the saver. The new lock is already held, so there is
  // no moment in which the saver could rightly go ahead.
  close(old_lock);
  // wait() gives no status while the child runs. The saver now holds a lock on a file without a
  // name, must notice that and queue for the current one.
  EXPECT_FALSE(saver.wait(std::chrono::milliseconds(700))) << "saved under a lock file that was gone";
  EXPECT_FALSE(fs::exists(snapshot_));
  // Releases the current lock, after which the save must go through without being started again.
  close(new_lock);
  auto status = saver.wait(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(manifest(snapshot_), (Manifest{{"a", "1"}}));
}

TEST_F(SnapshotTest, KilledSaveLeavesThePreviousSnapshotWhole) {
  Manifest old_tree = tagged_tree("old", 30);
  seed_snapshot(old_tree);
  // Large enough, with 4000 files in 40 directories, that the copy takes long enough to be caught
  // half done.
  make_tree(data_, tagged_tree("new", 4000, 40));

  bool killed_mid_save = false;
  // The kill races with the save, so a save that finishes first does not fail the test but is
  // tried again, up to five times.
  for (int attempt = 0; attempt < 5 && !killed_mid_save; attempt++) {
    Subprocess saver = child("save", data_, snapshot_);
    // Wait until the copy is well under way, then kill it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline && saver.running()) {
      std::vector<std::string> left = save_leftovers(servers_);
      std::error_code ec;
      // The new tree has 41 entries at its top, 40 directories and the cookie file. Three of them
      // in the working copy mean that copying has begun and most is still to come.
      if (!left.empty() && entries_in(servers_ + "/" + left[0], ec) >= 3) break;
      usleep(500);
    }
    saver.signal(SIGKILL);
    auto status = saver.wait(std::chrono::seconds(10));
    ASSERT_TRUE(status.has_value());
    // False means that the child exited by itself before the signal came.
    killed_mid_save = WIFSIGNALED(*status);
    if (!killed_mid_save) seed_snapshot(old_tree);  // it finished first: put the old tree back and retry
  }
  ASSERT_TRUE(killed_mid_save) << "the save always finished before it could be killed";
  EXPECT_EQ(manifest(snapshot_), old_tree);
  // Confirms that the kill really struck between the start of the copy and its clearing up, which
  // the last part of the test depends on.
  ASSERT_FALSE(save_leftovers(servers_).empty()) << "a killed save leaves its partial copy";

  std::string restored = fresh_dir();
  GError* error = nullptr;
  ASSERT_TRUE(snapshot_restore(snapshot_.c_str(), restored.c_str(), &error)) << error->message;
  EXPECT_EQ(manifest(restored), old_tree);

  // A small tree is enough now: the save must clear the large partial copy of the killed one
  // before it leaves its own result.
  Manifest next = tagged_tree("next", 5);
  std::string from = fresh_dir();
  make_tree(from, next);
  ASSERT_TRUE(snapshot_save(from.c_str(), snapshot_.c_str(), &error)) << error->message;
  EXPECT_TRUE(save_leftovers(servers_).empty());
  EXPECT_EQ(manifest(snapshot_), next);
}

// Two programs saving the same server over and over while a third restores:
// every restore sees one whole tree, never a mix or a part.
TEST_F(SnapshotTest, ConcurrentSaversAndRestorerSeeWholeTrees) {
  // The trees differ in tag, number of files and number of directories, so a mixture of the two or
  // a part of one equals neither manifest.
  Manifest a = tagged_tree("a", 15);
  Manifest b = tagged_tree("b", 25, 6);
  std::string dir_a = fresh_dir(), dir_b = fresh_dir();
  make_tree(dir_a, a);
  make_tree(dir_b, b);
  seed_snapshot(a);

  // A few seconds, longer on a loaded machine until each saver has won at least once.
  std::string stop = dir_.file("stop");
  Subprocess saver_a = child("save", dir_a, snapshot_, stop);
  Subprocess saver_b = child("save", dir_b, snapshot_, stop);
  int seen_a = 0, seen_b = 0;
  auto start = std::chrono::steady_clock::now();
  // Runs for at least 3 seconds, and for up to 15 while one of the two trees has not been seen
  // yet.
  while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3) ||
         ((seen_a == 0 || seen_b == 0) && std::chrono::steady_clock::now() - start < std::chrono::seconds(15))) {
    std::string into = fresh_dir();
    GError* error = nullptr;
    ASSERT_TRUE(snapshot_restore(snapshot_.c_str(), into.c_str(), &error)) << error->message;
    Manifest got = manifest(into);
    if (got == a)
      seen_a++;
    else if (got == b)
      seen_b++;
    else
      FAIL() << "restore saw a tree of " << got.size() << " entries that is neither whole tree";
    fs::remove_all(into);
  }
  // Both children look for this file after each save, so they end between two saves and not inside
  // one.
  write_file(stop, "");
  for (Subprocess* saver : {&saver_a, &saver_b}) {
    auto status = saver->wait(std::chrono::seconds(60));
    ASSERT_TRUE(status.has_value());
    // A looping child exits with 0 only if each of its saves succeeded, so this covers the whole
    // series and not just the last one.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  std::cout << "restores: " << seen_a << " of a, " << seen_b << " of b\n";
  EXPECT_GT(seen_a, 0);
  EXPECT_GT(seen_b, 0);
  EXPECT_TRUE(save_leftovers(servers_).empty());
  Manifest last = manifest(snapshot_);
  EXPECT_TRUE(last == a || last == b);
}

// The flush order as the kernel sees it: every file and directory of the
// save directory, the save directory last, then the exchange, then the parent.
TEST_F(SnapshotTest, FlushOrderUnderStrace) {
  char* strace = g_find_program_in_path("strace");
  if (strace == nullptr) GTEST_SKIP() << "strace missing";
  g_free(strace);
  make_tree(data_, {{"f1", "1"}, {"d1/f2", "2"}, {"d1/d2/f3", "3"}, {"d1/d2/empty", "<dir>"}});
  // The entries whose flush is looked up in the log, including an empty directory. The save
  // directory itself is checked apart from them.
  const std::vector<std::string> children = {"f1", "d1", "d1/f2", "d1/d2", "d1/d2/f3", "d1/d2/empty"};

  // The first pass finds no snapshot, so its rename must not replace anything. The second finds
  // the one from the first pass and must swap the two.
  for (bool first_save : {true, false}) {
    std::string log = dir_.file(first_save ? "strace-first.log" : "strace-next.log");
    std::string out;
    // -y prints the path behind each descriptor, which is how a flush can be matched to a file,
    // and -f follows threads and child processes.
    int rc = run_command({"strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=fsync,fdatasync,renameat2", self_exe()},
                         &out, child_env("save", data_, snapshot_));
    // Some containers forbid tracing. That says nothing about the flush order, so the test is
    // skipped.
    if (rc != 0 && out.find("ptrace") != std::string::npos) GTEST_SKIP() << out;
    ASSERT_EQ(rc, 0) << out;

    // strace shows paths with links resolved, so the expected ones must be resolved as well.
    const std::string servers = fs::canonical(servers_).string();
    std::vector<std::string> synced;  // fd paths, in order
    int exchange_at = -1;
    std::string save_dir;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
      // Cuts off the process id: "1234  fsync(5</t/f1>) = 0" becomes "fsync(5</t/f1>) = 0", from
      // which "/t/f1" is stored.
      size_t call = line.find_first_not_of("0123456789 ");
      line = line.substr(call);
      if (line.rfind("fsync(", 0) == 0 || line.rfind("fdatasync(", 0) == 0) {
        size_t open = line.find('<'), close = line.find(">)");
        ASSERT_NE(close, std::string::npos) << line;
        ASSERT_NE(line.find("= 0"), std::string::npos) << line;
        synced.push_back(line.substr(open + 1, close - open - 1));
      } else if (line.rfind("renameat2(", 0) == 0 && line.find("= 0") != std::string::npos) {
        ASSERT_EQ(exchange_at, -1) << "one successful rename only: " << line;
        EXPECT_NE(line.find(first_save ? "RENAME_NOREPLACE" : "RENAME_EXCHANGE"), std::string::npos) << line;
        // The first quoted argument is the source name of the rename, relative to the directory of
        // the servers, so it gives the random name of the save directory.
        size_t name = line.find('"') + 1;
        save_dir = servers + "/" + line.substr(name, line.find('"', name) - name);
        // The number of flushes seen so far: with 7 before the rename, synced[6] is the last one
        // before it and synced[7] the first one after.
        exchange_at = static_cast<int>(synced.size());
      }
    }
    ASSERT_GE(exchange_at, 1) << read_file(log);
    EXPECT_EQ(synced[exchange_at - 1], save_dir) << "the save directory is flushed last before the exchange";
    // Looks only at flushes before the rename and gives the first position of a path, or -1 if
    // there is none.
    auto index = [&](const std::string& path) {
      for (int i = 0; i < exchange_at; i++)
        if (synced[i] == path) return i;
      return -1;
    };
    for (const std::string& rel : children) {
      int at = index(save_dir + "/" + rel);
      EXPECT_GE(at, 0) << rel << " not flushed before the exchange";
      int parent = index(fs::path(save_dir + "/" + rel).parent_path().string());
      // A directory's flush makes the names in it durable, so it must come after the flush of what
      // they stand for. For f1 that directory is the save directory itself.
      EXPECT_GT(parent, at) << rel << " must be flushed before the directory holding it";
    }
    ASSERT_GT(synced.size(), static_cast<size_t>(exchange_at)) << "nothing flushed after the exchange";
    // The rename changes the parent directory, and only flushing that makes the change itself last
    // through a power cut.
    EXPECT_EQ(synced[exchange_at], servers) << "the parent is flushed after the exchange";
    EXPECT_EQ(manifest(snapshot_), manifest(data_));
  }
}

}  // namespace
