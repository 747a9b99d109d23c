/*
 * Loads, checks and rewrites the saved server list as a GLib key file with one group per server,
 * named by its id. A change goes through server_store_update_locked, which takes the lock, reads
 * the file again, merges one profile, writes the result and only then replaces the list in memory.
 * A load either yields the complete list or fails, and a failed start-up load blocks later locked
 * updates. server_store_init has to run before any of them, because they use the path and read_ok
 * it sets.
 */
#include "foundation/server_store.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <glib/gstdio.h>

static const char* const kAuthPassword = "password";
static const char* const kAuthKey = "key";

char* server_store_default_path(void) {
  return g_build_filename(g_get_user_config_dir(), "ivrel-vesk", "servers.ini", NULL);
}

// The store must be zeroed or already initialised, because its previous path and list are released
// here.
gboolean server_store_init(ServerStore* store, const char* path, GError** error) {
  g_free(store->path);
  store->path = g_strdup(path);
  GPtrArray* servers = server_store_load(path, error);
  if (store->servers != NULL) g_ptr_array_unref(store->servers);
  store->read_ok = servers != NULL;
  // After a failed load the list is empty rather than NULL, so it can still be walked, while
  // read_ok records that the file's real contents are unknown.
  store->servers = servers != NULL ? servers : server_profile_array_new();
  return store->read_ok;
}

// The handlers stay set. A second call does nothing more, because the pointers are reset to NULL.
void server_store_clear(ServerStore* store) {
  if (store->servers != NULL) g_ptr_array_unref(store->servers);
  store->servers = NULL;
  g_clear_pointer(&store->path, g_free);
  store->read_ok = FALSE;
}

// A missing key reads as the empty text; any other failure (a value that
// is not valid UTF-8) fails the load.
static gboolean read_text(GKeyFile* kf, const char* group, const char* key, char** out, GError** error) {
  // Collecting the error locally lets a missing key be forgiven without the caller's error ever
  // being set.
  GError* local = NULL;
  char* value = g_key_file_get_string(kf, group, key, &local);
  if (value == NULL) {
    if (g_error_matches(local, G_KEY_FILE_ERROR, G_KEY_FILE_ERROR_KEY_NOT_FOUND)) {
      g_error_free(local);
      value = g_strdup("");
    } else {
      g_propagate_error(error, local);
      return FALSE;
    }
  }
  *out = value;
  return TRUE;
}

static ServerProfile* profile_from_group(GKeyFile* kf, const char* group, GError** error) {
  // Zeroed memory matters here: when a read fails halfway, the remaining fields are NULL and
  // server_profile_free can release the partial profile.
  ServerProfile* p = g_new0(ServerProfile, 1);
  p->id = g_strdup(group);
  if (!read_text(kf, group, "name", &p->name, error) || !read_text(kf, group, "host", &p->host, error) ||
      !read_text(kf, group, "username", &p->username, error) ||
      !read_text(kf, group, "key-file", &p->key_file, error) ||
      !read_text(kf, group, "host-key-fingerprint", &p->host_key_fingerprint, error)) {
    server_profile_free(p);
    return NULL;
  }
  GError* port_error = NULL;
  int port = g_key_file_get_integer(kf, group, "port", &port_error);
  // A missing or malformed port becomes 0, which server_profile_validate then rejects with its
  // port message.
  p->port = port_error != NULL ? 0 : port;
  g_clear_error(&port_error);

  // A missing key gives NULL, which g_strcmp0 accepts and which matches neither word, so it ends
  // in the error branch like an unknown word does.
  char* auth = g_key_file_get_string(kf, group, "authentication", NULL);
  if (g_strcmp0(auth, kAuthPassword) == 0) {
    p->authentication = SERVER_AUTH_PASSWORD;
  } else if (g_strcmp0(auth, kAuthKey) == 0) {
    p->authentication = SERVER_AUTH_KEY;
  } else {
    g_free(auth);
    server_profile_free(p);
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "Invalid saved authentication method.");
    return NULL;
  }
  g_free(auth);
  if (!server_profile_validate(p, error)) {
    server_profile_free(p);
    return NULL;
  }
  return p;
}

// All or nothing: one bad group discards the whole list. Skipping it instead would make the next
// write delete that server from the file.
static GPtrArray* profiles_from_key_file(GKeyFile* kf, GError** error) {
  GPtrArray* servers = server_profile_array_new();
  gchar** groups = g_key_file_get_groups(kf, NULL);
  for (gchar** g = groups; *g != NULL; g++) {
    // The built-in entry would fail validation and with it the whole load, so a group with its id
    // is passed over.
    if (strcmp(*g, SERVER_PROFILE_THIS_PC_ID) == 0) continue;
    ServerProfile* p = profile_from_group(kf, *g, error);
    if (p == NULL) {
      g_strfreev(groups);
      g_ptr_array_unref(servers);
      return NULL;
    }
    g_ptr_array_add(servers, p);
  }
  g_strfreev(groups);
  return servers;
}

