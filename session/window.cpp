// The session window: activation, connecting, the controller's events, the
// browser's messages, links and the server selector, and teardown.
#include "session/window.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/ipc.h"
#include "foundation/loopback_relay.h"
#include "foundation/ui.h"
#include "session/browser_link.h"
#include "session/companion.h"

namespace {

// Carries one session from the first activation to the end of the process. Activation builds the
// window and connects, at once unless the profile uses a password. The controller's events come
// back through session_window_on_event, which opens dialogs, sets up the relay and browser, or
// passes the event on to the browser. Browser messages arrive through session_window_on_message
// and are judged before they are acted on. SessionWindow holds the state both directions share,
// and once teardown sets its closing flag, later events and activations are ignored. Clean-up then
// cancels the exit timer and removes the socket file.
constexpr char kConnecting[] = "Connecting securely…";
constexpr char kConnectionFailed[] = "SSH connection failed.";
constexpr char kNoBrowserSession[] = "Could not create an isolated browser session.";
constexpr char kWaitForLink[] = "Please wait a moment before opening another link.";
constexpr char kInvalidLink[] = "The link is not a valid HTTP or HTTPS address.";
constexpr char kNoDefaultBrowser[] =
    "No default browser is configured for this link. Choose one in your desktop settings.";
// The pool's shutdown removes what it installed on the server; a server
// that no longer answers must not keep the process alive past this.
constexpr guint kExitBoundMs = 7500;

// Lives from open_link to on_link_launched, which frees it. It holds a reference to info, while
// window is only borrowed.
struct LinkLaunch {
  SessionWindow* window;
  GAppInfo* info;
};

// The caller frees the result with g_free in both cases, which is why the fallback is duplicated.
// A null or zero-length message gives the fallback.
char* error_text(const SshError& error, const char* fallback) {
  if (!error.message || error.message_length == 0) return g_strdup(fallback);
  return browser_link_text(error.message, static_cast<gssize>(error.message_length));
}

// Undoes what connect_now did to the window: the button works again and the window is visible.
// Without an entry there is nothing to type, so the button offers a plain retry.
void show_entry(SessionWindow* window, bool shown) {
  gtk_widget_set_visible(window->entry, shown);
  gtk_button_set_label(GTK_BUTTON(window->connect), shown ? "Connect" : "Try Again");
  gtk_widget_set_sensitive(window->connect, TRUE);
  gtk_widget_set_visible(window->connect, TRUE);
  gtk_window_present(GTK_WINDOW(window->window));
  if (shown) gtk_widget_grab_focus(window->entry);
}

// Serves the first attempt and each retry, so an earlier controller is dropped before a new one is
// made.
void connect_now(SessionWindow* window) {
  session_ctl_disconnect(window->controller);
  window->controller = nullptr;
  // The entry owns the text it returns, so it is copied before the entry is emptied. A retry with
  // a password therefore needs it typed again.
  char* secret = g_strdup(gtk_editable_get_text(GTK_EDITABLE(window->entry)));
  gtk_editable_set_text(GTK_EDITABLE(window->entry), "");
  // The window goes along as the callback's data, which is how session_window_on_event finds it
  // again.
  window->controller =
      session_ctl_connect(window->profile, secret, window->app->helpers_dir, session_window_on_event, window);
  server_profile_free_secret(secret);
  session_window_set_status(window, kConnecting);
  gtk_widget_set_sensitive(window->connect, FALSE);
  gtk_widget_set_visible(window->window, FALSE);
}

void on_connect_clicked(GtkButton*, gpointer data) { connect_now(static_cast<SessionWindow*>(data)); }

// TRUE stops GTK's default handler from destroying the window, since teardown has already done so.
gboolean on_close_request(GtkWindow*, gpointer data) {
  session_window_teardown(static_cast<SessionWindow*>(data));
  return TRUE;
}

// Runs once from the main loop. Several may be queued by failed sends, but teardown returns early
// after the first.
gboolean teardown_later(gpointer data) {
  session_window_teardown(static_cast<SessionWindow*>(data));
  return G_SOURCE_REMOVE;
}

gboolean exit_bound_reached(gpointer data) {
  auto* window = static_cast<SessionWindow*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id must be cleared or
  // session_window_clean_up would remove a source that no longer exists.
  window->exit_timer = 0;
  window->forced_exit = true;
  g_application_quit(G_APPLICATION(window->app->application));
  return G_SOURCE_REMOVE;
}

// Clearing proxy_ready makes a later EVENT_FAILED count as a failed connection again. The path
// string stays, to be replaced by the next proxy_ready or unlinked once more at clean-up.
void undo_proxy_socket(SessionWindow* window) {
  if (window->relay) {
    loopback_relay_stop(window->relay);
    window->relay = nullptr;
  }
  if (window->proxy_path) unlink(window->proxy_path);
  window->proxy_ready = false;
}

// Each step runs only if the one before it succeeded, and ok turns true only at the very end. Any
// failure therefore falls through to the shared path below, which shows the reason, undoes the
// relay and offers a retry.
void proxy_ready(SessionWindow* window, const SessionEvent* event) {
  GError* error = nullptr;
  bool ok = false;
  GUri* uri = event->proxy_url ? g_uri_parse(event->proxy_url, G_URI_FLAGS_HAS_PASSWORD, &error) : nullptr;
  // An attached browser already exists, so the preparation of an own one is skipped.
  if (uri && (window->attached || own_browser_prepare(window, &error))) {
    g_free(window->proxy_path);
    window->proxy_path = g_build_filename(window->work_dir, "proxy", nullptr);
    window->relay =
        loopback_relay_new(window->proxy_path, static_cast<guint16>(g_uri_get_port(uri)), nullptr, nullptr, &error);
    if (window->relay) {
      window->proxy_ready = true;
      if (window->attached) {
        session_window_send(window, IPC_SESSION_INFO, 0, server_profile_display_name(window->profile),
                            window->profile->username);
        session_window_send(window, IPC_PROXY_URI, 0, event->proxy_url, "");
        gtk_widget_set_visible(window->window, FALSE);
        ok = true;
      } else {
        ok = own_browser_start(window, event->proxy_url, &error);
      }
    }
  }
  if (uri) g_uri_unref(uri);
  if (ok) return;
  // A missing proxy URL leaves error null, so the general text stands in for it.
  session_window_set_status(window, error && error->message[0] ? error->message : kNoBrowserSession);
  g_clear_error(&error);
  undo_proxy_socket(window);
  // The controller's proxy runs on; Try Again replaces it with a new one.
  show_entry(window, window->profile->authentication == SERVER_AUTH_PASSWORD);
}

void connection_failed(SessionWindow* window, const SessionEvent* event) {
  char* message = error_text(event->error, kConnectionFailed);
  g_printerr("SSH connection failed: %s\n", message);
  session_window_set_status(window, message);
  g_free(message);
  // The entry is shown only where typing can help: for a password, or for a key that needs its
  // passphrase. Other failures of a key profile offer just the retry button.
  bool ask = window->profile->authentication == SERVER_AUTH_PASSWORD ||
             (event->error.kind == SSH_ERROR_SSH && event->error.code == SSH_CODE_KEY_LOCKED);
  show_entry(window, ask);
}

// Without a browser connection, an error is shown in the window and other events are dropped.
void forward_event(SessionWindow* window, const SessionEvent* event) {
  bool has_error = event->error.kind != SSH_ERROR_NONE;
  if (window->browser_fd < 0) {
    if (!has_error) return;
    char* message = error_text(event->error, kConnectionFailed);
    session_window_set_status(window, message);
    g_free(message);
    gtk_widget_set_sensitive(window->connect, TRUE);
    return;
  }
  char* url = event->address ? address_user_url(event->address, event->address->url) : nullptr;
  char* message = has_error ? error_text(event->error, "") : nullptr;
  // The number sent is the window's latest, not the event's own. If request 4 starts a lookup and
  // request 5 arrives while it runs, the one answer goes out as 5. Events that belong to no
  // request carry 0.
  session_window_send(window, static_cast<uint32_t>(event->type), event->request_number ? window->request_number : 0,
                      url, message);
  g_free(url);
  g_free(message);
}

// May run after teardown, because the hold taken in open_link keeps the application alive. The
// closing flag and the descriptor are therefore checked before the failure is reported.
void on_link_launched(GObject*, GAsyncResult* result, gpointer data) {
  auto* launch = static_cast<LinkLaunch*>(data);
  SessionWindow* window = launch->window;
  GError* error = nullptr;
  if (!g_app_info_launch_uris_finish(launch->info, result, &error)) {
    if (!window->closing && window->browser_fd >= 0)
      session_window_send(window, IPC_OPEN_FAILED, 0, error->message, "");
    g_error_free(error);
  }
  g_object_unref(launch->info);
  // Balances the hold in open_link. It comes after the last use of the window, as the application
  // may end once nothing holds it.
  g_application_release(G_APPLICATION(window->app->application));
  g_free(launch);
}

void open_link(SessionWindow* window, const char* text) {
  if (!browser_link_accept_link(&window->last_link, g_get_monotonic_time())) {
    session_window_send(window, IPC_OPEN_FAILED, 0, kWaitForLink, "");
    return;
  }
  WebAddress* address = address_parse_input(text, nullptr, nullptr);
  if (!address) {
    session_window_send(window, IPC_OPEN_FAILED, 0, kInvalidLink, "");
    return;
  }
  // The colon matters: "https:" must be the scheme itself, and every other accepted address is
  // opened as http.
  const char* scheme = g_str_has_prefix(address->url, "https:") ? "https" : "http";
  GAppInfo* info = g_app_info_get_default_for_uri_scheme(scheme);
  if (!info) {
    session_window_send(window, IPC_OPEN_FAILED, 0, kNoDefaultBrowser, "");
    address_free(address);
    return;
  }
  // A one-element list on the stack, so there is no list to free.
  GList uris = {address->url, nullptr, nullptr};
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  auto* launch = g_new(LinkLaunch, 1);
  launch->window = window;
  launch->info = info;
  g_application_hold(G_APPLICATION(window->app->application));
  g_app_info_launch_uris_async(info, &uris, G_APP_LAUNCH_CONTEXT(context), nullptr, on_link_launched, launch);
  g_object_unref(context);
  address_free(address);
}

void open_servers(SessionWindow* window) {
  // A request that comes too soon is dropped without an answer, unlike in open_link.
  if (!browser_link_accept_servers(&window->last_servers, g_get_monotonic_time())) return;
  GtkWindow* parent = window->window && gtk_widget_get_visible(window->window) ? GTK_WINDOW(window->window) : nullptr;
  if (!window->app->exe_dir) {
    ui_show_alert(parent, "Could not open Select Server", "Could not locate the app.");
    return;
  }
  char* launcher = g_build_filename(window->app->exe_dir, "ivrel-vesk", nullptr);
  GError* error = nullptr;
  GSubprocess* process = g_subprocess_new(G_SUBPROCESS_FLAGS_NONE, &error, launcher, nullptr);
  // Dropping the reference does not end the child, so the selector runs on by itself.
  if (process)
    g_object_unref(process);
  else
    ui_show_alert(parent, "Could not open Select Server", error->message);
  g_clear_error(&error);
  g_free(launcher);
}

void handle_message(SessionWindow* window, IpcMessage* message) {
  guint32 type = 0;
  guint32 number = 0;
  const char* text1 = nullptr;
  const char* text2 = nullptr;
  g_variant_get(message, IPC_MESSAGE_READ_FORMAT, &type, &number, &text1, &text2);
  BrowserLinkState state{window->controller != nullptr, window->proxy_ready};
  switch (browser_link_judge(type, number, text1, text2, state)) {
    case BROWSER_VIOLATION:
      session_window_teardown(window);
      break;
    case BROWSER_HOME_REQUEST:
      // Stored even while busy: no second lookup starts, and the running one answers with this
      // newer number.
      window->request_number = number;
      if (!window->busy) {
        window->busy = true;
        session_ctl_request_homepage(window->controller, number);
      }
      break;
    case BROWSER_CLOSING:
      // Set before teardown, which then leaves the browser to finish by itself instead of killing
      // it.
      window->browser_closing = true;
      session_window_teardown(window);
      break;
    case BROWSER_OPEN_SERVERS:
      open_servers(window);
      break;
    case BROWSER_TAB_SOCKETS:
      // A refused update ends the session just as a violation does.
      if (!session_ctl_update_socket_tab(window->controller, number, text1, text2)) session_window_teardown(window);
      break;
    case BROWSER_OPEN_LINK:
      open_link(window, text1);
      break;
    case BROWSER_INSTALL_COMPANION:
      if (window->busy) break;  // not answered: the request in progress answers
      // Stored only after the busy check, so an ignored installation does not change the number
      // that the pending answer will carry.
      window->request_number = number;
      window->busy = true;
      session_dialog_install(window);
      break;
  }
}

}  // namespace

