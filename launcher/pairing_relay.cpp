// The pairing program for the selector's sharing pages: at most one runs,
// started on demand with a socket pair of its own; its replies 200 to 202
// are passed to the browser unchanged. The pairing itself (relay, sealing,
// prompts) is that program's business.
#include <unistd.h>

#include "foundation/ipc.h"
#include "launcher/launcher.h"

namespace {

// How long a stopped pairing program gets to clean up before it is killed.
constexpr guint kPairingKillSeconds = 5;

const char kPairingStopped[] = "The access request stopped. Go back and try again.";

// The sharing page waits for a 201 or 202; without one it never ends.
void send_failure(LauncherContext* ctx, const char* text) {
  if (ctx->browser_fd >= 0) ipc_send_message(ctx->browser_fd, IPC_PAIRING_FAILED, 0, text, "");
}

}  // namespace

void launcher_start_pairing(LauncherContext* ctx, guint32 type, const char* text) {
  launcher_stop_pairing(ctx);
  GError* error = NULL;
  int fds[2];
  if (!ipc_socket_pair(fds, &error)) {
    send_failure(ctx, error->message);
    g_error_free(error);
    return;
  }
  const char* const no_args[] = {NULL};
  ctx->pairing = launcher_spawn_sibling(ctx, "ivrel-vesk-pairing", no_args, fds[1], &error);
  if (ctx->pairing == NULL) {
    close(fds[0]);
    send_failure(ctx, error->message);
    g_error_free(error);
    return;
  }
  ctx->pairing_fd = fds[0];
  ipc_send_message(ctx->pairing_fd, type, 0, text, "");
  ctx->pairing_watch =
      g_unix_fd_add(ctx->pairing_fd, (GIOCondition)(G_IO_IN | G_IO_ERR | G_IO_HUP), launcher_on_pairing_message, ctx);
}

void launcher_stop_pairing(LauncherContext* ctx) {
  if (ctx->pairing_watch != 0) g_source_remove(ctx->pairing_watch);
  ctx->pairing_watch = 0;
  if (ctx->pairing_fd >= 0) {
    ipc_send_message(ctx->pairing_fd, IPC_STOP_PAIRING, 0, "", "");
    close(ctx->pairing_fd);
    ctx->pairing_fd = -1;
  }
  if (ctx->pairing != NULL) {
    // The timer owns the last reference; force_exit does nothing to a
    // process GLib has already reaped.
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, kPairingKillSeconds, launcher_on_pairing_kill_timeout, ctx->pairing,
                               g_object_unref);
    ctx->pairing = NULL;
  }
}

gboolean launcher_on_pairing_kill_timeout(gpointer process) {
  g_subprocess_force_exit(G_SUBPROCESS(process));
  return G_SOURCE_REMOVE;
}

gboolean launcher_on_pairing_message(int fd, GIOCondition condition, gpointer data) {
  (void)condition;
  auto* ctx = static_cast<LauncherContext*>(data);
  IpcMessage* message = ipc_receive_message(fd);
  if (message == NULL) {
    ctx->pairing_watch = 0;
    send_failure(ctx, kPairingStopped);
    return G_SOURCE_REMOVE;
  }
  guint32 type, number;
  const char *text1, *text2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  gboolean more = TRUE;
  if (type == IPC_PAIRING_LINK || type == IPC_PAIRING_DONE || type == IPC_PAIRING_FAILED) {
    if (ctx->browser_fd >= 0) ipc_send_message(ctx->browser_fd, type, number, text1, text2);
    more = type == IPC_PAIRING_LINK;
  }
  g_variant_unref(message);
  if (!more) ctx->pairing_watch = 0;
  return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
