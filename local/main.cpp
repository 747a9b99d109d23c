// ivrel-vesk-local: the session program of the built-in This PC profile.
//
//   ivrel-vesk-local 00000000-0000-0000-0000-000000000001 --attach TRANSPORT-DIR   (fd 3 = browser)
//
// No SSH and no window of its own: it serves the browser's relay socket with
// the This PC proxy, answers the browser's messages, finds the local
// homepage and can install the companion for the current user. It ends on
// the first message outside its rules or when the browser hangs up.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "foundation/companion_release.h"
#include "foundation/ipc.h"
#include "foundation/server_profile.h"
#include "local/browser_rules.h"
#include "local/lookup.h"
#include "local/proxy.h"

namespace {

constexpr char kApplicationId[] = "dev.ivrelgroup.VadurUzor.Local";
// The listener that this program opens is the Unix socket "proxy" in the transport directory, not
// this TCP address; the browser is only sent this text.
constexpr char kProxyUri[] = "socks5://127.0.0.1:1";
constexpr char kInstallProgress[] = "Downloading and installing Ivrel Dazi…";
constexpr char kNoBrowser[] = "No default browser is configured.";
constexpr char kServersFailed[] = "Could not open Servers";

// Lives on main's stack while callbacks keep bare pointers to it. Each pending lookup, dialog and
// link launch therefore takes its own hold on the application, so that g_application_run, and with
// it main, does not return before their callbacks have run.
struct LocalSessionState {
  GtkApplication* application;
  GSocketService* proxy;
  GCancellable* cancellable;
  GtkWidget* install_dialog;
  guint watch;
  int fd;
  // Number of the newest home or install request, echoed in the answer so the browser can match
  // the two.
  guint32 request;
  gint64 last_servers;
  gint64 last_link;
  // True from the start of a lookup, or the opening of the install dialog, until its answer; at
  // most one of them is under way.
  bool busy;
  bool closing;
};

// Once end_session has set fd to -1, late callers fall through here without writing to a closed
// descriptor.
void send(LocalSessionState* state, guint32 type, guint32 number, const char* text1, const char* text2) {
  if (state->fd >= 0) ipc_send_message(state->fd, type, number, text1, text2);
}

// Runs its body once: a second signal while a cancelled lookup is still winding down returns at
// the first line, since releasing the session's hold twice would unbalance the count. The callers
// deal with the watch source themselves, on_message by returning G_SOURCE_REMOVE and
// on_stop_signal by removing it, so here its id is only forgotten.
void end_session(LocalSessionState* state) {
  if (state->closing) return;
  state->closing = true;
  state->watch = 0;
  g_cancellable_cancel(state->cancellable);
  // Answered as declined: the answer releases the dialog's hold on the
  // application, which destroying the window alone would keep.
  if (state->install_dialog != nullptr) gtk_dialog_response(GTK_DIALOG(state->install_dialog), GTK_RESPONSE_CANCEL);
  local_proxy_stop(state->proxy);
  state->proxy = nullptr;
  if (state->fd >= 0) close(state->fd);
  state->fd = -1;
  g_application_release(G_APPLICATION(state->application));
}

void on_root_app_failure(const char* text, gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  if (!state->closing) send(state, IPC_ROOT_APP_ERROR, 0, text, "");
}

// Answers with the number in state->request, not the one that started the lookup. If request 5
// starts it and request 6 arrives meanwhile, the single answer carries 6.
void on_lookup_done(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  GError* error = nullptr;
  WebAddress* address = local_lookup_finish(result, &error);
  state->busy = false;
  if (!state->closing) {
    // Three outcomes: an address gives its URL with an empty error text, an error gives an empty
    // URL with its message, and neither gives IPC_NO_HOMEPAGE.
    if (address != nullptr || error != nullptr) {
      char* url = address != nullptr ? address_user_url(address, address->url) : g_strdup("");
      send(state, IPC_HOMEPAGE, state->request, url, error != nullptr ? error->message : "");
      g_free(url);
    } else {
      send(state, IPC_NO_HOMEPAGE, state->request, "", "");
    }
  }
  address_free(address);
  g_clear_error(&error);
  g_application_release(G_APPLICATION(state->application));
}

void start_lookup(LocalSessionState* state, bool install) {
  state->busy = true;
  // Paired with the release at the end of on_lookup_done, which comes after a cancelled lookup
  // too.
  g_application_hold(G_APPLICATION(state->application));
  local_lookup_start(install, state->cancellable, on_lookup_done, state);
}

// Gets both the user's answer and the cancel that end_session sends. Anything but Install, closing
// the window included, counts as declined and frees busy for the next request; Install keeps busy
// set and goes straight on to the lookup.
void on_install_answer(GtkDialog* dialog, int response, gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  // Cleared before the window is destroyed, so that end_session can't respond to a dialog that is
  // gone.
  state->install_dialog = nullptr;
  gtk_window_destroy(GTK_WINDOW(dialog));
  if (state->closing || response != GTK_RESPONSE_ACCEPT) {
    state->busy = false;
    if (!state->closing) send(state, IPC_NO_HOMEPAGE, state->request, "", "");
  } else {
    send(state, IPC_INSTALL_STARTED, state->request, "", kInstallProgress);
    start_lookup(state, true);
  }
  g_application_release(G_APPLICATION(state->application));
}

void show_install_dialog(LocalSessionState* state) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                             "Install Ivrel Dazi on this PC?");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Ivrel Dazi is downloaded from %s and its services are installed for "
                                           "your account. No administrator password is required.",
                                           companion_release_host());
  gtk_window_set_title(GTK_WINDOW(dialog), "Install Ivrel Dazi");
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Install", GTK_RESPONSE_ACCEPT);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_window_set_application(GTK_WINDOW(dialog), state->application);
  g_signal_connect(dialog, "response", G_CALLBACK(on_install_answer), state);
  state->install_dialog = dialog;
  // Paired with the release in on_install_answer.
  g_application_hold(G_APPLICATION(state->application));
  gtk_window_present(GTK_WINDOW(dialog));
}

