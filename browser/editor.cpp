// The server editor window: the form page (name, host, username, port,
// authentication, key file) and the page that sets up a new key. It makes at
// most one key per editor and never reads or writes servers.ini: saving goes
// through the store's save hook to the launcher, which also refreshes the
// selector's list.
#include "browser/editor.h"

#include "browser/editor_rules.h"
#include "browser/key_guide.h"
#include "browser/window.h"
#include "foundation/ui.h"

// State of one editor window, owned by that window through its "editor" object data. The widget
// pointers are borrowed from the window's tree, and the signal handlers receive this struct as
// their data. The context is not owned and must outlive the window.
typedef struct {
  BrowserContext* context;
  // A private copy, or a new profile when adding. It does not point into the store's list, which a
  // successful save replaces.
  ServerProfile* working;
  GtkWidget* window;
  GtkWidget* name_entry;
  GtkWidget* host_entry;
  GtkWidget* port_entry;
  GtkWidget* username_entry;
  GtkWidget* auth_dropdown;
  GtkWidget* key_entry;
  GtkWidget* error_label;
  GtkWidget* setup_button;
  GtkWidget* choose_button;
  GtkWidget* stack;
  // The key made in this editor (unset until then).
  char* public_key;
  char* private_key_path;
  // Goes along with a key-file request, so that closing the editor can call off the answer.
  GCancellable* cancellable;
} ServerEditor;

// Runs when the window releases its data. Cancelling here as well covers gtk_window_destroy after
// a save, which does not emit close-request. Cancelling twice is harmless.
static void editor_free(gpointer data) {
  ServerEditor* editor = (ServerEditor*)data;
  g_cancellable_cancel(editor->cancellable);
  g_object_unref(editor->cancellable);
  server_profile_free(editor->working);
  g_free(editor->public_key);
  g_free(editor->private_key_path);
  g_free(editor);
}

// The selected row number is used directly as the enum value, so the rows listed in
// selector_editor_open must keep the order of EditorAuthChoice.
static EditorAuthChoice editor_auth(ServerEditor* editor) {
  return (EditorAuthChoice)gtk_drop_down_get_selected(GTK_DROP_DOWN(editor->auth_dropdown));
}

// The text belongs to the entry and is valid only until the entry changes, so a caller that needs
// it longer must copy it.
static const char* entry_text(GtkWidget* entry) { return gtk_editable_get_text(GTK_EDITABLE(entry)); }

// The error label exists only on the form page, so the editor switches back there; otherwise a
// failed save from the key page would show nothing.
static void editor_show_error(ServerEditor* editor, const char* text) {
  gtk_label_set_text(GTK_LABEL(editor->error_label), text);
  gtk_stack_set_visible_child_name(GTK_STACK(editor->stack), "form");
}

// Matches the key controls to the chosen authentication. The key entry stays visible but is
// editable only for an existing private key; a password needs neither of the two buttons.
static void editor_update_auth(ServerEditor* editor) {
  EditorAuthChoice choice = editor_auth(editor);
  gtk_widget_set_sensitive(editor->key_entry, choice == EDITOR_AUTH_PRIVATE_KEY);
  gtk_widget_set_visible(editor->choose_button, choice == EDITOR_AUTH_PRIVATE_KEY);
  gtk_widget_set_visible(editor->setup_button, choice == EDITOR_AUTH_NEW_KEY);
}

static void editor_on_auth_changed(GObject* dropdown, GParamSpec* pspec, gpointer data) {
  editor_update_auth((ServerEditor*)data);
}

static void editor_show_key_setup(ServerEditor* editor);

