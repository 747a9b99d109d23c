// ivrel-vesk-browser: runs only inside the sandbox, its message socket on
// fd 3. The first message decides the process's mode once: a server list
// from the launcher shows the server selector, a session description from a
// session program shows that server's window.
#include <sys/prctl.h>
#include <sys/stat.h>

#include "browser/channels.h"
#include "browser/context.h"
#include "browser/selector.h"
#include "browser/window.h"
#include "foundation/ipc.h"
#include "foundation/ui.h"
#include "foundation/web_audio.h"
#include "launcher/server_list_text.h"

// A session profile means this process serves one server. Activating again then presents the
// window registered under the profile's id instead of opening a second one.
static void browser_activate(GApplication* app, gpointer data) {
  BrowserContext* context = (BrowserContext*)data;
  const ServerProfile* profile = browser_session_profile();
  if (profile != NULL) {
    GtkWindow* open = (GtkWindow*)g_hash_table_lookup(context->open_windows, profile->id);
    if (open != NULL) {
      gtk_window_present(open);
      return;
    }
    ui_init_style();
    browser_window_open(context, profile);
  } else {
    ui_init_style();
    selector_window_show(context);
  }
}

// Takes the first message: the launcher's list, or the start of a session.
static gboolean browser_accept_first_message(BrowserContext* context, int fd, IpcMessage* first) {
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(first, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  if (type == IPC_SERVER_LIST) {
    context->store.servers = server_list_parse(text1, NULL);
    if (context->store.servers == NULL) return FALSE;
    context->store.read_ok = TRUE;
    browser_launcher_ops_set(context);
    return TRUE;
  }
  if (!browser_accept_session(fd, first)) return FALSE;
  // A session has no saved list, so the store gets an empty array rather than NULL, and read_ok
  // stays FALSE.
  context->store.servers = server_profile_array_new();
  return TRUE;
}

static int browser_main(void) {
  // Set before anything can create a file, so new files are open to their owner only.
  umask(077);
  // Turns off core dumps and keeps ordinary processes of the same user from attaching.
  prctl(PR_SET_DUMPABLE, 0);
  int fd = ipc_claim_inherited_socket();
  browser_channel_init(fd);

  GError* error = NULL;
  GSubprocess* audio = web_audio_start_private_server(&error);
  // Missing audio is reported but does not stop the start.
  if (error != NULL) {
    g_printerr("Audio unavailable: %s\n", error->message);
    g_clear_error(&error);
  }

  BrowserContext context = {};
  int status = 1;
  // Read before the application exists, because browser_activate depends on the mode it decides.
  IpcMessage* first = fd >= 0 ? ipc_receive_message(fd) : NULL;
  gboolean accepted = first != NULL && browser_accept_first_message(&context, fd, first);
  if (first != NULL) g_variant_unref(first);
  // Without an accepted message no application is created and status stays 1, but the clean-up at
  // the end still runs.
  if (accepted) {
    context.data_dir = g_strdup(g_get_user_data_dir());
    context.cache_dir = g_strdup(g_get_user_cache_dir());
    // The table frees its id keys but does not own the windows.
    context.open_windows = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, NULL);
    // NON_UNIQUE lets every process handle its own activation instead of passing it to one already
    // running.
    context.app = gtk_application_new("dev.ivrelgroup.VadurUzor.Linux", G_APPLICATION_NON_UNIQUE);
    // The context lives on this stack frame, which outlasts g_application_run.
    g_signal_connect(context.app, "activate", G_CALLBACK(browser_activate), &context);
    status = g_application_run(G_APPLICATION(context.app), 0, NULL);
    // Released before the table and paths, which its handlers reach through context.
    g_object_unref(context.app);
    g_hash_table_unref(context.open_windows);
    g_free(context.data_dir);
    g_free(context.cache_dir);
  }
  if (context.store.servers != NULL) g_ptr_array_unref(context.store.servers);
  browser_channels_release();
  web_audio_stop_process(audio);
  return status;
}

int main(void) { return browser_main(); }
