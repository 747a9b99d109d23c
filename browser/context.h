// The browser process's one context: its application, the selector's
// widgets, the server list that came from the launcher, the open server
// windows, the storage directories, and the launcher operations that exist
// only while the selector talks to the launcher.
#pragma once

#include <gtk/gtk.h>

#include "browser/selector_reader.h"
#include "foundation/server_store.h"

G_BEGIN_DECLS

typedef struct BrowserContext BrowserContext;

// The selector's requests to the launcher. All set in selector mode, all
// cleared when the selector turns into a server window: none may be used
// after the hand-off.
typedef struct {
  void (*connect)(BrowserContext* context, const ServerProfile* profile);
  // Also the store's save hook (save_hook_data is the context), so that
  // server_store_save goes to the launcher.
  ServerStoreSaveHook save_or_remove;
  GPtrArray* (*fetch_list)(GError** error);
  // Pairing replies go to on_reply until stop_pairing.
  gboolean (*start_pairing)(guint32 type, const char* text, SelectorReplyFunc on_reply, gpointer data, GError** error);
  gboolean (*generate_key)(char** private_key_path, char** public_key, GError** error);
  // The answer fills key_entry unless cancellable (the editor's) was
  // cancelled first.
  void (*choose_key_file)(GtkWindow* editor, GtkWidget* key_entry, GCancellable* cancellable);
  void (*stop_pairing)(void);
} BrowserLauncherOps;

struct BrowserContext {
  GtkApplication* app;
  // The selector (unset in session mode and once it became a server window).
  GtkWidget* selector_window;
  GtkWidget* tile_box;
  GtkWidget* action_bar;
  // The profile list as the launcher sent it (empty in session mode); no
  // path: the browser never reads or writes servers.ini.
  ServerStore store;
  // Open server windows by profile id (keys owned, windows not).
  GHashTable* open_windows;
  // The user data and cache directories inside the sandbox, which the
  // sandbox points at the window's data and cache directories.
  char* data_dir;
  char* cache_dir;
  BrowserLauncherOps launcher;
};

G_END_DECLS
