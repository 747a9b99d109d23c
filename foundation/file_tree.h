// Removing a directory tree that another program filled: the browser's
// state, an installer's scratch directory. Walks without recursion on the C
// stack, never follows symbolic links, and makes directories that their
// owner left read-only writable again so that their entries can go.
// Nothing is reported: whatever cannot be removed stays.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// Removes everything inside the open directory, which itself stays.
void file_tree_remove_contents(int dir_fd);
// Removes the entry name inside the open directory parent: a directory
// tree or a single file.
void file_tree_remove_at(int parent_fd, const char* name);
// Removes the directory at path and everything in it.
void file_tree_remove(const char* path);

G_END_DECLS
