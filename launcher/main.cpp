// ivrel-vesk, the program the user starts: one run per browser window. It
// sets the run up, starts the sandboxed browser and runs the main loop until
// the browser has ended; its only windows are the start-failure alert and
// the key-file dialog. What it does for the browser meanwhile is in
// serving.cpp, pairing_relay.cpp and hand_off.cpp.
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/ipc.h"
#include "foundation/sandbox.h"
#include "foundation/ui.h"
#include "launcher/launcher.h"
#include "launcher/snapshots.h"

namespace {

void launcher_on_error_dialog_closed(GtkWidget* dialog, gpointer loop) {
  (void)dialog;
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

void show_start_failure(const char* text) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  GtkWidget* alert = ui_show_alert(NULL, "Could not start Ivrel Vesk", text);
  g_signal_connect(alert, "destroy", G_CALLBACK(launcher_on_error_dialog_closed), loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

void launcher_on_key_file_chosen_response(GtkNativeDialog* dialog, int response, gpointer data) {
  char* path = NULL;
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    if (file != NULL) path = g_file_get_path(file);  // NULL for a file that is not local
    g_clear_object(&file);
  }
  // GTK 4.8's chooser reports no errors: it is answered or dismissed.
  launcher_on_key_file_chosen(static_cast<LauncherContext*>(data), path, NULL);
  g_free(path);
  gtk_native_dialog_destroy(dialog);
  g_object_unref(dialog);
}

void choose_key_file(LauncherContext* ctx) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new("Choose SSH private key", NULL, GTK_FILE_CHOOSER_ACTION_OPEN, NULL, NULL);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), FALSE);
  g_signal_connect(chooser, "response", G_CALLBACK(launcher_on_key_file_chosen_response), ctx);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

gboolean read_exe_dir(LauncherContext* ctx, GError** error) {
  char* exe = g_file_read_link("/proc/self/exe", error);
  if (exe == NULL) return FALSE;
  ctx->exe_dir = g_path_get_dirname(exe);
  g_free(exe);
  return TRUE;
}

// Everything up to the running browser and its first list.
gboolean start_run(LauncherContext* ctx, GError** error) {
  ctx->store.path = server_store_default_path();
  if (!read_exe_dir(ctx, error)) return FALSE;
  GPtrArray* servers = server_store_load(ctx->store.path, error);
  if (servers == NULL) return FALSE;
  launcher_set_servers(ctx, servers);
  if (!launcher_make_window_dir(ctx, error)) return FALSE;
  int fds[2];
  if (!ipc_socket_pair(fds, error)) return FALSE;
  ctx->browser_fd = fds[0];
  g_autofree char* browser = g_build_filename(ctx->exe_dir, "ivrel-vesk-browser", NULL);
  ctx->browser = sandbox_spawn_browser(browser, ctx->data_dir, ctx->cache_dir, ctx->transport_dir, fds[1], error);
  if (ctx->browser == NULL) return FALSE;
  launcher_send_server_list(ctx);
  return TRUE;
}

int launcher_main(void) {
  umask(077);
  if (!gtk_init_check()) {
    g_printerr("Could not connect to the desktop display.\n");
    return 1;
  }
  prctl(PR_SET_DUMPABLE, 0);

  LauncherContext ctx;
  launcher_context_init(&ctx);
  ctx.choose_key_file = choose_key_file;
  GError* error = NULL;
  if (!start_run(&ctx, &error)) {
    g_printerr("Could not start Ivrel Vesk: %s\n", error->message);
    if (ctx.window_dir != NULL) snapshot_remove_dir(ctx.window_dir);
    show_start_failure(error->message);
    g_error_free(error);
    launcher_context_clear(&ctx);
    return 1;
  }

  ctx.loop = g_main_loop_new(NULL, FALSE);
  launcher_watch_browser(&ctx);
  g_subprocess_wait_check_async(ctx.browser, NULL, launcher_on_browser_exited, &ctx);
  g_main_loop_run(ctx.loop);

  if (ctx.browser_watch != 0) g_source_remove(ctx.browser_watch);
  ctx.browser_watch = 0;
  launcher_stop_pairing(&ctx);
  launcher_context_clear(&ctx);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  return launcher_main();
}