char* exe_dir(void) {
  char* exe = g_file_read_link("/proc/self/exe", nullptr);
  if (exe == nullptr) return nullptr;
  char* dir = g_path_get_dirname(exe);
  g_free(exe);
  return dir;
}

// Collects the result and drops it. It is given no state, so it needs no hold on the application.
void on_servers_exited(GObject* source, GAsyncResult* result, gpointer data) {
  g_subprocess_wait_finish(G_SUBPROCESS(source), result, nullptr);
}

// Starts the main program from the directory of this executable, so both come from the same
// installation. A request that the throttle turns down gets no answer.
void open_servers(LocalSessionState* state) {
  if (!local_throttle_accept(&state->last_servers, g_get_monotonic_time())) return;
  char* dir = exe_dir();
  if (dir == nullptr) {
    send(state, IPC_OPEN_FAILED, 0, kServersFailed, "");
    return;
  }
  char* program = g_build_filename(dir, "ivrel-vesk", nullptr);
  g_free(dir);
  GError* error = nullptr;
  const char* argv[] = {program, nullptr};
  GSubprocess* launcher = g_subprocess_newv(argv, G_SUBPROCESS_FLAGS_NONE, &error);
  g_free(program);
  if (launcher == nullptr) {
    // An empty error message is replaced, so the browser has a text to show.
    send(state, IPC_OPEN_FAILED, 0, error->message[0] != '\0' ? error->message : kServersFailed, "");
    g_error_free(error);
    return;
  }
  // Reaped when it exits; this program does not wait for it.
  g_subprocess_wait_async(launcher, nullptr, on_servers_exited, nullptr);
  g_object_unref(launcher);
}

void on_link_launched(GObject* source, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  GError* error = nullptr;
  if (!g_app_info_launch_uris_finish(G_APP_INFO(source), result, &error) && !state->closing)
    send(state, IPC_OPEN_FAILED, 0, error->message, "");
  g_clear_error(&error);
  g_application_release(G_APPLICATION(state->application));
}

// Hands the link to the desktop's default handler for its scheme. It has its own throttle time, so
// opening Servers does not use up the turn of a link.
void open_link(LocalSessionState* state, const char* url) {
  if (!local_throttle_accept(&state->last_link, g_get_monotonic_time())) return;
  const char* scheme = strlen(url) >= 6 && g_str_has_prefix(url, "https:") ? "https" : "http";
  GAppInfo* browser = g_app_info_get_default_for_uri_scheme(scheme);
  if (browser == nullptr) {
    send(state, IPC_OPEN_FAILED, 0, kNoBrowser, "");
    return;
  }
  // A one-element list on the stack whose data is the caller's string, so there is nothing to
  // free.
  GList uris = {const_cast<char*>(url), nullptr, nullptr};
  g_application_hold(G_APPLICATION(state->application));
  g_app_info_launch_uris_async(browser, &uris, nullptr, state->cancellable, on_link_launched, state);
  g_object_unref(browser);
}

// One message from the browser; false ends the session.
bool handle(LocalSessionState* state, guint32 type, guint32 number, const char* text1, const char* text2) {
  switch (local_browser_judge(type, number, text1, text2)) {
    case LOCAL_REQUEST_HOME:
      // Taken even while busy: the running lookup, or the open install dialog, then answers this
      // newer request.
      state->request = number;
      if (!state->busy) start_lookup(state, false);
      return true;
    case LOCAL_REQUEST_OPEN_SERVERS:
      open_servers(state);
      return true;
    case LOCAL_REQUEST_TAB_SOCKETS:
      return local_proxy_set_tab_sockets(state->proxy, number, text1, text2);
    case LOCAL_REQUEST_OPEN_LINK:
      open_link(state, text1);
      return true;
    case LOCAL_REQUEST_INSTALL_COMPANION:
      // Dropped without taking its number, unlike a home request, so no second dialog or lookup
      // starts.
      if (state->busy) return true;
      state->request = number;
      state->busy = true;
      show_install_dialog(state);
      return true;
    default:
      return false;
  }
}