void session_window_set_status(SessionWindow* window, const char* text) {
  // There is no label before activation or after teardown.
  if (!window->status) return;
  char* valid = browser_link_text(text, -1);
  gtk_label_set_text(GTK_LABEL(window->status), valid);
  g_free(valid);
}

// Does nothing without a browser connection. A failed send queues the teardown instead of running
// it, because callers such as proxy_ready go on using the window, and some are inside a controller
// callback.
void session_window_send(SessionWindow* window, uint32_t type, uint32_t number, const char* text1, const char* text2) {
  if (window->browser_fd < 0) return;
  if (browser_link_send(window->browser_fd, type, number, text1, text2)) return;
  g_printerr("Could not send message %u to the browser: %s\n", type, g_strerror(errno));
  // Attached, the browser socket is all there is; an own browser's end is
  // handled by its process watch.
  if (window->attached && !window->closing) g_idle_add(teardown_later, window);
}

void session_window_activate(GApplication* application, gpointer data) {
  auto* window = static_cast<SessionWindow*>(data);
  if (window->closing) return;
  // Later activations build nothing. They bring an own browser forward or raise a visible window,
  // and a window hidden during connecting stays hidden.
  if (window->window) {
    if (window->browser)
      session_window_send(window, IPC_ACTIVATE, 0, "", "");
    else if (gtk_widget_get_visible(window->window))
      gtk_window_present(GTK_WINDOW(window->window));
    return;
  }
  ui_init_style();
  window->window = gtk_application_window_new(GTK_APPLICATION(application));
  gtk_window_set_title(GTK_WINDOW(window->window), server_profile_display_name(window->profile));
  gtk_window_set_default_size(GTK_WINDOW(window->window), 460, 300);
  gtk_window_set_titlebar(GTK_WINDOW(window->window), gtk_header_bar_new());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  ui_set_margins(box, 32);
  bool password = window->profile->authentication == SERVER_AUTH_PASSWORD;
  window->status = gtk_label_new(password ? "SSH password" : "Private key passphrase");
  gtk_label_set_wrap(GTK_LABEL(window->status), TRUE);
  window->entry = gtk_password_entry_new();
  gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(window->entry), TRUE);
  // Enter in the entry presses the default widget, which is set to the Connect button below.
  g_object_set(window->entry, "activates-default", TRUE, nullptr);
  window->connect = gtk_button_new_with_label("Connect");
  gtk_widget_add_css_class(window->connect, "suggested-action");
  gtk_box_append(GTK_BOX(box), window->status);
  gtk_box_append(GTK_BOX(box), window->entry);
  gtk_box_append(GTK_BOX(box), window->connect);
  gtk_window_set_child(GTK_WINDOW(window->window), box);
  gtk_window_set_default_widget(GTK_WINDOW(window->window), window->connect);
  g_signal_connect(window->connect, "clicked", G_CALLBACK(on_connect_clicked), window);
  g_signal_connect(window->window, "close-request", G_CALLBACK(on_close_request), window);
  if (password) {
    gtk_window_present(GTK_WINDOW(window->window));
    gtk_widget_grab_focus(window->entry);
  } else {
    // A key is first tried with an empty secret and no window on screen. The entry appears only if
    // connection_failed finds the key locked.
    gtk_widget_set_visible(window->entry, FALSE);
    connect_now(window);
  }
}