// Serves both the form's Save button and the final button of the key page. With a new key
// selected, Save on the form only leads to the key page. The final button then calls this again
// while "setup" is the visible page, so the test fails and the profile is really saved.
static void editor_save(ServerEditor* editor) {
  if (editor_auth(editor) == EDITOR_AUTH_NEW_KEY &&
      g_strcmp0(gtk_stack_get_visible_child_name(GTK_STACK(editor->stack)), "form") == 0) {
    editor_show_key_setup(editor);
    return;
  }
  // The form only borrows the entries' texts, so it must be used before any of those entries
  // change.
  EditorForm form = {entry_text(editor->name_entry), entry_text(editor->host_entry), entry_text(editor->username_entry),
                     entry_text(editor->port_entry), entry_text(editor->key_entry),  editor_auth(editor)};
  ServerProfile* profile = editor_profile_from_form(editor->working, &form);
  GError* error = NULL;
  // Validation comes first, so an invalid profile never reaches the launcher. The first step that
  // fails fills error, and the save is skipped if validation was that step.
  if (server_profile_validate(profile, &error) && server_store_save(&editor->context->store, profile, FALSE, &error)) {
    // This may free the editor, so only the local profile is touched afterwards.
    gtk_window_destroy(GTK_WINDOW(editor->window));
  } else {
    editor_show_error(editor, error != NULL ? error->message : "");
    g_clear_error(&error);
  }
  server_profile_free(profile);
}

static void editor_on_save(GtkButton* button, gpointer data) { editor_save((ServerEditor*)data); }

static void editor_on_cancel(GtkButton* button, gpointer data) {
  // Closing instead of destroying makes the window emit close-request, which cancels a key-file
  // request.
  gtk_window_close(GTK_WINDOW(((ServerEditor*)data)->window));
}

// Only the page changes. A key that was already made stays in the editor and is used again when
// the key page is reopened.
static void editor_on_back(GtkButton* button, gpointer data) {
  ServerEditor* editor = (ServerEditor*)data;
  gtk_stack_set_visible_child_name(GTK_STACK(editor->stack), "form");
}

static void editor_on_setup(GtkButton* button, gpointer data) { editor_show_key_setup((ServerEditor*)data); }

static void editor_on_choose(GtkButton* button, gpointer data) {
  ServerEditor* editor = (ServerEditor*)data;
  BrowserLauncherOps* ops = &editor->context->launcher;
  // The operation is looked up at each click, because the launcher operations are set to NULL once
  // the selector has become a server window.
  if (ops->choose_key_file != NULL)
    ops->choose_key_file(GTK_WINDOW(editor->window), editor->key_entry, editor->cancellable);
}

static gboolean editor_on_close_request(GtkWindow* window, gpointer data) {
  // A key-file answer still on its way must not reach a closed editor.
  g_cancellable_cancel(((ServerEditor*)data)->cancellable);
  // FALSE lets GTK go on and destroy the window.
  return FALSE;
}

// Prepares the key page: checks the fields that the guide needs, makes the key if there is none
// yet, and builds the page from the current form. Each failure goes through editor_show_error and
// leaves the user on the form.
static void editor_show_key_setup(ServerEditor* editor) {
  const char* host = entry_text(editor->host_entry);
  const char* username = entry_text(editor->username_entry);
  if (host[0] == '\0' || username[0] == '\0') {
    editor_show_error(editor, "Enter the server hostname and username first.");
    return;
  }
  // Only the first successful visit makes a key. Going back, changing the host and returning shows
  // the same public key, while a failed attempt leaves public_key unset so that the next visit
  // tries again.
  if (editor->public_key == NULL) {
    BrowserLauncherOps* ops = &editor->context->launcher;
    GError* error = NULL;
    char *path = NULL, *key = NULL;
    if (ops->generate_key == NULL || !ops->generate_key(&path, &key, &error)) {
      editor_show_error(editor,
                        error != NULL && error->message[0] != '\0' ? error->message : "Could not generate a key.");
      g_clear_error(&error);
      return;
    }
    // The editor takes over both strings and editor_free releases them. They are stored only on
    // success, so either both are set or neither is.
    editor->private_key_path = path;
    editor->public_key = key;
  }
  // editor_save reads the path from this entry, even though it is insensitive in new-key mode. It
  // is written on each visit, as the user may have chosen another file in between.
  gtk_editable_set_text(GTK_EDITABLE(editor->key_entry), editor->private_key_path);

  // The page is rebuilt because name, host or username may have changed since the last visit. The
  // old one is removed first to keep the name "setup" unique in the stack.
  GtkWidget* old = gtk_stack_get_child_by_name(GTK_STACK(editor->stack), "setup");
  if (old != NULL) gtk_stack_remove(GTK_STACK(editor->stack), old);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 20);
  ui_set_margins(box, 24);
  GtkWidget* back = gtk_button_new_with_label("Back");
  gtk_widget_set_halign(back, GTK_ALIGN_START);
  g_signal_connect(back, "clicked", G_CALLBACK(editor_on_back), editor);
  gtk_box_append(GTK_BOX(box), back);
  char* name = g_strstrip(g_strdup(entry_text(editor->name_entry)));
  // A name of only spaces counts as empty. With the name "  " and the host "db1", the guide is
  // given "db1"; with the name " Work " it is given "Work".
  char* server = g_strstrip(g_strdup(name[0] != '\0' ? name : host));
  GtkWidget* guide = key_guide_new(server, username, editor->public_key);
  g_free(name);
  g_free(server);
  gtk_box_append(GTK_BOX(box), guide);
  GtkWidget* done = gtk_button_new_with_label("I’ve Authorized the Key — Save Server");
  gtk_widget_add_css_class(done, "suggested-action");
  // The button starts disabled and is attached to the guide as "completion", which gives the guide
  // a way to reach it. The data holds no reference; the button belongs to the box.
  gtk_widget_set_sensitive(done, FALSE);
  g_object_set_data(G_OBJECT(guide), "completion", done);
  g_signal_connect(done, "clicked", G_CALLBACK(editor_on_save), editor);
  gtk_box_append(GTK_BOX(box), done);
  GtkWidget* scroller = gtk_scrolled_window_new();
  // No sideways scrolling: the content has to fit the width, and only the height scrolls.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scroller), box);
  gtk_stack_add_named(GTK_STACK(editor->stack), scroller, "setup");
  // The guide gets more room than the form's initial width of 460. editor_on_back does not shrink
  // the window again.
  gtk_window_set_default_size(GTK_WINDOW(editor->window), 650, 720);
  gtk_stack_set_visible_child_name(GTK_STACK(editor->stack), "setup");
}