// Reads one message per wake-up; if more are waiting, the loop calls again. The text pointers
// belong to the message, so it is released only after handle has returned. A failed read and a
// message that handle turns down end the session alike.
gboolean on_message(int fd, GIOCondition condition, gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  IpcMessage* message = ipc_receive_message(fd);
  bool keep = false;
  if (message != nullptr) {
    guint32 type = 0, number = 0;
    const char *text1 = nullptr, *text2 = nullptr;
    g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
    keep = handle(state, type, number, text1, text2);
    g_variant_unref(message);
  }
  if (keep) return G_SOURCE_CONTINUE;
  end_session(state);
  return G_SOURCE_REMOVE;
}

// GApplication warns when nothing handles "activate"; this session has no window to show then.
void on_activate(GApplication*, gpointer) {}

// Stays installed after the first signal because main removes both signal sources by id, and GLib
// complains about an id that no longer exists.
gboolean on_stop_signal(gpointer data) {
  auto* state = static_cast<LocalSessionState*>(data);
  if (state->watch != 0) g_source_remove(state->watch);
  end_session(state);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  char* this_pc_id = nullptr;
  {
    ServerProfile* this_pc = server_profile_new_this_pc();
    this_pc_id = g_strdup(this_pc->id);
    server_profile_free(this_pc);
  }
  bool valid = argc == 4 && strcmp(argv[1], this_pc_id) == 0 && strcmp(argv[2], "--attach") == 0;
  g_free(this_pc_id);
  if (!valid) {
    g_printerr("Usage: ivrel-vesk-local 00000000-0000-0000-0000-000000000001 --attach TRANSPORT-DIR\n");
    return 2;
  }
  // Must come before local_proxy_new: it leaves the socket file made there without access for
  // group and others.
  umask(077);
  // Turns off core dumps and keeps ordinary processes of the same user from attaching.
  prctl(PR_SET_DUMPABLE, 0);
  // A write to a peer that has hung up then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
  LocalSessionState state{};
  state.fd = ipc_claim_inherited_socket();
  if (state.fd < 0) {
    g_printerr("ivrel-vesk-local needs the browser's socket as descriptor 3.\n");
    return 2;
  }

  char* proxy_path = g_build_filename(argv[3], "proxy", nullptr);
  GError* error = nullptr;
  state.proxy = local_proxy_new(proxy_path, &error);
  if (state.proxy == nullptr) {
    // The socket is already claimed, so the browser can be told why the session never starts.
    ipc_send_message(state.fd, IPC_ERROR, 0, error->message, "");
    g_error_free(error);
    g_free(proxy_path);
    close(state.fd);
    return 1;
  }
  state.cancellable = g_cancellable_new();
  local_proxy_set_failure_callback(state.proxy, on_root_app_failure, &state);

  // Non-unique, so several sessions can run side by side instead of handing over to the first.
  state.application = gtk_application_new(kApplicationId, G_APPLICATION_NON_UNIQUE);
  g_signal_connect(state.application, "activate", G_CALLBACK(on_activate), nullptr);
  state.watch = g_unix_fd_add(state.fd, static_cast<GIOCondition>(G_IO_IN | G_IO_ERR | G_IO_HUP), on_message, &state);
  // The session's own hold, released by end_session; without it the loop would end at once, as
  // there is no window.
  g_application_hold(G_APPLICATION(state.application));
  guint term = g_unix_signal_add(SIGTERM, on_stop_signal, &state);
  guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, &state);

  // Sent before the loop runs, so these two precede any answer to a browser message. The proxy is
  // already listening by then.
  send(&state, IPC_SESSION_INFO, 1, "This PC", g_get_user_name());
  send(&state, IPC_PROXY_URI, 0, kProxyUri, "");
  int status = g_application_run(G_APPLICATION(state.application), 0, nullptr);

  g_source_remove(term);
  g_source_remove(interrupt);
  // After end_session the watch, proxy and descriptor are already cleared and these steps do
  // nothing; they matter when the loop returns without it.
  if (state.watch != 0) g_source_remove(state.watch);
  local_proxy_stop(state.proxy);
  if (state.fd >= 0) close(state.fd);
  g_clear_object(&state.application);
  g_clear_object(&state.cancellable);
  // Closing the listener leaves the socket file behind, and local_proxy_new fails on an existing
  // one.
  unlink(proxy_path);
  g_free(proxy_path);
  return status;
}
