// Start-up, control and end of the pairing program. The main thread runs
// GTK and the control watch; the worker runs the flow and is never stopped:
// a cancellation reaches it through the runtime's flag and cancellable, and
// the program ends once the worker has cleaned up and posted the quit.
#include "pairing/pairing_program.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "foundation/ipc.h"
#include "foundation/ui.h"
#include "pairing/pairing_prompt.h"
#include "pairing/pairing_runtime.h"
#include "pairing/pairing_worker.h"

namespace {

struct PairingProgram {
  PairingRuntime runtime;
  GMainLoop* loop = nullptr;
  guint control_watch = 0;
  GThread* worker = nullptr;
  guint32 type = 0;
  std::string text;
};

// The one request: 20 with no text, or 22/23 with any text1; number 0 and
// an empty text2 always.
bool read_request(int fd, guint32* type, std::string* text) {
  IpcMessage* message = ipc_receive_message(fd);
  if (message == NULL) return false;
  guint32 number;
  const char *text1, *text2;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, type, &number, &text1, &text2);
  bool ok =
      number == 0 && text2[0] == '\0' &&
      ((*type == IPC_REQUEST_ACCESS && text1[0] == '\0') || *type == IPC_SHARE_SERVER || *type == IPC_RECEIVE_SHARE);
  *text = text1;
  g_variant_unref(message);
  return ok;
}

gboolean pairing_quit_main_loop(gpointer data) {
  g_main_loop_quit(static_cast<GMainLoop*>(data));
  return G_SOURCE_REMOVE;
}

gpointer pairing_worker_thread(gpointer data) {
  auto* program = static_cast<PairingProgram*>(data);
  pairing_worker_run(program->runtime, program->type, program->text);
  pairing_post_to_main(pairing_quit_main_loop, program->loop);
  return nullptr;
}

// Started from the running loop, so that everything the worker posts lands
// in a loop that runs.
gboolean pairing_start_worker(gpointer data) {
  auto* program = static_cast<PairingProgram*>(data);
  program->worker = g_thread_new("pairing-worker", pairing_worker_thread, program);
  return G_SOURCE_REMOVE;
}

// Any datagram, end of stream or error cancels the pairing, once.
gboolean pairing_on_control_event(gint fd, GIOCondition, gpointer data) {
  auto* program = static_cast<PairingProgram*>(data);
  IpcMessage* message = ipc_receive_message(fd);
  if (message != NULL) g_variant_unref(message);
  pairing_runtime_cancel(program->runtime);
  pairing_prompt_close_open();
  program->control_watch = 0;
  return G_SOURCE_REMOVE;
}

}  // namespace

int pairing_main(void) {
  umask(077);
  prctl(PR_SET_DUMPABLE, 0);
  int fd = ipc_claim_inherited_socket();
  if (fd < 0) return 1;
  PairingProgram program;
  if (!read_request(fd, &program.type, &program.text)) return 1;

  if (!gtk_init_check()) {
    std::fputs("Could not connect to the desktop display.\n", stderr);
    return 1;
  }
  gtk_window_set_default_icon_name(UI_WINDOW_ICON_NAME);

  pairing_runtime_init(program.runtime);
  program.runtime.control_fd = fd;
  program.runtime.ask = [&program](const PairingQuestion& question) {
    return pairing_prompt_show(program.runtime, question);
  };
  program.loop = g_main_loop_new(NULL, FALSE);
  program.control_watch =
      g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), pairing_on_control_event, &program);
  g_idle_add(pairing_start_worker, &program);
  g_main_loop_run(program.loop);

  g_thread_join(program.worker);
  if (program.control_watch != 0) g_source_remove(program.control_watch);
  g_main_loop_unref(program.loop);
  pairing_runtime_release(program.runtime);
  close(fd);
  return 0;
}
