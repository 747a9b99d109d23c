// Prompt windows of the pairing program. The asking thread owns the
// PairingPrompt and sleeps on its condition variable; the main thread builds
// the window, and whichever button or close request comes first completes
// it. The password entry is emptied as soon as its text has been taken.
#include "pairing/pairing_prompt.h"

#include <gtk/gtk.h>
#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>

#include "foundation/ui.h"
#include "pairing/pairing_error.h"

namespace {

// Lives on the stack of pairing_prompt_show. The mutex guards entered, accepted and done, which
// pass from the main thread to the asking thread; runtime and question are set before the prompt
// is posted and do not change afterwards.
struct PairingPrompt {
  PairingRuntime* runtime;
  const PairingQuestion* question;
  std::string entered;
  bool done = false;
  bool accepted = false;
  std::mutex mutex;
  std::condition_variable wake;
  GtkWidget* window = nullptr;    // main thread only
  GtkWidget* password = nullptr;  // main thread only
};

// The prompt window on screen; main thread only.
GtkWidget* open_prompt_window = nullptr;

// Runs on the main thread, from a button, a close request or a prompt that found the pairing
// cancelled. The first call decides the answer and a later one changes nothing.
void pairing_prompt_complete(PairingPrompt* prompt, bool accepted) {
  std::lock_guard<std::mutex> hold(prompt->mutex);
  if (prompt->done) return;
  prompt->accepted = accepted;
  // Without a password entry, or when no window was built, entered stays empty. The entry is
  // cleared on refusal too, but its text is copied out only on acceptance.
  if (prompt->password != nullptr) {
    if (accepted) prompt->entered = gtk_editable_get_text(GTK_EDITABLE(prompt->password));
    gtk_editable_set_text(GTK_EDITABLE(prompt->password), "");
  }
  if (prompt->window != nullptr) {
    if (open_prompt_window == prompt->window) open_prompt_window = nullptr;
    GtkWidget* window = prompt->window;
    // Both pointers are dropped before the destroy call, because the password entry goes away with
    // its window. gtk_window_destroy does not emit close-request, so this function is not entered
    // again while it holds the non-recursive mutex.
    prompt->window = nullptr;
    prompt->password = nullptr;
    gtk_window_destroy(GTK_WINDOW(window));
  }
  // Must stay last. Once done is set and the mutex released, the asking thread may return and end
  // the prompt's life, so nothing may use the prompt after that.
  prompt->done = true;
  prompt->wake.notify_all();
}

void pairing_prompt_on_cancel(GtkButton*, gpointer data) {
  pairing_prompt_complete(static_cast<PairingPrompt*>(data), false);
}

void pairing_prompt_on_accept(GtkButton*, gpointer data) {
  pairing_prompt_complete(static_cast<PairingPrompt*>(data), true);
}

// Completing the prompt has already destroyed the window; TRUE keeps GTK's default handler from
// destroying it a second time.
gboolean pairing_prompt_on_close_request(GtkWindow*, gpointer data) {
  pairing_prompt_complete(static_cast<PairingPrompt*>(data), false);
  return TRUE;
}

// gtk_label_new takes plain text, so characters such as < and & in a question appear as they are
// and are not read as markup.
GtkWidget* new_label(const std::string& text) {
  GtkWidget* label = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  return label;
}

// Idle callback on the main loop. Reading the question through a pointer works because the asking
// thread stays blocked, and so keeps it alive, until the prompt is completed.
gboolean pairing_prompt_present(gpointer data) {
  auto* prompt = static_cast<PairingPrompt*>(data);
  // A cancellation can arrive after the question was posted but before this callback runs.
  // pairing_prompt_close_open then finds no window to close, so the waiting thread has to be
  // released here.
  if (prompt->runtime->cancelled.load()) {
    pairing_prompt_complete(prompt, false);
    return G_SOURCE_REMOVE;
  }
  const PairingQuestion& q = *prompt->question;
  GtkWidget* window = gtk_window_new();
  gtk_window_set_title(GTK_WINDOW(window), (q.title + " \u2014 Ivrel Vesk").c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 520, -1);

  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  ui_set_margins(box, 28);
  GtkWidget* title = new_label(q.title);
  gtk_widget_add_css_class(title, "title-1");
  gtk_box_append(GTK_BOX(box), title);
  GtkWidget* message = new_label(q.message);
  gtk_label_set_wrap(GTK_LABEL(message), TRUE);
  gtk_label_set_selectable(GTK_LABEL(message), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(message), 64);
  gtk_box_append(GTK_BOX(box), message);
  if (q.password) {
    prompt->password = gtk_password_entry_new();
    gtk_password_entry_set_show_peek_icon(GTK_PASSWORD_ENTRY(prompt->password), TRUE);
    gtk_box_append(GTK_BOX(box), prompt->password);
  }
  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  GtkWidget* accept = gtk_button_new_with_label(q.accept_label.c_str());
  gtk_box_append(GTK_BOX(buttons), cancel);
  gtk_box_append(GTK_BOX(buttons), accept);
  gtk_box_append(GTK_BOX(box), buttons);
  gtk_window_set_child(GTK_WINDOW(window), box);

  g_signal_connect(cancel, "clicked", G_CALLBACK(pairing_prompt_on_cancel), prompt);
  g_signal_connect(accept, "clicked", G_CALLBACK(pairing_prompt_on_accept), prompt);
  g_signal_connect(window, "close-request", G_CALLBACK(pairing_prompt_on_close_request), prompt);

  prompt->window = window;
  open_prompt_window = window;
  gtk_window_present(GTK_WINDOW(window));
  // Cancel takes the focus even when there is a password entry, so an Enter pressed by reflex
  // refuses instead of accepting.
  gtk_widget_grab_focus(cancel);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string pairing_prompt_show(PairingRuntime& runtime, const PairingQuestion& question) {
  PairingPrompt prompt;
  prompt.runtime = &runtime;
  prompt.question = &question;
  // Posted before the mutex is taken. If the main thread completes the prompt first, done is
  // already true and the wait below returns at once; the predicate also covers spurious wake-ups.
  pairing_post_to_main(pairing_prompt_present, &prompt);
  std::unique_lock<std::mutex> hold(prompt.mutex);
  prompt.wake.wait(hold, [&] { return prompt.done; });
  std::string answer;
  if (prompt.accepted && !runtime.cancelled.load()) answer = prompt.entered;
  // The answer has its own copy by now, so wiping entered leaves it intact.
  OPENSSL_cleanse(prompt.entered.data(), prompt.entered.size());
  if (!prompt.accepted || runtime.cancelled.load()) pairing_fail(PAIRING_TEXT_CANCELLED);
  return answer;
}

// Closing, unlike destroying, emits close-request, and that handler is what wakes the asking
// thread.
void pairing_prompt_close_open(void) {
  if (open_prompt_window != nullptr) gtk_window_close(GTK_WINDOW(open_prompt_window));
}
