// The session window's dialogs: trusting the server's host key, the sudo
// password for a socket that needs root, and installing the companion.
// Each answers the controller (or the browser) exactly once.
#include <cstring>

#include "foundation/ipc.h"
#include "foundation/ui.h"
#include "foundation/companion_release.h"
#include "session/companion.h"
#include "session/window.h"

namespace {

// Builds the three prompts a session window can raise and carries the user's choice back. Host-key
// and sudo prompts hold a prompt id for the controller; their buttons and close handlers meet in
// one finishing function, which takes the prompt off its window list, answers with that id and
// destroys the dialog. The install prompt instead sends its outcome to the browser, and cancelling
// its cancellable also ends it. session_dialogs_close_all refuses whatever is still on the two
// lists, so these must match the open dialogs.
struct HostKeyDialog {
  SessionWindow* window;
  GtkWidget* dialog;
  uint32_t prompt_id;
  char* fingerprint;
};

// Belongs to its dialog: it is attached to the widget with g_free as destroy function, so it dies
// with the window and must not be freed by hand.
struct SudoDialog {
  SessionWindow* window;
  GtkWidget* dialog;
  GtkWidget* entry;
  uint32_t prompt_id;
};

// Keeps its own reference to the cancellable beside the window's, so the handler can still be
// disconnected after the window has dropped or replaced its one.
struct InstallPrompt {
  SessionWindow* window;
  GtkWidget* dialog;
  GCancellable* cancellable;
  gulong cancelled_handler;
};

// Sets the dialog modal, and transient only if the session window already exists; without one it
// stands alone.
GtkWidget* dialog_window(SessionWindow* window, const char* title) {
  GtkWidget* dialog = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(dialog), title);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  if (window->window) gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(window->window));
  return dialog;
}

// The width is a limit in characters, past which the text wraps. Selectable text lets the user
// copy a fingerprint for comparison.
GtkWidget* wrapping_label(const char* text, int width_chars, bool selectable) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), width_chars);
  gtk_label_set_selectable(GTK_LABEL(label), selectable);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// ---------------------------------------------------------------- host key

void finish_host_key(HostKeyDialog* prompt, bool accept) {
  SessionWindow* window = prompt->window;
  // Unlinking comes before the free below; session_dialogs_close_all loops until this list is
  // empty and would otherwise meet a dead prompt again.
  window->host_key_dialogs = g_list_remove(window->host_key_dialogs, prompt);
  if (window->controller) session_ctl_answer_host_key(window->controller, prompt->prompt_id, accept);
  gtk_window_destroy(GTK_WINDOW(prompt->dialog));
  g_free(prompt->fingerprint);
  // The prompt is gone from here on, so no caller may touch it after this function.
  g_free(prompt);
}

void on_host_key_cancel(GtkButton*, gpointer data) { finish_host_key(static_cast<HostKeyDialog*>(data), false); }

// Closing the window counts as a refusal. TRUE stops GTK's default close handling, since the
// dialog has already been destroyed here.
gboolean on_host_key_close(GtkWindow*, gpointer data) {
  finish_host_key(static_cast<HostKeyDialog*>(data), false);
  return TRUE;
}

void on_host_key_accept(GtkButton*, gpointer data) {
  auto* prompt = static_cast<HostKeyDialog*>(data);
  SessionWindow* window = prompt->window;
  // A window that is shutting down must not store a new trusted key, so a late click is answered
  // as a refusal.
  if (window->closing) {
    finish_host_key(prompt, false);
    return;
  }
  // The new fingerprint goes into a copy first. The window's own profile changes only after the
  // store has saved it, so a failed save leaves the old key in memory too.
  ServerProfile* copy = server_profile_copy(window->profile);
  server_profile_set_text(&copy->host_key_fingerprint, prompt->fingerprint);
  GError* error = nullptr;
  bool saved = server_store_save_host_key(&window->app->store, copy, &error);
  server_profile_free(copy);
  if (saved) {
    server_profile_set_text(&window->profile->host_key_fingerprint, prompt->fingerprint);
  } else {
    ui_show_alert(window->window ? GTK_WINDOW(window->window) : nullptr, "Could not save trusted key", error->message);
    g_error_free(error);
  }
  // A failed save also refuses the key: the connection goes ahead only with a fingerprint that was
  // stored.
  finish_host_key(prompt, saved);
}

