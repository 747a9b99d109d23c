// The launcher's per-run state: its server list with This PC first and the
// window's private directory. Removing that directory at the end of the run
// is the hand-off's business (it may have to be kept).
#include <errno.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <initializer_list>

#include "foundation/server_profile.h"
#include "launcher/launcher.h"
#include "launcher/snapshots.h"

void launcher_context_init(LauncherContext* ctx) {
  *ctx = LauncherContext{};
  // Descriptor 0 is a valid one, so the zero fill alone would make launcher_context_clear close
  // standard input; -1 marks "none".
  ctx->browser_fd = -1;
  ctx->pairing_fd = -1;
}

// The watches and the timer carry ctx as their data, so they are removed before anything they use
// is closed or freed.
void launcher_context_clear(LauncherContext* ctx) {
  if (ctx->browser_watch != 0) g_source_remove(ctx->browser_watch);
  if (ctx->pairing_watch != 0) g_source_remove(ctx->pairing_watch);
  if (ctx->session_grace_timer != 0) g_source_remove(ctx->session_grace_timer);
  if (ctx->browser_fd >= 0) close(ctx->browser_fd);
  if (ctx->pairing_fd >= 0) close(ctx->pairing_fd);
  g_clear_object(&ctx->browser);
  g_clear_object(&ctx->session);
  g_clear_object(&ctx->pairing);
  g_clear_pointer(&ctx->loop, g_main_loop_unref);
  server_store_clear(&ctx->store);
  g_free(ctx->exe_dir);
  g_free(ctx->window_dir);
  g_free(ctx->transport_dir);
  g_free(ctx->data_dir);
  g_free(ctx->cache_dir);
  g_free(ctx->server_id);
  g_free(ctx->snapshot_path);
  g_free(ctx->server_cache_dir);
  // Back to the empty state, so a second clear finds no source, descriptor or pointer to release
  // again.
  launcher_context_init(ctx);
}

// Changes the given array itself, so it must arrive without This PC or the entry would appear
// twice. The store's own array may be passed if the caller adds a reference, as save_or_remove
// does: the unref below then drops the store's old reference and the added one keeps the array
// alive.
void launcher_set_servers(LauncherContext* ctx, GPtrArray* servers) {
  g_ptr_array_insert(servers, 0, server_profile_new_this_pc());
  if (ctx->store.servers != NULL) g_ptr_array_unref(ctx->store.servers);
  ctx->store.servers = servers;
  ctx->store.read_ok = TRUE;
}

// The id becomes a path component unchecked; callers pass only ids that g_uuid_string_is_valid has
// accepted, which hold no slash.
void launcher_server_state_paths(const char* id, char** snapshot, char** cache) {
  g_autofree char* servers_dir = snapshot_servers_dir();
  *snapshot = g_build_filename(servers_dir, id, NULL);
  *cache = g_build_filename(g_get_user_cache_dir(), "ivrel-vesk", "servers", id, NULL);
}

// On failure the paths set so far stay in ctx, so that launcher_main can remove a half-made
// directory through window_dir.
gboolean launcher_make_window_dir(LauncherContext* ctx, GError** error) {
  GError* local = NULL;
  ctx->window_dir = g_dir_make_tmp("ivrel-vesk-window-XXXXXX", &local);
  if (ctx->window_dir == NULL) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "Could not create the window directory: %s", local->message);
    g_error_free(local);
    return FALSE;
  }
  ctx->data_dir = g_build_filename(ctx->window_dir, "data", NULL);
  ctx->cache_dir = g_build_filename(ctx->window_dir, "cache", NULL);
  ctx->transport_dir = g_build_filename(ctx->window_dir, "transport", NULL);
  for (const char* dir : {ctx->data_dir, ctx->cache_dir, ctx->transport_dir}) {
    if (g_mkdir(dir, 0700) != 0) {
      // Saved at once, because the calls that build the message may change errno.
      int err = errno;
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(err), "Could not create the window directory: %s",
                  g_strerror(err));
      return FALSE;
    }
  }
  return TRUE;
}
