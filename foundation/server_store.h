// The saved-server list of a desktop program and its file, servers.ini.
// Every change is a read-modify-write under an exclusive lock on
// servers.ini.lock, so that several programs can change the file at once.
#pragma once

#include <glib.h>

#include "foundation/server_profile.h"

G_BEGIN_DECLS

typedef struct ServerStore ServerStore;

// Performs a save or removal somewhere else (the sandboxed browser asks the
// launcher). On success it brings store->servers up to date itself.
typedef gboolean (*ServerStoreSaveHook)(ServerStore* store, const ServerProfile* profile, gboolean remove,
                                        GError** error);

// Told after every successful locked write: a program that shows the list
// refreshes it.
typedef void (*ServerStoreSavedHandler)(ServerStore* store, gpointer user_data);

// A program fills in the handlers it needs when it sets up its store.
struct ServerStore {
  GPtrArray* servers;  // ServerProfile, owned
  char* path;          // .../ivrel-vesk/servers.ini
  gboolean read_ok;    // the start-up load succeeded
  ServerStoreSaveHook save_hook;
  gpointer save_hook_data;
  ServerStoreSavedHandler on_saved;  // none: nobody is told
  gpointer on_saved_data;
};

// <user configuration directory>/ivrel-vesk/servers.ini (new text).
char* server_store_default_path(void);

// Start-up load: sets path, servers and read_ok. Returns read_ok.
gboolean server_store_init(ServerStore* store, const char* path, GError** error);
void server_store_clear(ServerStore* store);

GPtrArray* server_store_load(const char* path, GError** error);
// Parses the contents of a servers.ini file (what server_store_load reads).
GPtrArray* server_store_load_data(const char* data, gsize length, GError** error);
gboolean server_store_write(const char* path, GPtrArray* servers, GError** error);
// Takes the exclusive lock every writer of the file at `path` holds across
// its read-modify-write, waiting while another program holds it. Returns
// the lock file's descriptor (closing it releases the lock), or -1.
int server_store_lock(const char* path, GError** error);

gboolean server_store_update_locked(ServerStore* store, const ServerProfile* profile, gboolean remove,
                                    gboolean update_only, GError** error);
gboolean server_store_save(ServerStore* store, const ServerProfile* profile, gboolean remove, GError** error);
gboolean server_store_save_host_key(ServerStore* store, const ServerProfile* profile, GError** error);

G_END_DECLS