// -------------------------------------------------------------------- sudo

void answer_sudo(SudoDialog* prompt, bool submit) {
  SessionWindow* window = prompt->window;
  const char* typed = gtk_editable_get_text(GTK_EDITABLE(prompt->entry));
  // Submitting an empty field does nothing and leaves the dialog open. Cancelling passes this test
  // even when the field is empty, which session_dialogs_close_all needs for its loop to end.
  if (submit && typed[0] == '\0') return;
  // The text returned by the entry belongs to the entry, so it is copied before the field is
  // cleared. A null password tells the controller that the user cancelled.
  char* password = submit ? g_strdup(typed) : nullptr;
  gtk_editable_set_text(GTK_EDITABLE(prompt->entry), "");
  if (window->controller) session_ctl_answer_sudo(window->controller, prompt->prompt_id, password);
  server_profile_free_secret(password);
  // This list holds the dialog widgets, not the prompts, unlike the host-key list. The entry must
  // be removed while prompt is still valid, because destroying the dialog frees it.
  window->sudo_dialogs = g_list_remove(window->sudo_dialogs, prompt->dialog);
  gtk_window_destroy(GTK_WINDOW(prompt->dialog));  // frees the prompt
}

// Finds the prompt from the widget alone, for the close handler and for session_dialogs_close_all,
// which have just the dialog.
SudoDialog* sudo_prompt_of(GtkWidget* dialog) {
  return static_cast<SudoDialog*>(g_object_get_data(G_OBJECT(dialog), "sudo-prompt"));
}

void on_sudo_submit(GtkWidget*, gpointer data) { answer_sudo(static_cast<SudoDialog*>(data), true); }

void on_sudo_cancel(GtkButton*, gpointer data) { answer_sudo(static_cast<SudoDialog*>(data), false); }

gboolean on_sudo_close(GtkWindow* dialog, gpointer) {
  answer_sudo(sudo_prompt_of(GTK_WIDGET(dialog)), false);
  return TRUE;
}

// ----------------------------------------------------------------- install

void answer_install(InstallPrompt* prompt, int response) {
  SessionWindow* window = prompt->window;
  // Disconnecting first keeps a later cancel from calling back with a freed prompt. The plain
  // signal call is used because g_cancellable_disconnect would deadlock when this runs inside the
  // "cancelled" handler.
  g_signal_handler_disconnect(prompt->cancellable, prompt->cancelled_handler);
  // The window's reference is dropped only if it still points to this prompt's cancellable; a
  // newer prompt may have put its own there.
  if (window->install_cancellable == prompt->cancellable) g_clear_object(&window->install_cancellable);
  g_object_unref(prompt->cancellable);
  gtk_window_destroy(GTK_WINDOW(prompt->dialog));
  if (!window->closing) {
    // Only response 1, the Install button, starts an installation. Cancel (0), cancellation (-1)
    // and closing the dialog (a negative GTK response) all take the other branch, which clears
    // busy and tells the browser there is no homepage. While the window is closing, neither
    // message is sent.
    if (response == 1 && window->controller) {
      session_window_send(window, IPC_INSTALL_STARTED, window->request_number, "", "");
      companion_setup_install(window->controller, window->request_number);
    } else {
      window->busy = false;
      session_window_send(window, IPC_NO_HOMEPAGE, window->request_number, "", "");
    }
  }
  // Balances the hold taken in session_dialog_install; the application may quit after this if
  // nothing else keeps it running.
  g_application_release(G_APPLICATION(window->app->application));
  g_free(prompt);
}