GPtrArray* server_store_load_data(const char* data, gsize length, GError** error) {
  GKeyFile* kf = g_key_file_new();
  GPtrArray* servers = NULL;
  if (g_key_file_load_from_data(kf, data, length, G_KEY_FILE_NONE, error)) servers = profiles_from_key_file(kf, error);
  g_key_file_free(kf);
  return servers;
}

GPtrArray* server_store_load(const char* path, GError** error) {
  char* data = NULL;
  gsize length = 0;
  GError* local = NULL;
  if (!g_file_get_contents(path, &data, &length, &local)) {
    // No file yet is the normal first run and counts as an empty list. Other failures return NULL,
    // so that an unreadable file is not mistaken for an empty one.
    if (g_error_matches(local, G_FILE_ERROR, G_FILE_ERROR_NOENT)) {
      g_error_free(local);
      return server_profile_array_new();
    }
    g_propagate_error(error, local);
    return NULL;
  }
  GPtrArray* servers = server_store_load_data(data, length, error);
  g_free(data);
  return servers;
}

// The format must hold two %s when arg is given and one when it is NULL; the last one receives the
// system's error text.
static void set_errno_error(GError** error, int err, const char* format, const char* arg) {
  if (arg != NULL)
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), format, arg, g_strerror(err));
  else
    g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(err), format, g_strerror(err));
}

// The key file is built from nothing, so keys and comments that are not written here do not
// survive a save. All profiles are validated before the disk is touched, so an invalid one leaves
// the old file as it was.
gboolean server_store_write(const char* path, GPtrArray* servers, GError** error) {
  GKeyFile* kf = g_key_file_new();
  for (guint i = 0; i < servers->len; i++) {
    const ServerProfile* p = (const ServerProfile*)g_ptr_array_index(servers, i);
    if (!server_profile_validate(p, error)) {
      g_key_file_free(kf);
      return FALSE;
    }
    g_key_file_set_string(kf, p->id, "name", p->name ? p->name : "");
    g_key_file_set_string(kf, p->id, "host", p->host);
    g_key_file_set_string(kf, p->id, "username", p->username);
    g_key_file_set_integer(kf, p->id, "port", p->port);
    g_key_file_set_string(kf, p->id, "authentication",
                          p->authentication == SERVER_AUTH_PASSWORD ? kAuthPassword : kAuthKey);
    g_key_file_set_string(kf, p->id, "key-file", p->key_file ? p->key_file : "");
    g_key_file_set_string(kf, p->id, "host-key-fingerprint", p->host_key_fingerprint ? p->host_key_fingerprint : "");
  }
  gsize length = 0;
  char* data = g_key_file_to_data(kf, &length, NULL);
  g_key_file_free(kf);

  char* dir = g_path_get_dirname(path);
  gboolean ok = TRUE;
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    set_errno_error(error, errno, "Cannot create %s: %s", dir);
    ok = FALSE;
  }
  // CONSISTENT means a crash leaves either the old or the new contents, not a mixture, and DURABLE
  // asks for the data to reach the disk.
  if (ok)
    ok = g_file_set_contents_full(path, data, (gssize)length,
                                  (GFileSetContentsFlags)(G_FILE_SET_CONTENTS_CONSISTENT | G_FILE_SET_CONTENTS_DURABLE),
                                  0600, error);
  g_free(dir);
  g_free(data);
  return ok;
}

int server_store_lock(const char* path, GError** error) {
  // The lock sits on a companion file because a consistent write may replace servers.ini by a
  // rename, and a lock on the replaced file would no longer exclude anyone.
  char* lock_path = g_strconcat(path, ".lock", NULL);
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor and so holding the
  // lock on. O_NOFOLLOW makes open fail if the lock path is a symbolic link.
  int fd = open(lock_path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved before g_free, which may change errno.
  int err = errno;
  g_free(lock_path);
  if (fd < 0) {
    set_errno_error(error, err, "Cannot lock saved servers: %s", NULL);
    return -1;
  }
  int rc;
  // A signal can interrupt the wait, and that is no reason to give up.
  do {
    rc = flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    err = errno;
    close(fd);
    set_errno_error(error, err, "Cannot lock saved servers: %s", NULL);
    return -1;
  }
  return fd;
}

static void fail_store(GError** error, const char* message) {
  g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, message);
}

