// Own-browser mode: started without a launcher, the session program makes a
// work directory, restores the server's saved browser state into it, starts
// the sandboxed browser on a socket pair of its own and saves the state back
// when the browser has ended, with the launcher's snapshot functions and
// under their lock, so a launcher window of the same server never sees a
// half-written snapshot.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <glib-unix.h>

#include "foundation/ipc.h"
#include "foundation/sandbox.h"
#include "launcher/snapshots.h"
#include "session/window.h"

namespace {

// Runs the browser's life in a standalone session. own_browser_prepare makes the work directory,
// which own_browser_start needs; that restores the state, spawns the browser and registers the
// wait that ends in on_browser_ended, where the state is saved. Two flags on the window link the
// steps: snapshot_restored permits one save, and snapshot_kept makes the clean-up leave the work
// directory alone after a failed save.
constexpr char kNoStorage[] = "Could not create this server's browser storage.";
constexpr char kBrowserStopped[] =
    "The isolated browser could not start or stopped unexpectedly. Check that bubblewrap and WebKit are allowed to "
    "create user namespaces.";

void save_state(SessionWindow* window) {
  // Without a complete restore there is nothing fit to save: writing a partial copy back would
  // damage the stored state. Clearing the flag first makes a second call do nothing.
  if (!window->snapshot_restored) return;
  window->snapshot_restored = false;
  GError* error = nullptr;
  if (!snapshot_save(window->data_dir, window->snapshot_path, &error)) {
    g_printerr("%s. Recoverable browser state: %s\n", error->message, window->work_dir);
    window->snapshot_kept = true;
    g_error_free(error);
  }
}

void on_browser_ended(GObject* source, GAsyncResult* result, gpointer data) {
  auto* window = static_cast<SessionWindow*>(data);
  GError* error = nullptr;
  bool clean = g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error);
  g_clear_error(&error);
  // Must be cleared before own_browser_release_name, which returns early while a browser is set.
  g_clear_object(&window->browser);
  save_state(window);
  // During closing, a non-zero exit or a kill is expected and is treated like a clean end.
  // Otherwise the window comes back with an explanation and without its input controls.
  if (clean || window->closing) {
    session_window_teardown(window);
    own_browser_release_name(window);
  } else {
    session_window_set_status(window, kBrowserStopped);
    gtk_widget_set_visible(window->entry, FALSE);
    gtk_widget_set_visible(window->connect, FALSE);
    gtk_window_present(GTK_WINDOW(window->window));
  }
  g_application_release(G_APPLICATION(window->app->application));
}

// An existing directory also counts as success, and its mode is left as it is; 0700 applies to
// those created here.
bool make_private_dir(const char* path, GError** error) {
  if (g_mkdir_with_parents(path, 0700) == 0) return true;
  g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(errno), kNoStorage);
  return false;
}

}  // namespace

// A repeated attempt reuses the directory made earlier.
bool own_browser_prepare(SessionWindow* window, GError** error) {
  if (window->work_dir) return true;
  window->work_dir = g_dir_make_tmp("ivrel-vesk-session-XXXXXX", error);
  return window->work_dir != nullptr;
}

bool own_browser_start(SessionWindow* window, const char* proxy_url, GError** error) {
  const char* id = window->profile->id;
  char* cache_dir = g_build_filename(window->app->servers_cache_dir, id, nullptr);
  bool ok = make_private_dir(window->app->servers_data_dir, error) && make_private_dir(cache_dir, error);
  // data_dir doubles as the "already restored" mark. If the restore worked but the spawn failed,
  // the next attempt keeps the data; after a failed restore the field is null again and the copy
  // is made anew.
  if (ok && !window->data_dir) {
    window->data_dir = g_build_filename(window->work_dir, "data", nullptr);
    window->snapshot_path = g_build_filename(window->app->servers_data_dir, id, nullptr);
    ok = make_private_dir(window->data_dir, error) && snapshot_restore(window->snapshot_path, window->data_dir, error);
    window->snapshot_restored = ok;
    if (!ok) {
      // A partial copy is never used; Try Again restores afresh.
      snapshot_remove_dir(window->data_dir);
      g_clear_pointer(&window->data_dir, g_free);
    }
  }
  int fds[2] = {-1, -1};
  if (ok) ok = ipc_socket_pair(fds, error);
  if (ok) {
    char* browser_path = g_build_filename(window->app->exe_dir, "ivrel-vesk-browser", nullptr);
    window->browser =
        sandbox_spawn_browser(browser_path, window->data_dir, cache_dir, window->proxy_path, fds[1], error);
    g_free(browser_path);
    if (!window->browser) {
      close(fds[0]);
      ok = false;
    }
  }
  g_free(cache_dir);
  if (!ok) return false;
  // From here the window owns this end of the pair; fds[1] was the browser's.
  window->browser_fd = fds[0];
  // These messages wait in the socket's buffer until the browser reads them, so it need not be
  // ready yet.
  session_window_send(window, IPC_SESSION_INFO, 0, server_profile_display_name(window->profile),
                      window->profile->username);
  session_window_send(window, IPC_PROXY_URI, 0, proxy_url, "");
  window->browser_watch = g_unix_fd_add(window->browser_fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP),
                                        session_window_on_message, window);
  // Keeps the application alive while its window is hidden; on_browser_ended releases it.
  g_application_hold(G_APPLICATION(window->app->application));
  g_subprocess_wait_check_async(window->browser, nullptr, on_browser_ended, window);
  gtk_widget_set_visible(window->window, FALSE);
  return true;
}

void own_browser_clean_up(SessionWindow* window) {
  if (!window->work_dir || window->snapshot_kept) return;
  if (window->data_dir) snapshot_remove_dir(window->data_dir);
  // rmdir removes only an empty directory, so unexpected leftovers are reported rather than
  // deleted.
  if (rmdir(window->work_dir) != 0 && errno != ENOENT)
    g_printerr("Could not remove %s: %s\n", window->work_dir, g_strerror(errno));
}

// While this process owns the bus name, a new start for the same server would merely activate it.
// Releasing the name early lets that start run by itself. The reply is not awaited.
void own_browser_release_name(SessionWindow* window) {
  if (window->attached || window->browser) return;
  GApplication* application = G_APPLICATION(window->app->application);
  GDBusConnection* bus = g_application_get_dbus_connection(application);
  const char* name = g_application_get_application_id(application);
  if (!bus || !name) return;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName",
                         g_variant_new("(s)", name), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}