void on_install_response(GtkDialog*, int response, gpointer data) {
  answer_install(static_cast<InstallPrompt*>(data), response);
}

// Runs inside g_cancellable_cancel, on the thread that calls it, so cancelling must happen on the
// GTK thread.
void on_install_cancelled(GCancellable*, gpointer data) { answer_install(static_cast<InstallPrompt*>(data), -1); }

}  // namespace

void session_dialog_host_key(SessionWindow* window, uint32_t prompt_id, const char* fingerprint) {
  const ServerProfile* profile = window->profile;
  // Any non-empty saved fingerprint selects the "changed" wording; the two values are not compared
  // here. With nothing saved, the first-contact text is shown.
  bool changed = profile->host_key_fingerprint && profile->host_key_fingerprint[0];
  auto* prompt = g_new0(HostKeyDialog, 1);
  prompt->window = window;
  prompt->prompt_id = prompt_id;
  // The prompt outlives this call, so it keeps its own copy, which is also what gets stored on
  // acceptance.
  prompt->fingerprint = g_strdup(fingerprint);
  unsigned port = static_cast<unsigned>(profile->port);
  char* text = changed ? g_strdup_printf(
                             "The identity of %s:%u has changed. Someone could be impersonating this server. A "
                             "server reinstall or intentional key replacement can also cause this. Verify the new "
                             "fingerprint through a trusted channel before replacing the saved key.\n\nSaved: "
                             "%s\nReceived: %s",
                             profile->host, port, profile->host_key_fingerprint, fingerprint)
                       : g_strdup_printf(
                             "No trusted key is saved for %s:%u. Verify this fingerprint with the server "
                             "administrator or another trusted source before connecting.\n\n%s",
                             profile->host, port, fingerprint);
  prompt->dialog = dialog_window(window, changed ? "Warning: SSH Server Key Changed" : "Trust This SSH Server?");
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  ui_set_margins(box, 24);
  gtk_box_append(GTK_BOX(box), wrapping_label(text, 65, true));
  g_free(text);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* accept = gtk_button_new_with_label(changed ? "Replace Saved Key and Connect" : "Trust and Connect");
  if (changed) gtk_widget_add_css_class(accept, "destructive-action");
  gtk_box_append(GTK_BOX(row), cancel);
  gtk_box_append(GTK_BOX(row), accept);
  gtk_box_append(GTK_BOX(box), row);
  gtk_window_set_child(GTK_WINDOW(prompt->dialog), box);
  // Cancel is the default widget and later takes the focus, so pressing Enter at once refuses the
  // key rather than trusting it.
  gtk_window_set_default_widget(GTK_WINDOW(prompt->dialog), cancel);
  g_signal_connect(cancel, "clicked", G_CALLBACK(on_host_key_cancel), prompt);
  g_signal_connect(accept, "clicked", G_CALLBACK(on_host_key_accept), prompt);
  g_signal_connect(prompt->dialog, "close-request", G_CALLBACK(on_host_key_close), prompt);
  // Listed before it is shown, so a teardown from here on finds the prompt and answers it.
  window->host_key_dialogs = g_list_append(window->host_key_dialogs, prompt);
  gtk_window_present(GTK_WINDOW(prompt->dialog));
  gtk_widget_grab_focus(cancel);
}