// Merges one profile into the list read from the file.
static GPtrArray* merge_profile(GPtrArray* on_disk, const ServerProfile* profile, gboolean remove, gboolean update_only,
                                GError** error) {
  // A fresh list is built from copies, so on_disk stays untouched and the caller owns the result.
  // Servers keep their file order, and a replaced one keeps its place.
  GPtrArray* merged = server_profile_array_new();
  gboolean found = FALSE;
  for (guint i = 0; i < on_disk->len; i++) {
    const ServerProfile* old = (const ServerProfile*)g_ptr_array_index(on_disk, i);
    if (g_strcmp0(old->id, profile->id) != 0) {
      g_ptr_array_add(merged, server_profile_copy(old));
      continue;
    }
    found = TRUE;
    // A host key belongs to a host and port, so these two decide whether the stored fingerprint
    // still applies.
    gboolean same_target = g_strcmp0(old->host, profile->host) == 0 && old->port == profile->port;
    if (update_only) {
      // The profile dates from when the connection began. If host, port or username on disk differ
      // by now, the fingerprint must not be attached to the changed entry.
      if (!same_target || g_strcmp0(old->username, profile->username) != 0) {
        fail_store(error, "Server settings changed while connecting. Close this session and reconnect.");
        g_ptr_array_unref(merged);
        return NULL;
      }
      if (remove) continue;
      // Only the fingerprint is taken from the caller. A new name that another program saved in
      // the meantime is kept.
      ServerProfile* kept = server_profile_copy(old);
      server_profile_set_text(&kept->host_key_fingerprint, profile->host_key_fingerprint);
      g_ptr_array_add(merged, kept);
    } else {
      if (remove) continue;
      ServerProfile* replaced = server_profile_copy(profile);
      // For an unchanged target the fingerprint on disk wins, so an edit based on an older copy
      // cannot undo a host key saved since. With a new host or port the caller's own value stands.
      if (same_target) server_profile_set_text(&replaced->host_key_fingerprint, old->host_key_fingerprint);
      g_ptr_array_add(merged, replaced);
    }
  }
  if (!found) {
    if (update_only) {
      fail_store(error, "This server was removed while connecting.");
      g_ptr_array_unref(merged);
      return NULL;
    }
    // Removing an id that is already gone succeeds without change; an unknown id is otherwise
    // appended as a new server.
    if (!remove) g_ptr_array_add(merged, server_profile_copy(profile));
  }
  return merged;
}

gboolean server_store_update_locked(ServerStore* store, const ServerProfile* profile, gboolean remove,
                                    gboolean update_only, GError** error) {
  if (!store->read_ok) {
    fail_store(error, "The saved server file could not be read. Repair it before saving changes.");
    return FALSE;
  }
  // The directory has to exist before the lock file can be created in it.
  char* dir = g_path_get_dirname(store->path);
  if (g_mkdir_with_parents(dir, 0700) != 0) {
    set_errno_error(error, errno, "Cannot create settings directory: %s", NULL);
    g_free(dir);
    return FALSE;
  }
  g_free(dir);

  int lock_fd = server_store_lock(store->path, error);
  if (lock_fd < 0) return FALSE;

  GPtrArray* merged = NULL;
  // Read again under the lock, because another program may have saved since store->servers was
  // filled.
  GPtrArray* on_disk = server_store_load(store->path, error);
  if (on_disk != NULL) {
    merged = merge_profile(on_disk, profile, remove, update_only, error);
    g_ptr_array_unref(on_disk);
  }
  if (merged != NULL && !server_store_write(store->path, merged, error)) g_clear_pointer(&merged, g_ptr_array_unref);
  if (merged == NULL) {
    close(lock_fd);
    return FALSE;
  }
  // The list in memory changes only after the write succeeded. Profile pointers taken from the old
  // list are invalid from here on, unless the caller holds its own reference to that array.
  if (store->servers != NULL) g_ptr_array_unref(store->servers);
  store->servers = merged;
  // Released before the handler runs. A handler that saves again opens the lock file anew, and its
  // flock would wait forever on a lock still held here.
  close(lock_fd);
  if (store->on_saved != NULL) store->on_saved(store, store->on_saved_data);
  return TRUE;
}

gboolean server_store_save(ServerStore* store, const ServerProfile* profile, gboolean remove, GError** error) {
  if (store->save_hook != NULL) return store->save_hook(store, profile, remove, error);
  return server_store_update_locked(store, profile, remove, FALSE, error);
}

// Goes straight to the locked update and does not consult save_hook. The profile must already be
// in the file, or the call fails.
gboolean server_store_save_host_key(ServerStore* store, const ServerProfile* profile, GError** error) {
  return server_store_update_locked(store, profile, FALSE, TRUE, error);
}
