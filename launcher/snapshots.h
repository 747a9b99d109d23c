// Per-server browser state kept outside the sandbox: a snapshot directory per
// saved server, copied into a window's data directory before the hand-off and
// replaced by a copy of it when the browser has ended. Only regular files and
// directories are carried; links are never followed; modes, owners, times and
// extended attributes are not kept. Every call blocks, under a flock on the
// snapshot path plus ".snapshot-lock", so it waits for another program that
// restores or saves the same server.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

// <user data dir>/ivrel-vesk/servers, the parent of the snapshots, named
// <uuid> inside it (new text; not created here).
char* snapshot_servers_dir(void);

// Copies the snapshot at snapshot_path into the existing directory data_dir.
// A snapshot that does not exist yet is success and changes nothing. Fails
// with "Could not lock browser snapshot: …" or "Could not copy browser state:
// …" (G_IO_ERROR, code mapped from errno); an entry that already exists in
// data_dir fails with EEXIST. On failure data_dir may hold a partial copy.
gboolean snapshot_restore(const char* snapshot_path, const char* data_dir, GError** error);

// Replaces the snapshot at snapshot_path with a copy of data_dir in one atomic
// exchange, after every copied file and directory has reached the disk; the
// parent directory is flushed after the exchange. data_dir must exist. A
// symbolic link, FIFO, socket or device anywhere in data_dir, or a tree more
// than 64 levels deep, fails the save (EINVAL, ELOOP), as does a missing
// data_dir (ENOENT). On failure the previous snapshot stays as it was and the
// caller must keep data_dir; the one exception is a failed flush of the parent
// after the exchange, which leaves the new copy in place, not known to be on
// the disk. Leftovers of saves cut short by a crash are removed first.
gboolean snapshot_save(const char* data_dir, const char* snapshot_path, GError** error);

// Removes a directory tree without following links. Errors are ignored.
void snapshot_remove_dir(const char* path);

// For a server that is no longer saved: under the snapshot's lock, removes
// the snapshot, what unfinished saves left beside it, the directory tree at
// cache_path (or nothing when NULL) and, last, the lock file itself. Fails
// only when the lock cannot be taken; removal errors are ignored.
gboolean snapshot_forget(const char* snapshot_path, const char* cache_path, GError** error);

// Whether the snapshot's server is still saved; asked under the lock.
typedef gboolean (*SnapshotStillSaved)(gpointer data);

// snapshot_save for a window whose server may have been removed while it
// was open: when still_saved says it is gone, the state is forgotten as by
// snapshot_forget instead of saved. Asking under the lock closes the gap in
// which a removal's snapshot_forget could run before this save.
gboolean snapshot_save_or_forget(const char* data_dir, const char* snapshot_path, const char* cache_path,
                                 SnapshotStillSaved still_saved, gpointer data, GError** error);

G_END_DECLS
