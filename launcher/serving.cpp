// The selector's requests on the browser socket: the message rules, the
// server list, saving and removing profiles, key files and keys. A request
// that breaks the rules gets the browser killed; the run then ends through
// the browser's exit. The hand-off and the pairing relay have files of their
// own.
#include <string.h>
#include <unistd.h>

#include "foundation/ipc.h"
#include "foundation/server_profile.h"
#include "launcher/key_guide.h"
#include "launcher/launcher.h"
#include "launcher/server_list_text.h"
#include "launcher/snapshots.h"

namespace {

// Sharing links are limited in bytes, as the browser's entry counts them.
constexpr size_t kSharingLinkMax = 8192;
// The printed list must leave room for the message around it.
constexpr size_t kServerListMax = 65437;

const char kInvalidProfile[] = "Invalid server profile.";
const char kListTooLarge[] = "The server list is too large to display.";

void send_reply(LauncherContext* ctx, guint32 type, guint32 number, const char* text1, const char* text2) {
  // A reply that cannot be sent is not retried: the browser is gone or going,
  // and its exit ends the run.
  if (ctx->browser_fd >= 0) ipc_send_message(ctx->browser_fd, type, number, text1, text2);
}

// Removes the browser state kept for a server that is no longer saved: its
// snapshot (cookies and site data), the snapshot's lock file and the cache
// directory a session program of its own fills.
void forget_server_state(const char* id) {
  g_autofree char* snapshot = NULL;
  g_autofree char* cache = NULL;
  launcher_server_state_paths(id, &snapshot, &cache);
  GError* error = NULL;
  if (!snapshot_forget(snapshot, cache, &error)) {
    g_printerr("%s\n", error->message);
    g_error_free(error);
  }
}

// Messages 11 and 12; answered 121 whatever text1 holds.
void save_or_remove(LauncherContext* ctx, const char* text, gboolean remove) {
  GError* error = NULL;
  GPtrArray* profiles = server_list_parse(text, &error);
  gboolean ok = FALSE;
  if (profiles != NULL) {
    const ServerProfile* profile = profiles->len == 1 ? (const ServerProfile*)g_ptr_array_index(profiles, 0) : NULL;
    if (profile == NULL || server_profile_is_this_pc(profile))
      g_set_error_literal(&error, G_IO_ERROR, G_IO_ERROR_INVALID_DATA, kInvalidProfile);
    else if ((remove || server_profile_validate(profile, &error)) &&
             server_store_save(&ctx->store, profile, remove, &error))
      ok = TRUE;
    if (ok) {
      // The locked update installs the list as written, without This PC.
      launcher_set_servers(ctx, g_ptr_array_ref(ctx->store.servers));
      if (remove) forget_server_state(profile->id);
    }
    g_ptr_array_unref(profiles);
  }
  send_reply(ctx, IPC_SAVE_RESULT, ok ? 1 : 0, error != NULL ? error->message : (ok ? "" : kInvalidProfile), "");
  g_clear_error(&error);
}

void generate_key(LauncherContext* ctx) {
  char* key_path = NULL;
  char* public_line = NULL;
  GError* error = NULL;
  if (key_guide_generate_key(&key_path, &public_line, &error)) {
    send_reply(ctx, IPC_KEY_GENERATED, 1, key_path, public_line);
  } else {
    send_reply(ctx, IPC_KEY_GENERATED, 0, error->message, "");
    g_error_free(error);
  }
  g_free(key_path);
  g_free(public_line);
}

void serve_request(LauncherContext* ctx, guint32 type, const char* text1) {
  switch (type) {
    case IPC_LIST_SERVERS:
      launcher_send_server_list(ctx);
      break;
    case IPC_SAVE_SERVER:
    case IPC_REMOVE_SERVER:
      save_or_remove(ctx, text1, type == IPC_REMOVE_SERVER);
      break;
    case IPC_OPEN_SERVER:
      launcher_open_server(ctx, text1);
      break;
    case IPC_REQUEST_ACCESS:
    case IPC_SHARE_SERVER:
    case IPC_RECEIVE_SHARE:
      launcher_start_pairing(ctx, type, text1);
      break;
    case IPC_STOP_PAIRING:
      launcher_stop_pairing(ctx);
      break;
    case IPC_CHOOSE_KEY_FILE:
      if (ctx->choose_key_file != NULL) ctx->choose_key_file(ctx);
      break;
    case IPC_GENERATE_KEY:
      generate_key(ctx);
      break;
  }
}

// Whether a request keeps the message rules; one that does not gets the
// browser killed.
gboolean request_follows_rules(guint32 type, guint32 number, const char* text1, const char* text2) {
  if (number != 0 || text2[0] != '\0') return FALSE;
  switch (type) {
    case IPC_LIST_SERVERS:
    case IPC_REQUEST_ACCESS:
    case IPC_STOP_PAIRING:
    case IPC_CHOOSE_KEY_FILE:
    case IPC_GENERATE_KEY:
      return text1[0] == '\0';
    case IPC_SAVE_SERVER:
    case IPC_REMOVE_SERVER:
    case IPC_OPEN_SERVER:
      return TRUE;  // a bad text1 is answered, not punished
    case IPC_SHARE_SERVER:
      return g_uuid_string_is_valid(text1) && strcmp(text1, SERVER_PROFILE_THIS_PC_ID) != 0;
    case IPC_RECEIVE_SHARE:
      return strlen(text1) <= kSharingLinkMax;
    default:
      return FALSE;
  }
}

}  // namespace

