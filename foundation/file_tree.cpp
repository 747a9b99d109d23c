/*
 * Deletes directory trees through open descriptors, with an explicit stack in place of recursion.
 * file_tree_remove_contents empties a directory and leaves it standing; the two other entry points
 * call it and then remove the directory itself. Failures are not reported: an entry that cannot be
 * removed is passed over, and the directories above it then stay as well.
 */
#include "foundation/file_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// O_NOFOLLOW makes opening a symbolic link fail, so the link itself is unlinked and its target is
// not entered.
constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_dot_entry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// A stream over a duplicate of dir_fd, made writable and searchable for its
// owner so that its entries can be removed.
DIR* open_for_removal(int dir_fd) {
  struct stat st;
  if (fstat(dir_fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) fchmod(dir_fd, (st.st_mode & 07777) | S_IRWXU);
  // closedir closes the descriptor it was given, so the stream gets a duplicate and dir_fd stays
  // the caller's.
  int copy = fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    close(copy);
    return nullptr;
  }
  // The duplicate shares its read position with dir_fd, so reading must restart at the first
  // entry.
  rewinddir(dir);
  return dir;
}

// Opens name inside parent as a directory; a directory without read
// permission for its owner is made readable first.
int open_child_dir(int parent, const char* name) {
  int fd = openat(parent, name, kOpenDir);
  if (fd >= 0) return fd;
  struct stat st;
  if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return -1;
  if (fchmodat(parent, name, (st.st_mode & 07777) | S_IRWXU, 0) != 0) return -1;
  return openat(parent, name, kOpenDir);
}

}  // namespace

void file_tree_remove_contents(int dir_fd) {
  struct Level {
    DIR* dir;
    std::string name;  // of this directory inside the level above
  };
  std::vector<Level> stack;
  if (DIR* top = open_for_removal(dir_fd)) stack.push_back({top, ""});
  while (!stack.empty()) {
    DIR* dir = stack.back().dir;
    struct dirent* entry = readdir(dir);
    if (entry == nullptr) {
      std::string name = std::move(stack.back().name);
      closedir(dir);
      stack.pop_back();
      // The emptied directory is removed by name from its parent, now on top of the stack. The top
      // level has no parent here and is left to the caller.
      if (!stack.empty()) unlinkat(dirfd(stack.back().dir), name.c_str(), AT_REMOVEDIR);
      continue;
    }
    if (is_dot_entry(entry->d_name)) continue;
    int child = open_child_dir(dirfd(dir), entry->d_name);
    DIR* child_dir = child >= 0 ? open_for_removal(child) : nullptr;
    if (child >= 0) close(child);
    if (child_dir != nullptr) {
      stack.push_back({child_dir, entry->d_name});
    } else {
      unlinkat(dirfd(dir), entry->d_name, 0);
    }
  }
}

void file_tree_remove_at(int parent_fd, const char* name) {
  int dir = open_child_dir(parent_fd, name);
  if (dir < 0) {
    unlinkat(parent_fd, name, 0);
    return;
  }
  file_tree_remove_contents(dir);
  close(dir);
  unlinkat(parent_fd, name, AT_REMOVEDIR);
}

void file_tree_remove(const char* path) {
  int dir = open(path, kOpenDir);
  // A path that is a file or a symbolic link is left alone, unlike in file_tree_remove_at.
  if (dir < 0) return;
  file_tree_remove_contents(dir);
  close(dir);
  rmdir(path);
}
