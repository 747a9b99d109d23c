// Snapshot copies, the snapshot lock and the atomic replacement of a
// snapshot; see snapshots.h. Internals report failures as errno values and
// turn them into GError only at the public boundary.
#include "launcher/snapshots.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/file_tree.h"

namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kCopyBufferSize = 64 * 1024;
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr const char kSaveInfix[] = ".save-";
constexpr size_t kSaveTemplateChars = 6;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Whether the copy must reach the disk before the caller publishes it.
enum class Flush { kNo, kYes };

void set_errno_error(GError** error, const char* prefix, int err) {
  g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "%s: %s", prefix, g_strerror(err));
}

DIR* open_dir_stream(int dir_fd) {
  int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    int err = errno;
    close(copy);
    errno = err;
    return nullptr;
  }
  rewinddir(dir);
  return dir;
}

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

int write_all(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

int copy_file(int src_dir, int dst_dir, const char* name, std::vector<char>& buffer, Flush flush) {
  // O_NONBLOCK: should the entry have turned into a FIFO since it was
  // looked at, opening it must not hang.
  Fd in(openat(src_dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!in) return errno;
  struct stat st;
  if (fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  Fd out(openat(dst_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) return errno;
  for (;;) {
    ssize_t n = read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    if (int err = write_all(out.get(), buffer.data(), static_cast<size_t>(n))) return err;
  }
  if (flush == Flush::kYes && fsync(out.get()) != 0) return errno;
  return 0;
}

int copy_tree(int src, int dst, int depth, std::vector<char>& buffer, Flush flush);

int copy_subdir(int src, int dst, const char* name, int depth, std::vector<char>& buffer, Flush flush) {
  if (mkdirat(dst, name, 0700) != 0) return errno;
  Fd from(openat(src, name, kOpenDir));
  if (!from) return errno;
  Fd to(openat(dst, name, kOpenDir));
  if (!to) return errno;
  return copy_tree(from.get(), to.get(), depth + 1, buffer, flush);
}

// Copies the entries of src into dst. With Flush::kYes, dst itself is synced
// last, after everything in it, so a synced directory never names anything
// that is not on the disk.
int copy_tree(int src, int dst, int depth, std::vector<char>& buffer, Flush flush) {
  if (depth > kMaxDepth) return ELOOP;
  DIR* dir = open_dir_stream(src);
  if (dir == nullptr) return errno;
  int err = 0;
  for (;;) {
    errno = 0;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      err = errno;
      break;
    }
    if (is_dot_entry(entry->d_name)) continue;
    struct stat st;
    if (fstatat(src, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
      err = errno;
    else if (S_ISREG(st.st_mode))
      err = copy_file(src, dst, entry->d_name, buffer, flush);
    else if (S_ISDIR(st.st_mode))
      err = copy_subdir(src, dst, entry->d_name, depth, buffer, flush);
    else
      err = EINVAL;
    if (err != 0) break;
  }
  closedir(dir);
  if (err == 0 && flush == Flush::kYes && fsync(dst) != 0) err = errno;
  return err;
}

gboolean copy_dir(const char* source, const char* destination, bool missing_source_ok, Flush flush, GError** error) {
  Fd src(open(source, kOpenDir));
  int err = 0;
  if (!src) {
    err = errno;
    if (err == ENOENT && missing_source_ok) return TRUE;
  } else {
    Fd dst(open(destination, kOpenDir));
    if (!dst) {
      err = errno;
    } else {
      std::vector<char> buffer(kCopyBufferSize);
      err = copy_tree(src.get(), dst.get(), 0, buffer, flush);
    }
  }
  if (err == 0) return TRUE;
  set_errno_error(error, "Could not copy browser state", err);
  return FALSE;
}

bool is_template_char(char c) { return g_ascii_isalnum(c); }

// Save directories of earlier saves that did not finish (a crash, a kill).
// Only called under the lock, when no save of this snapshot can be running.
void remove_stale_saves(int parent, const char* snapshot_name) {
  std::string prefix = std::string(snapshot_name) + kSaveInfix;
  DIR* dir = open_dir_stream(parent);
  if (dir == nullptr) return;
  std::vector<std::string> stale;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
    const char* tail = name + prefix.size();
    if (strlen(tail) != kSaveTemplateChars) continue;
    bool matches = true;
    for (size_t i = 0; i < kSaveTemplateChars; i++) matches = matches && is_template_char(tail[i]);
    if (matches) stale.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) file_tree_remove_at(parent, name.c_str());
}

std::string lock_path(const char* snapshot_path) { return std::string(snapshot_path) + ".snapshot-lock"; }

// Whether the locked file is still the one at path: forgetting a server
// unlinks its lock file while holding it, and a program that was waiting on
// the unlinked file must not count as holding the lock.
bool lock_file_current(int fd, const std::string& path) {
  struct stat held, now;
  if (fstat(fd, &held) != 0 || lstat(path.c_str(), &now) != 0) return false;
  return held.st_dev == now.st_dev && held.st_ino == now.st_ino;
}

// Opens and locks the snapshot's lock file; -1 with *error set on failure.
int snapshot_lock(const char* snapshot_path, GError** error) {
  std::string path = lock_path(snapshot_path);
  for (;;) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    int err = fd < 0 ? errno : 0;
    struct stat st;
    if (err == 0 && fstat(fd, &st) != 0) err = errno;
    if (err == 0 && !S_ISREG(st.st_mode)) err = EINVAL;
    while (err == 0 && flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) err = errno;
    if (err == 0 && lock_file_current(fd, path)) return fd;
    if (fd >= 0) close(fd);
    if (err == 0) continue;
    set_errno_error(error, "Could not lock browser snapshot", err);
    return -1;
  }
}

// Opens the directory holding the snapshot and removes what unfinished saves
// left there; only under the lock. *name is the snapshot's name in it.
int open_snapshot_parent(const char* snapshot_path, std::string* name) {
  g_autofree char* parent_path = g_path_get_dirname(snapshot_path);
  g_autofree char* base = g_path_get_basename(snapshot_path);
  *name = base;
  int fd = open(parent_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) remove_stale_saves(fd, base);
  return fd;
}

// Puts the save directory in the snapshot's place. Both live in parent.
int publish_save(int parent, const char* save_name, const char* snapshot_name) {
  if (renameat2(parent, save_name, parent, snapshot_name, RENAME_EXCHANGE) == 0) return 0;
  if (errno != ENOENT) return errno;
  if (renameat2(parent, save_name, parent, snapshot_name, RENAME_NOREPLACE) != 0) return errno;
  return 0;
}

}  // namespace

char* snapshot_servers_dir(void) { return g_build_filename(g_get_user_data_dir(), "ivrel-vesk", "servers", NULL); }

gboolean snapshot_restore(const char* snapshot_path, const char* data_dir, GError** error) {
  Fd lock(snapshot_lock(snapshot_path, error));
  if (!lock) return FALSE;
  return copy_dir(snapshot_path, data_dir, true, Flush::kNo, error);
}

namespace {

gboolean save_locked(const char* data_dir, const char* snapshot_path, GError** error) {
  std::string snapshot_name;
  Fd parent(open_snapshot_parent(snapshot_path, &snapshot_name));
  if (!parent) {
    set_errno_error(error, "Could not save browser state", errno);
    return FALSE;
  }

  std::string save_path = std::string(snapshot_path) + kSaveInfix + "XXXXXX";
  if (g_mkdtemp_full(save_path.data(), 0700) == nullptr) {
    set_errno_error(error, "Could not save browser state", errno);
    return FALSE;
  }
  g_autofree char* save_name = g_path_get_basename(save_path.c_str());

  // A missing data directory is a failure here: saving it as an empty tree
  // would wipe the server's stored state.
  gboolean ok = copy_dir(data_dir, save_path.c_str(), false, Flush::kYes, error);
  if (ok) {
    int err = publish_save(parent.get(), save_name, snapshot_name.c_str());
    // The exchange is durable only once the directory holding both names is.
    if (err == 0 && fsync(parent.get()) != 0) err = errno;
    if (err != 0) {
      set_errno_error(error, "Could not save browser state", err);
      ok = FALSE;
    }
  }
  // After an exchange this is the previous snapshot, after a failure the
  // partial copy.
  file_tree_remove_at(parent.get(), save_name);
  return ok;
}

void forget_locked(const char* snapshot_path, const char* cache_path) {
  std::string snapshot_name;
  Fd parent(open_snapshot_parent(snapshot_path, &snapshot_name));
  if (parent) file_tree_remove_at(parent.get(), snapshot_name.c_str());
  if (cache_path != nullptr) snapshot_remove_dir(cache_path);
  unlink(lock_path(snapshot_path).c_str());
}

}  // namespace

gboolean snapshot_save(const char* data_dir, const char* snapshot_path, GError** error) {
  Fd lock(snapshot_lock(snapshot_path, error));
  if (!lock) return FALSE;
  return save_locked(data_dir, snapshot_path, error);
}

gboolean snapshot_save_or_forget(const char* data_dir, const char* snapshot_path, const char* cache_path,
                                 SnapshotStillSaved still_saved, gpointer data, GError** error) {
  Fd lock(snapshot_lock(snapshot_path, error));
  if (!lock) return FALSE;
  if (still_saved(data)) return save_locked(data_dir, snapshot_path, error);
  forget_locked(snapshot_path, cache_path);
  return TRUE;
}

void snapshot_remove_dir(const char* path) { file_tree_remove(path); }

gboolean snapshot_forget(const char* snapshot_path, const char* cache_path, GError** error) {
  Fd lock(snapshot_lock(snapshot_path, error));
  if (!lock) return FALSE;
  forget_locked(snapshot_path, cache_path);
  return TRUE;
}