void launcher_watch_browser(LauncherContext* ctx) {
  ctx->browser_watch =
      g_unix_fd_add(ctx->browser_fd, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP), launcher_on_browser_message, ctx);
}

void launcher_end_browser(LauncherContext* ctx) {
  if (ctx->browser_watch != 0) g_source_remove(ctx->browser_watch);
  ctx->browser_watch = 0;
  if (ctx->browser != NULL) g_subprocess_force_exit(ctx->browser);
}

gboolean launcher_on_browser_message(int fd, GIOCondition condition, gpointer data) {
  (void)condition;
  auto* ctx = static_cast<LauncherContext*>(data);
  IpcMessage* message = ipc_receive_message(fd);
  guint32 type = 0, number = 0;
  const char *text1 = "", *text2 = "";
  if (message != NULL) g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  // End of stream and receive errors count as broken rules too. Once the
  // hand-off has begun the browser has nothing more to say to the launcher.
  if (message == NULL || ctx->hand_off_begun || !request_follows_rules(type, number, text1, text2)) {
    ctx->browser_watch = 0;
    launcher_end_browser(ctx);
    if (message != NULL) g_variant_unref(message);
    return G_SOURCE_REMOVE;
  }
  serve_request(ctx, type, text1);
  g_variant_unref(message);
  // The hand-off removes the watch itself when it succeeds.
  return ctx->browser_watch != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void launcher_send_error(LauncherContext* ctx, const char* text) { send_reply(ctx, IPC_ERROR, 0, text, ""); }

gboolean launcher_reload_servers(LauncherContext* ctx) {
  GError* error = NULL;
  GPtrArray* servers = server_store_load(ctx->store.path, &error);
  if (servers == NULL) {
    launcher_send_error(ctx, error->message);
    g_error_free(error);
    return FALSE;
  }
  launcher_set_servers(ctx, servers);
  return TRUE;
}

void launcher_send_server_list(LauncherContext* ctx) {
  if (!launcher_reload_servers(ctx)) return;
  char* text = server_list_print(ctx->store.servers);
  if (strlen(text) < kServerListMax)
    send_reply(ctx, IPC_SERVER_LIST, 0, text, "");
  else
    launcher_send_error(ctx, kListTooLarge);
  g_free(text);
}

void launcher_on_key_file_chosen(LauncherContext* ctx, const char* path, const char* error_text) {
  if (ctx->hand_off_begun) return;
  send_reply(ctx, IPC_KEY_FILE, 0, path, error_text);
}
