// Opening a server: its saved browser state is restored into the window's
// data directory and the browser's socket is handed to a session program,
// after which the launcher only waits. When the browser has ended, the
// session program gets time to close down, the state is saved back and the
// window directory goes. Serving the selector before that is serving.cpp's.
#include <errno.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <string.h>
#include <unistd.h>

#include "foundation/ipc.h"
#include "foundation/sandbox.h"
#include "foundation/server_profile.h"
#include "launcher/launcher.h"
#include "launcher/snapshots.h"

namespace {

// How long the session program may take to close down once its browser has
// ended (its SSH pool removes the helpers it installed) before it is killed.
constexpr guint kSessionGraceSeconds = 10;

const char kCannotSelect[] = "Could not select this server.";

const ServerProfile* find_profile(GPtrArray* servers, const char* id) {
  for (guint i = 0; i < servers->len; i++) {
    auto* profile = static_cast<const ServerProfile*>(g_ptr_array_index(servers, i));
    if (strcmp(profile->id, id) == 0) return profile;
  }
  return NULL;
}

// Failures once the hand-off has begun: the browser has already been told
// to expect a session program, so it is told why and ended.
void fail_hand_off(LauncherContext* ctx, GError* error) {
  launcher_send_error(ctx, error != NULL ? error->message : kCannotSelect);
  g_clear_error(&error);
  launcher_end_browser(ctx);
}

GSubprocess* spawn_session(LauncherContext* ctx, const ServerProfile* profile, GError** error) {
  int copy = fcntl(ctx->browser_fd, F_DUPFD_CLOEXEC, 10);
  if (copy < 0) {
    int err = errno;
    g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not pass on the browser connection: %s",
                g_strerror(err));
    return NULL;
  }
  const char* program = server_profile_is_this_pc(profile) ? "ivrel-vesk-local" : "ivrel-vesk-session";
  const char* const args[] = {profile->id, "--attach", ctx->transport_dir, NULL};
  return launcher_spawn_sibling(ctx, program, args, copy, error);
}

// Whether the opened server is still saved. A removal in another window
// meanwhile has forgotten its state, and saving it back would bring the
// cookies of a server that is gone back to the disk.
gboolean server_still_saved(gpointer data) {
  auto* ctx = static_cast<LauncherContext*>(data);
  if (strcmp(ctx->server_id, SERVER_PROFILE_THIS_PC_ID) == 0) return TRUE;
  GPtrArray* servers = server_store_load(ctx->store.path, NULL);
  if (servers == NULL) return TRUE;  // unreadable: keep the state rather than lose it
  gboolean found = find_profile(servers, ctx->server_id) != NULL;
  g_ptr_array_unref(servers);
  return found;
}

void finish_run(LauncherContext* ctx) {
  GError* error = NULL;
  if (ctx->snapshot_restored && !snapshot_save_or_forget(ctx->data_dir, ctx->snapshot_path, ctx->server_cache_dir,
                                                         server_still_saved, ctx, &error)) {
    // The window directory is all that is left of this state: keep it.
    g_printerr("%s. Recoverable browser state: %s\n", error->message, ctx->data_dir);
    g_error_free(error);
  } else {
    snapshot_remove_dir(ctx->window_dir);
  }
  g_main_loop_quit(ctx->loop);
}

gboolean on_session_grace_over(gpointer data) {
  auto* ctx = static_cast<LauncherContext*>(data);
  ctx->session_grace_timer = 0;
  g_subprocess_force_exit(ctx->session);
  return G_SOURCE_REMOVE;
}

void on_session_exited(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ctx = static_cast<LauncherContext*>(data);
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, NULL);
  if (ctx->session_grace_timer != 0) g_source_remove(ctx->session_grace_timer);
  ctx->session_grace_timer = 0;
  finish_run(ctx);
}

}  // namespace

GSubprocess* launcher_spawn_sibling(LauncherContext* ctx, const char* name, const char* const* args, int socket_fd,
                                    GError** error) {
  g_autofree char* program = g_build_filename(ctx->exe_dir, name, NULL);
  GPtrArray* argv = g_ptr_array_new();
  g_ptr_array_add(argv, program);
  for (const char* const* arg = args; *arg != NULL; arg++) g_ptr_array_add(argv, (gpointer)*arg);
  g_ptr_array_add(argv, NULL);
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDIN_INHERIT);
  g_subprocess_launcher_set_child_setup(launcher, sandbox_set_parent_death_signal, NULL, NULL);
  g_subprocess_launcher_take_fd(launcher, socket_fd, IPC_CHILD_FD);
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, (const char* const*)argv->pdata, error);
  g_subprocess_launcher_close(launcher);  // the parent's copy of socket_fd
  g_object_unref(launcher);
  g_ptr_array_unref(argv);
  return process;
}

void launcher_open_server(LauncherContext* ctx, const char* id) {
  if (!g_uuid_string_is_valid(id)) {
    launcher_send_error(ctx, kCannotSelect);
    return;
  }
  if (!launcher_reload_servers(ctx)) return;
  const ServerProfile* profile = find_profile(ctx->store.servers, id);
  if (profile == NULL) {
    launcher_send_error(ctx, "This server is no longer saved.");
    return;
  }
  g_autofree char* servers_dir = snapshot_servers_dir();
  if (g_mkdir_with_parents(servers_dir, 0700) != 0) {
    int err = errno;
    g_autofree char* text = g_strdup_printf("Could not create browser storage: %s", g_strerror(err));
    launcher_send_error(ctx, text);
    return;
  }

  ctx->hand_off_begun = TRUE;
  launcher_stop_pairing(ctx);
  GError* error = NULL;
  ctx->server_id = g_strdup(id);
  launcher_server_state_paths(id, &ctx->snapshot_path, &ctx->server_cache_dir);
  if (!snapshot_restore(ctx->snapshot_path, ctx->data_dir, &error)) {
    fail_hand_off(ctx, error);
    return;
  }
  ctx->snapshot_restored = TRUE;
  ctx->session = spawn_session(ctx, profile, &error);
  if (ctx->session == NULL) {
    fail_hand_off(ctx, error);
    return;
  }
  // From here on the session program and the browser talk on this socket.
  if (ctx->browser_watch != 0) g_source_remove(ctx->browser_watch);
  ctx->browser_watch = 0;
  close(ctx->browser_fd);
  ctx->browser_fd = -1;
}

void launcher_on_browser_exited(GObject* source, GAsyncResult* result, gpointer data) {
  auto* ctx = static_cast<LauncherContext*>(data);
  GError* error = NULL;
  if (!g_subprocess_wait_check_finish(G_SUBPROCESS(source), result, &error)) {
    g_printerr("Browser: %s\n", error->message);
    g_error_free(error);
  }
  if (ctx->session == NULL) {
    finish_run(ctx);
    return;
  }
  // The session program sees the end of its socket now and shuts its SSH
  // pool down, which removes the helpers it installed on the server; the
  // main loop keeps running meanwhile.
  ctx->session_grace_timer = g_timeout_add_seconds(kSessionGraceSeconds, on_session_grace_over, ctx);
  g_subprocess_wait_async(ctx->session, NULL, on_session_exited, ctx);
}
