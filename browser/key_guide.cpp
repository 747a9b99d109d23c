// The new-key guide's widgets: the operating-system cards and, for the chosen
// system, the steps with copyable command blocks. The commands are built in
// key_guide_commands.cpp; the private key never appears here.
#include "browser/key_guide.h"

#include "browser/key_guide_commands.h"

// The values index names[] in key_guide_new and bound its loop, so they must stay contiguous from
// 0 and in the same order as the names.
enum { KEY_GUIDE_LINUX = 0, KEY_GUIDE_WINDOWS = 1, KEY_GUIDE_MACOS = 2 };

// Appends a left-aligned label that wraps at about 65 characters. css_class may be NULL for plain
// body text.
static GtkWidget* guide_text(GtkWidget* box, const char* text, const char* css_class) {
  GtkWidget* label = gtk_label_new(text);
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_label_set_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_max_width_chars(GTK_LABEL(label), 65);
  if (css_class != NULL) gtk_widget_add_css_class(label, css_class);
  gtk_box_append(GTK_BOX(box), label);
  return label;
}

// The text comes from the button's own data, so the handler needs no link to the guide. Nothing
// here sets the label back: it reads "Copied" until key_guide_fill replaces the button.
static void key_guide_on_copy(GtkButton* button, gpointer data) {
  const char* command = (const char*)g_object_get_data(G_OBJECT(button), "command");
  gdk_clipboard_set_text(gtk_widget_get_clipboard(GTK_WIDGET(button)), command);
  gtk_button_set_label(button, "Copied");
}

// Appends the copy button first and the command text after it, either directly in box or folded
// away in an expander. Both the button and the label keep their own copy of command, so the caller
// may free it as soon as this returns.
static void key_guide_add_command(GtkWidget* box, const char* command, const char* button_label, gboolean in_expander) {
  GtkWidget* target = box;
  GtkWidget* expander = NULL;
  if (in_expander) {
    expander = gtk_expander_new("Show command");
    target = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    gtk_expander_set_child(GTK_EXPANDER(expander), target);
  }
  // The copy button stays outside the expander: copying needs no unfolding.
  GtkWidget* button = gtk_button_new_with_label(button_label);
  gtk_widget_set_halign(button, GTK_ALIGN_START);
  // The copy is freed together with the button. A borrowed pointer would dangle, because
  // key_guide_fill frees the setup command while the button is still on screen.
  g_object_set_data_full(G_OBJECT(button), "command", g_strdup(command), g_free);
  g_signal_connect(button, "clicked", G_CALLBACK(key_guide_on_copy), NULL);
  gtk_box_append(GTK_BOX(box), button);
  GtkWidget* code = gtk_label_new(command);
  gtk_label_set_xalign(GTK_LABEL(code), 0);
  gtk_label_set_wrap(GTK_LABEL(code), TRUE);
  // A base64 key is one long run without spaces. Wrapping at words alone could not break it and
  // the label would force the window wider.
  gtk_label_set_wrap_mode(GTK_LABEL(code), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(code), 65);
  gtk_label_set_selectable(GTK_LABEL(code), TRUE);
  gtk_widget_add_css_class(code, "setup-code");
  gtk_box_append(GTK_BOX(target), code);
  if (expander != NULL) gtk_box_append(GTK_BOX(box), expander);
}

static void add_linux_enable(GtkWidget* box) {
  guide_text(box,
             "Most Linux servers already have SSH enabled. If yours doesn’t, choose the command for your "
             "distribution:",
             NULL);
  static const struct {
    const char* title;
    const char* command;
  } examples[] = {
      {"Ubuntu / Debian example",
       "sudo apt-get update && sudo apt-get install -y openssh-server && sudo systemctl enable --now ssh"},
      {"Fedora example", "sudo dnf install -y openssh-server && sudo systemctl enable --now sshd"},
  };
  // Each distribution gets its own expander. The command is added with in_expander FALSE, since
  // button and text already sit inside one and a second fold would only hide the text again.
  for (const auto& example : examples) {
    GtkWidget* expander = gtk_expander_new(example.title);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
    key_guide_add_command(inner, example.command, "Copy Enable SSH Command", FALSE);
    gtk_expander_set_child(GTK_EXPANDER(expander), inner);
    gtk_box_append(GTK_BOX(box), expander);
  }
}