// A label above its entry.
static GtkWidget* labelled_entry(GtkWidget* parent, const char* label, const char* text) {
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
  GtkWidget* caption = gtk_label_new(label);
  gtk_label_set_xalign(GTK_LABEL(caption), 0);
  gtk_box_append(GTK_BOX(box), caption);
  GtkWidget* entry = gtk_entry_new();
  // A new profile may have unset fields, so NULL is shown as an empty entry.
  gtk_editable_set_text(GTK_EDITABLE(entry), text != NULL ? text : "");
  // The caption is a separate widget that is not linked to the entry, so assistive tools need the
  // label set here too.
  gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  // Enter in the entry triggers the window's default widget, which is the form's Save button.
  gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
  gtk_box_append(GTK_BOX(box), entry);
  gtk_box_append(GTK_BOX(parent), box);
  return entry;
}

// Opens the editor for a copy of profile, or for a new server when profile is NULL. The caller
// keeps its profile and gets nothing back: the window looks after itself until it is closed or a
// save succeeds.
void selector_editor_open(BrowserContext* context, const ServerProfile* profile) {
  ServerEditor* editor = g_new0(ServerEditor, 1);
  editor->context = context;
  editor->working = profile != NULL ? server_profile_copy(profile) : server_profile_new();
  editor->cancellable = g_cancellable_new();
  GtkWidget* window = gtk_window_new();
  editor->window = window;
  // From here on the window owns the editor, so no other code frees it.
  g_object_set_data_full(G_OBJECT(window), "editor", editor, editor_free);
  gtk_window_set_modal(GTK_WINDOW(window), TRUE);
  if (context->selector_window != NULL)
    gtk_window_set_transient_for(GTK_WINDOW(window), GTK_WINDOW(context->selector_window));
  gtk_window_set_title(GTK_WINDOW(window), profile != NULL ? "Configure Server" : "Add Server");
  gtk_window_set_default_size(GTK_WINDOW(window), 460, -1);
  g_signal_connect(window, "close-request", G_CALLBACK(editor_on_close_request), editor);

  editor->stack = gtk_stack_new();
  gtk_stack_set_transition_type(GTK_STACK(editor->stack), GTK_STACK_TRANSITION_TYPE_SLIDE_LEFT_RIGHT);
  GtkWidget* form = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  ui_set_margins(form, 24);
  const ServerProfile* p = editor->working;
  editor->name_entry = labelled_entry(form, "Friendly name", p->name);
  editor->host_entry = labelled_entry(form, "SSH hostname or IP address", p->host);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(row), TRUE);
  editor->username_entry = labelled_entry(row, "Username", p->username);
  char* port = g_strdup_printf("%d", p->port);
  editor->port_entry = labelled_entry(row, "SSH port", port);
  g_free(port);
  gtk_box_append(GTK_BOX(form), row);

  static const char* const items[] = {"Private key", "Password", "Set Up a New Key", NULL};
  editor->auth_dropdown = gtk_drop_down_new_from_strings(items);
  gtk_accessible_update_property(GTK_ACCESSIBLE(editor->auth_dropdown), GTK_ACCESSIBLE_PROPERTY_LABEL, "Authentication",
                                 -1);
  // A stored profile maps to password or private key. Setting up a new key is never preselected,
  // as it is an action of this editor and not a stored kind of authentication.
  gtk_drop_down_set_selected(GTK_DROP_DOWN(editor->auth_dropdown), p->authentication == SERVER_AUTH_PASSWORD
                                                                       ? EDITOR_AUTH_PASSWORD
                                                                       : EDITOR_AUTH_PRIVATE_KEY);
  gtk_box_append(GTK_BOX(form), editor->auth_dropdown);
  editor->key_entry = labelled_entry(form, "Private key file", p->key_file);
  editor->choose_button = gtk_button_new_with_label("Choose key file…");
  g_signal_connect(editor->choose_button, "clicked", G_CALLBACK(editor_on_choose), editor);
  gtk_box_append(GTK_BOX(form), editor->choose_button);
  editor->setup_button = gtk_button_new_with_label("Set Up a New Key…");
  g_signal_connect(editor->setup_button, "clicked", G_CALLBACK(editor_on_setup), editor);
  gtk_box_append(GTK_BOX(form), editor->setup_button);
  GtkWidget* note = gtk_label_new("Passwords and key passphrases are requested when connecting and are not saved.");
  gtk_label_set_wrap(GTK_LABEL(note), TRUE);
  // Wrapped labels otherwise ask for their whole text's width.
  gtk_label_set_max_width_chars(GTK_LABEL(note), 50);
  gtk_label_set_xalign(GTK_LABEL(note), 0);
  gtk_widget_add_css_class(note, "dim-label");
  gtk_box_append(GTK_BOX(form), note);
  editor->error_label = gtk_label_new("");
  gtk_label_set_wrap(GTK_LABEL(editor->error_label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(editor->error_label), 50);
  gtk_label_set_xalign(GTK_LABEL(editor->error_label), 0);
  gtk_widget_add_css_class(editor->error_label, "error");
  gtk_box_append(GTK_BOX(form), editor->error_label);

  GtkWidget* buttons = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
  gtk_widget_set_halign(buttons, GTK_ALIGN_END);
  GtkWidget* cancel = gtk_button_new_with_label("Cancel");
  g_signal_connect(cancel, "clicked", G_CALLBACK(editor_on_cancel), editor);
  gtk_box_append(GTK_BOX(buttons), cancel);
  GtkWidget* save = gtk_button_new_with_label("Save");
  gtk_widget_add_css_class(save, "suggested-action");
  g_signal_connect(save, "clicked", G_CALLBACK(editor_on_save), editor);
  gtk_box_append(GTK_BOX(buttons), save);
  gtk_box_append(GTK_BOX(form), buttons);
  gtk_window_set_default_widget(GTK_WINDOW(window), save);

  // editor_save and editor_show_error rely on the page name "form", so it must be changed in all
  // of these places together.
  gtk_stack_add_named(GTK_STACK(editor->stack), form, "form");
  gtk_window_set_child(GTK_WINDOW(window), editor->stack);
  // Connected only now, after the initial selection, because the handler uses the key entry and
  // both buttons, which must exist by then. The direct call that follows sets their first state.
  g_signal_connect(editor->auth_dropdown, "notify::selected", G_CALLBACK(editor_on_auth_changed), editor);
  editor_update_auth(editor);
  gtk_widget_grab_focus(editor->name_entry);
  gtk_window_present(GTK_WINDOW(window));
}