void session_window_on_event(SessionController*, const SessionEvent* event, void* data) {
  auto* window = static_cast<SessionWindow*>(data);
  if (window->closing) return;
  switch (event->type) {
    case EVENT_SUDO_NEEDED:
      session_dialog_sudo(window, event->prompt_id,
                          event->address && event->address->socket_path ? event->address->socket_path : "");
      return;
    case EVENT_HOST_KEY:
      session_dialog_host_key(window, event->prompt_id, event->fingerprint);
      return;
    case EVENT_PROXY_READY:
      proxy_ready(window, event);
      return;
    case EVENT_FAILED:
      // Before the proxy is ready a failure concerns the connection itself and belongs in the
      // window. Afterwards it is passed on like other events.
      if (!window->proxy_ready) {
        connection_failed(window, event);
        return;
      }
      break;
    case EVENT_HOMEPAGE:
    case EVENT_NO_HOMEPAGE:
      // Only the lookup's or the installation's own answer ends the request.
      window->busy = false;
      break;
    default:
      break;
  }
  forward_event(window, event);
}

gboolean session_window_on_message(gint fd, GIOCondition, gpointer data) {
  auto* window = static_cast<SessionWindow*>(data);
  IpcMessage* message = ipc_receive_message(fd);
  if (!message) {
    // A null message with errno 0 is an orderly end of the stream. errno is read first, before
    // another call can change it.
    bool end_of_stream = errno == 0;
    // The return value removes this source, so teardown must not find its id and remove it a
    // second time.
    window->browser_watch = 0;
    // An own browser that merely closes its end does not stop the session here, but a read error
    // does. For an attached browser either one ends it.
    if (!end_of_stream || window->attached) session_window_teardown(window);
    return G_SOURCE_REMOVE;
  }
  handle_message(window, message);
  g_variant_unref(message);
  // Handling the message may have torn the window down, which removes the watch and clears its id.
  return window->browser_watch ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void session_window_teardown(SessionWindow* window) {
  if (window->closing) return;
  // Set before anything is undone, so events or nested calls set off by the steps below return at
  // once.
  window->closing = true;
  if (window->install_cancellable) g_cancellable_cancel(window->install_cancellable);
  session_dialogs_close_all(window);
  if (window->browser_watch) {
    g_source_remove(window->browser_watch);
    window->browser_watch = 0;
  }
  if (window->browser_fd >= 0) {
    close(window->browser_fd);
    window->browser_fd = -1;
  }
  session_ctl_disconnect(window->controller);
  window->controller = nullptr;
  if (window->relay) {
    loopback_relay_stop(window->relay);
    window->relay = nullptr;
  }
  if (window->browser && !window->browser_closing) g_subprocess_force_exit(window->browser);
  if (window->window) {
    GtkWidget* widget = window->window;
    // The pointers are cleared before the widgets are destroyed, so code that runs during the
    // destruction sees no window or label.
    window->window = nullptr;
    window->status = window->entry = window->connect = nullptr;
    gtk_window_destroy(GTK_WINDOW(widget));
  }
  // The main loop keeps running after teardown, and this timer bounds how long that can last.
  window->exit_timer = g_timeout_add(kExitBoundMs, exit_bound_reached, window);
  if (!window->browser) own_browser_release_name(window);
}

// The timer id is still set only if the program ended before the bound was reached.
void session_window_clean_up(SessionWindow* window) {
  if (window->exit_timer) {
    g_source_remove(window->exit_timer);
    window->exit_timer = 0;
  }
  if (window->proxy_path) unlink(window->proxy_path);
  if (!window->attached) own_browser_clean_up(window);
}
