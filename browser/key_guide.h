// The new-key guide shown in the server editor: the user picks the server's
// operating system and gets the steps to enable SSH and a setup command that
// authorizes the new public key. It only shows and copies text; the
// commands themselves are built in key_guide_commands.h.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

// The guide for this server name, username and public key line. The editor
// sets its completion button as data "completion"; choosing a system makes
// that button sensitive.
GtkWidget* key_guide_new(const char* server, const char* username, const char* public_key);

G_END_DECLS