// Rebuilds the whole content box for one platform. The server, username and public key are
// borrowed from the guide's data and live as long as the guide, so they must not be freed here.
// Text from the previous platform is thrown away, not updated.
static void key_guide_fill(GtkWidget* guide, int platform) {
  GtkWidget* box = (GtkWidget*)g_object_get_data(G_OBJECT(guide), "content");
  const char* server = (const char*)g_object_get_data(G_OBJECT(guide), "server");
  const char* username = (const char*)g_object_get_data(G_OBJECT(guide), "username");
  const char* public_key = (const char*)g_object_get_data(G_OBJECT(guide), "public-key");
  // Takes the first child again on every pass, because removing a child invalidates any position
  // held in the list. The loop ends when the box is empty, and the removed buttons release their
  // command copies.
  for (GtkWidget* child; (child = gtk_widget_get_first_child(box)) != NULL;) gtk_box_remove(GTK_BOX(box), child);
  gboolean windows = platform == KEY_GUIDE_WINDOWS;
  const char* terminal = windows ? "PowerShell" : "Terminal";

  // Linux has two numbered steps, while Windows and macOS have three because they add one about
  // reaching the server. The number of the authorize heading further down depends on the same
  // test, so a new step means changing both.
  guide_text(box, platform == KEY_GUIDE_LINUX ? "1. Enable SSH, if necessary" : "1. Enable SSH", "heading");
  if (platform == KEY_GUIDE_LINUX) {
    add_linux_enable(box);
  } else if (windows) {
    guide_text(box, "On the Windows server, open PowerShell using Run as administrator, then run this command.", NULL);
    key_guide_add_command(box, key_guide_windows_enable_ssh_command(), "Copy Enable SSH Command", TRUE);
    guide_text(box, "2. Make the server reachable", "heading");
    guide_text(box,
               "On your trusted home or work network, open Settings → Network & internet → Wi-Fi or Ethernet → "
               "network properties, and choose Private.",
               NULL);
    guide_text(box,
               "Connect both devices to the same network. Use the Windows computer name or its IP address from "
               "Settings → Network & internet.",
               NULL);
  } else {
    guide_text(box,
               "On the server Mac, open System Settings → General → Sharing. Turn on Remote Login and allow your "
               "account in its details.",
               NULL);
    guide_text(box, "2. Make the server reachable", "heading");
    guide_text(box,
               "Connect both devices to the same network and keep the Mac awake. Use its .local hostname from "
               "Sharing, or its IP address from System Settings → Network.",
               NULL);
  }

  guide_text(box, platform == KEY_GUIDE_LINUX ? "2. Authorize this device" : "3. Authorize this device", "heading");
  char* sign_in = g_strdup_printf("On %s, sign in as %s. Run the setup command in %s.", server, username, terminal);
  guide_text(box, sign_in, NULL);
  g_free(sign_in);
  if (windows)
    guide_text(box,
               "If this account is an administrator, open PowerShell using Run as administrator with the same "
               "account.",
               NULL);
  // The builder returns NULL when the key line fails its check. The guide then shows a message in
  // place of the command but still goes on to the manual instructions below, and g_free accepts
  // the NULL.
  char* command = key_guide_build_authorize_command(public_key, windows);
  if (command != NULL)
    key_guide_add_command(box, command, "Copy Setup Command", TRUE);
  else
    guide_text(box, "Could not prepare the authorization command: invalid public key.", NULL);
  g_free(command);

  GtkWidget* yourself = gtk_expander_new("Or authorize the public key yourself");
  GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
  guide_text(inner,
             windows ? "Add the key to %USERPROFILE%\\.ssh\\authorized_keys for a standard account, or "
                       "%ProgramData%\\ssh\\administrators_authorized_keys for an administrator."
                     : "Add this public key to ~/.ssh/authorized_keys for your server account, or give it to your "
                       "administrator.",
             NULL);
  // Copies the complete key line as it was given to key_guide_new, with its comment if it has one,
  // rather than a command.
  key_guide_add_command(inner, public_key, "Copy Public Key", FALSE);
  gtk_expander_set_child(GTK_EXPANDER(yourself), inner);
  gtk_box_append(GTK_BOX(box), yourself);
  guide_text(box, "Only the public key is shared. Ivrel Vesk keeps the private key on this device.", NULL);
}

