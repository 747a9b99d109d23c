// The session window of ivrel-vesk-session: its small status window with
// the password or passphrase prompt, the controller's events, the browser's
// socket and the one teardown. Dialogs live in dialogs.cpp, the program's
// own sandboxed browser in own_browser.cpp.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>

#include "foundation/server_store.h"
#include "session/controller.h"

// What the whole run shares.
struct SessionApp {
  GtkApplication* application;
  ServerStore store;
  char* servers_data_dir;   // <user data dir>/ivrel-vesk/servers
  char* servers_cache_dir;  // <user cache dir>/ivrel-vesk/servers
  char* exe_dir;
  char* helpers_dir;
};

struct SessionWindow {
  SessionApp* app;
  ServerProfile* profile;
  SessionController* controller;
  GtkWidget* window;
  GtkWidget* entry;
  GtkWidget* status;
  GtkWidget* connect;
  GList* sudo_dialogs;      // GtkWindow with its prompt as "sudo-prompt"
  GList* host_key_dialogs;  // HostKeyDialog
  GSubprocess* browser;     // own browser, while it runs
  GSocketService* relay;
  GCancellable* install_cancellable;
  char* work_dir;
  char* proxy_path;
  int browser_fd;
  guint browser_watch;
  uint32_t request_number;
  bool closing;
  bool busy;
  bool browser_closing;
  bool attached;
  bool proxy_ready;
  gint64 last_servers;
  gint64 last_link;
  // Own-browser mode: the browser's data directory inside the work
  // directory, restored from the server's snapshot and saved back to it.
  char* data_dir;
  char* snapshot_path;
  bool snapshot_restored;
  bool snapshot_kept;  // the save failed: the work directory stays for recovery
  guint exit_timer;
  bool forced_exit;
};

void session_window_activate(GApplication* application, gpointer window);
// fd-3 input, error and hang-up.
gboolean session_window_on_message(gint fd, GIOCondition condition, gpointer window);
void session_window_on_event(SessionController* controller, const SessionEvent* event, void* window);
void session_window_teardown(SessionWindow* window);
// Sends to the browser; a failed send ends the session (later, on the main
// loop), since the browser would wait for an answer that never comes.
void session_window_send(SessionWindow* window, uint32_t type, uint32_t number, const char* text1, const char* text2);
// Sets the status label (server texts are made valid UTF-8 first).
void session_window_set_status(SessionWindow* window, const char* text);
// Removes what the run leaves on disk: the proxy socket and, in own-browser
// mode, the work directory. At the end of the run.
void session_window_clean_up(SessionWindow* window);

// Dialogs (dialogs.cpp).
void session_dialog_host_key(SessionWindow* window, uint32_t prompt_id, const char* fingerprint);
void session_dialog_sudo(SessionWindow* window, uint32_t prompt_id, const char* socket_path);
void session_dialog_install(SessionWindow* window);
// Refuses every pending host key and answers every sudo prompt without a
// password, destroying their dialogs.
void session_dialogs_close_all(SessionWindow* window);

// Own-browser mode (own_browser.cpp).
// Makes the work directory (before the relay exists).
bool own_browser_prepare(SessionWindow* window, GError** error);
// Restores the browser state, starts the sandboxed browser and sends it the
// session; the window then waits for the browser's exit.
bool own_browser_start(SessionWindow* window, const char* proxy_url, GError** error);
// Removes the work directory with the browser's data once its state is
// saved (or was never restored); a failed save keeps it for recovery.
void own_browser_clean_up(SessionWindow* window);
// Gives the single-instance name up once nothing of this run can serve a new
// start any more, so that the next start becomes a new session.
void own_browser_release_name(SessionWindow* window);
