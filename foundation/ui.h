// Small GTK helpers the desktop programs share so their windows look and
// behave alike.
#pragma once

#include <gtk/gtk.h>

G_BEGIN_DECLS

#define UI_RESOURCE_PREFIX "/dev/ivrelgroup/VadurUzor"
#define UI_STYLESHEET_RESOURCE UI_RESOURCE_PREFIX "/Browser.css"
#define UI_WINDOW_ICON_NAME "dev.ivrelgroup.VadurUzor.Linux"

void ui_set_margins(GtkWidget* widget, int margin);
// Shows a non-blocking alert; message and detail are shown literally.
GtkWidget* ui_show_alert(GtkWindow* parent, const char* message, const char* detail);
GtkWidget* ui_icon_button_new(const char* icon_name, const char* label, GCallback clicked, gpointer data);
// Once, before the first window.
void ui_init_style(void);

G_END_DECLS