void session_dialog_sudo(SessionWindow* window, uint32_t prompt_id, const char* socket_path) {
  auto* prompt = g_new0(SudoDialog, 1);
  prompt->window = window;
  prompt->prompt_id = prompt_id;
  prompt->dialog = dialog_window(window, "Administrator Access");
  // Hands ownership to the dialog. Everything below may use prompt as long as the dialog lives.
  g_object_set_data_full(G_OBJECT(prompt->dialog), "sudo-prompt", prompt, g_free);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  ui_set_margins(box, 24);
  char* text = g_strdup_printf("Enter the sudo password for %s on %s to open %s.", window->profile->username,
                               server_profile_display_name(window->profile), socket_path);
  gtk_box_append(GTK_BOX(box), wrapping_label(text, 55, false));
  g_free(text);
  prompt->entry = gtk_password_entry_new();
  gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(prompt->entry), TRUE);
  gtk_accessible_update_property(GTK_ACCESSIBLE(prompt->entry), GTK_ACCESSIBLE_PROPERTY_LABEL, "Sudo password", -1);
  gtk_box_append(GTK_BOX(box), prompt->entry);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(row, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* connect = gtk_button_new_with_label("Connect");
  gtk_widget_add_css_class(connect, "suggested-action");
  gtk_box_append(GTK_BOX(row), cancel);
  gtk_box_append(GTK_BOX(row), connect);
  gtk_box_append(GTK_BOX(box), row);
  gtk_window_set_child(GTK_WINDOW(prompt->dialog), box);
  gtk_window_set_default_widget(GTK_WINDOW(prompt->dialog), connect);
  g_signal_connect(connect, "clicked", G_CALLBACK(on_sudo_submit), prompt);
  // Enter in the password field submits just as the button does; the handler ignores which widget
  // called it, so one function serves both.
  g_signal_connect(prompt->entry, "activate", G_CALLBACK(on_sudo_submit), prompt);
  g_signal_connect(cancel, "clicked", G_CALLBACK(on_sudo_cancel), prompt);
  // No prompt is passed here; on_sudo_close looks it up on the dialog.
  g_signal_connect(prompt->dialog, "close-request", G_CALLBACK(on_sudo_close), nullptr);
  window->sudo_dialogs = g_list_append(window->sudo_dialogs, prompt->dialog);
  gtk_window_present(GTK_WINDOW(prompt->dialog));
  gtk_widget_grab_focus(prompt->entry);
}

void session_dialog_install(SessionWindow* window) {
  // A hidden window is not used as parent. own_browser_start hides it once the browser runs, and
  // the question then has to appear on its own.
  GtkWindow* parent = window->window && gtk_widget_get_visible(window->window) ? GTK_WINDOW(window->window) : nullptr;
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                             "Install Ivrel Dazi on %s?", server_profile_display_name(window->profile));
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog),
                                           "Ivrel Dazi is downloaded from %s and installed for the server account. "
                                           "On Windows and macOS, sign in to that account’s desktop before "
                                           "installing.",
                                           companion_release_host());
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Cancel", 0);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "Install", 1);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  auto* prompt = g_new0(InstallPrompt, 1);
  prompt->window = window;
  prompt->dialog = dialog;
  prompt->cancellable = g_cancellable_new();
  // Adds a second reference, so prompt and window each drop their own. Whoever cancels through the
  // window's field thereby answers this prompt.
  g_set_object(&window->install_cancellable, prompt->cancellable);
  prompt->cancelled_handler =
      g_signal_connect(prompt->cancellable, "cancelled", G_CALLBACK(on_install_cancelled), prompt);
  g_signal_connect(dialog, "response", G_CALLBACK(on_install_response), prompt);
  // Keeps the application running while the question is open, even with the session window hidden;
  // answer_install releases it.
  g_application_hold(G_APPLICATION(window->app->application));
  gtk_window_present(GTK_WINDOW(dialog));
}

// Each call unlinks the head of its list, so both loops end. The controller must still be set if
// the refusals are to reach it. An open install question is not on either list and is left alone.
void session_dialogs_close_all(SessionWindow* window) {
  while (window->host_key_dialogs) finish_host_key(static_cast<HostKeyDialog*>(window->host_key_dialogs->data), false);
  while (window->sudo_dialogs) answer_sudo(sudo_prompt_of(static_cast<GtkWidget*>(window->sudo_dialogs->data)), false);
}