// Choosing another card fires this twice, once for the card that was switched off and once for the
// new one. Both calls update their check mark, but only the active card may go on, or the content
// would be filled for the platform just left.
static void key_guide_on_os_toggled(GtkToggleButton* card, gpointer data) {
  GtkWidget* guide = GTK_WIDGET(data);
  gboolean active = gtk_toggle_button_get_active(card);
  gtk_widget_set_visible(GTK_WIDGET(g_object_get_data(G_OBJECT(card), "check")), active);
  if (!active) return;
  // Looked up at each toggle because the editor attaches the button only after key_guide_new has
  // returned. It may be absent, and once made sensitive it is not disabled again here.
  GtkWidget* completion = (GtkWidget*)g_object_get_data(G_OBJECT(guide), "completion");
  if (completion != NULL) gtk_widget_set_sensitive(completion, TRUE);
  key_guide_fill(guide, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(card), "platform")));
}

// Starts with no card chosen: the content box stays empty and the completion button is left alone
// until the first toggle. The three strings are copied, so the caller keeps its own.
GtkWidget* key_guide_new(const char* server, const char* username, const char* public_key) {
  GtkWidget* guide = gtk_box_new(GTK_ORIENTATION_VERTICAL, 18);
  g_object_set_data_full(G_OBJECT(guide), "server", g_strdup(server), g_free);
  g_object_set_data_full(G_OBJECT(guide), "username", g_strdup(username), g_free);
  g_object_set_data_full(G_OBJECT(guide), "public-key", g_strdup(public_key), g_free);
  char* heading = g_strdup_printf("What is %s running?", server);
  guide_text(guide, heading, "heading");
  g_free(heading);

  GtkWidget* cards = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  gtk_box_set_homogeneous(GTK_BOX(cards), TRUE);
  static const char* const names[] = {"Linux", "Windows", "macOS"};
  GtkWidget* first = NULL;
  for (int platform = KEY_GUIDE_LINUX; platform <= KEY_GUIDE_MACOS; platform++) {
    GtkWidget* card = gtk_toggle_button_new();
    gtk_widget_add_css_class(card, "os-card");
    gtk_widget_set_size_request(card, -1, 76);
    gtk_widget_set_tooltip_text(card, names[platform]);
    // The card's child is an overlay, not a plain button label, so screen readers are given the
    // name explicitly. The -1 ends the property list.
    gtk_accessible_update_property(GTK_ACCESSIBLE(card), GTK_ACCESSIBLE_PROPERTY_LABEL, names[platform], -1);
    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), gtk_label_new(names[platform]));
    GtkWidget* check = gtk_image_new_from_icon_name("object-select-symbolic");
    gtk_widget_set_halign(check, GTK_ALIGN_END);
    gtk_widget_set_valign(check, GTK_ALIGN_START);
    gtk_widget_set_visible(check, FALSE);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), check);
    gtk_button_set_child(GTK_BUTTON(card), overlay);
    // The number is packed into the pointer itself. Linux is 0 and so is stored as NULL, which
    // reads back as 0, the right value.
    g_object_set_data(G_OBJECT(card), "platform", GINT_TO_POINTER(platform));
    // A borrowed pointer without a destroy function: the image belongs to the overlay inside this
    // same card and lives as long as the card does.
    g_object_set_data(G_OBJECT(card), "check", check);
    // The first card leads the group and the later ones join it, which makes the toggles
    // exclusive: activating one switches off the other.
    if (first == NULL)
      first = card;
    else
      gtk_toggle_button_set_group(GTK_TOGGLE_BUTTON(card), GTK_TOGGLE_BUTTON(first));
    g_signal_connect(card, "toggled", G_CALLBACK(key_guide_on_os_toggled), guide);
    gtk_box_append(GTK_BOX(cards), card);
  }
  gtk_box_append(GTK_BOX(guide), cards);
  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 14);
  // key_guide_fill reads this without a NULL check, so it has to be set before a card can be
  // toggled. The box itself is owned by the guide, its parent.
  g_object_set_data(G_OBJECT(guide), "content", content);
  gtk_box_append(GTK_BOX(guide), content);
  return guide;
}
