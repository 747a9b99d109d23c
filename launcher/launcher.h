// The launcher's state for one browser window's run and the operations its
// files share: serving the selector's requests, the pairing relay, the
// hand-off to a session program and the end of the run. Everything runs on
// the main loop of the main thread. Nothing here touches widgets: the host
// dialogs live in main.cpp and are reached through the callback below.
#pragma once

#include <gio/gio.h>
#include <glib-unix.h>

#include "foundation/server_store.h"

G_BEGIN_DECLS

typedef struct LauncherContext LauncherContext;

// Shows the host's file dialog for a private key; the dialog answers through
// launcher_on_key_file_chosen.
typedef void (*LauncherChooseKeyFile)(LauncherContext* ctx);

struct LauncherContext {
  ServerStore store;  // This PC always first; the save hook stays unset
  GMainLoop* loop;
  GSubprocess* browser;  // the bubblewrap process
  GSubprocess* session;  // from the hand-off on
  GSubprocess* pairing;  // while one runs
  char* exe_dir;         // where the sibling programs are
  char* window_dir;
  char* transport_dir;
  char* data_dir;
  char* cache_dir;
  char* server_id;         // the opened server, set at the hand-off
  char* snapshot_path;     // its state, kept outside the window
  char* server_cache_dir;  // filled only by a session program's own browser
  int browser_fd;          // -1 once handed off
  int pairing_fd;          // -1 when none
  guint browser_watch;
  guint pairing_watch;
  gboolean hand_off_begun;
  gboolean snapshot_restored;
  guint session_grace_timer;
  LauncherChooseKeyFile choose_key_file;
};

void launcher_context_init(LauncherContext* ctx);
// Releases what the context holds; the window directory stays on disk.
void launcher_context_clear(LauncherContext* ctx);

// Replaces the context's list with servers (taken), This PC put first.
void launcher_set_servers(LauncherContext* ctx, GPtrArray* servers);

// Where a server's browser state is kept outside the window (new texts): its
// snapshot, and the cache directory a session program running a browser of
// its own fills.
void launcher_server_state_paths(const char* id, char** snapshot, char** cache);

// Makes the window directory "ivrel-vesk-window-XXXXXX" in the temporary
// directory with data, cache and transport inside, each mode 0700.
gboolean launcher_make_window_dir(LauncherContext* ctx, GError** error);

// serving.cpp
void launcher_watch_browser(LauncherContext* ctx);
gboolean launcher_on_browser_message(int fd, GIOCondition condition, gpointer data);
void launcher_send_server_list(LauncherContext* ctx);
// Reloads servers.ini into the context's list; when that fails, the browser
// gets the load error (122) and the list stays as it was.
gboolean launcher_reload_servers(LauncherContext* ctx);
void launcher_send_error(LauncherContext* ctx, const char* text);
// Force-exits the browser and stops reading its socket.
void launcher_end_browser(LauncherContext* ctx);
// path: the chosen local file or NULL; error_text: why the dialog failed,
// or NULL when it was dismissed or answered.
void launcher_on_key_file_chosen(LauncherContext* ctx, const char* path, const char* error_text);

// pairing_relay.cpp
void launcher_start_pairing(LauncherContext* ctx, guint32 type, const char* text);
void launcher_stop_pairing(LauncherContext* ctx);
gboolean launcher_on_pairing_message(int fd, GIOCondition condition, gpointer data);
gboolean launcher_on_pairing_kill_timeout(gpointer process);

// hand_off.cpp
// Starts a sibling program from the launcher's directory with socket_fd
// (always taken) as its fd 3 and SIGTERM when the launcher dies.
GSubprocess* launcher_spawn_sibling(LauncherContext* ctx, const char* name, const char* const* args, int socket_fd,
                                    GError** error);
void launcher_open_server(LauncherContext* ctx, const char* id);
void launcher_on_browser_exited(GObject* source, GAsyncResult* result, gpointer data);

G_END_DECLS
