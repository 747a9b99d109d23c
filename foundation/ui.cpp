/*
 * Builds small GTK widgets and sets the look shared by the whole process. ui_init_style works on
 * the default display, so GTK must be initialised before it runs; the other functions act on
 * single widgets and keep no state between calls. Returned widgets carry no extra reference for
 * the caller.
 */
#include "foundation/ui.h"

void ui_set_margins(GtkWidget* widget, int margin) {
  gtk_widget_set_margin_top(widget, margin);
  gtk_widget_set_margin_bottom(widget, margin);
  gtk_widget_set_margin_start(widget, margin);
  gtk_widget_set_margin_end(widget, margin);
}

GtkWidget* ui_show_alert(GtkWindow* parent, const char* message, const char* detail) {
  // Both texts can carry server or system text: never use them as formats.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_CLOSE, "%s", message ? message : "");
  if (detail != NULL && detail[0] != '\0')
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail);
  if (parent != NULL) gtk_window_set_transient_for(GTK_WINDOW(dialog), parent);
  // Any response, closing the window included, destroys the dialog, so the returned pointer is
  // valid only until then.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_window_destroy), NULL);
  gtk_window_present(GTK_WINDOW(dialog));
  return dialog;
}

GtkWidget* ui_icon_button_new(const char* icon_name, const char* label, GCallback clicked, gpointer data) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon_name);
  gtk_widget_set_tooltip_text(button, label);
  // The button shows only an icon, so the label serves as tooltip and as the name screen readers
  // announce; -1 ends the property list.
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, label, -1);
  if (clicked != NULL) g_signal_connect(button, "clicked", clicked, data);
  return button;
}

void ui_init_style(void) {
  const char* layout = g_getenv("IVREL_VESK_DECORATION_LAYOUT");
  // An unset variable leaves the desktop's own button layout in place.
  if (layout != NULL) g_object_set(gtk_settings_get_default(), "gtk-decoration-layout", layout, NULL);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_resource(provider, UI_STYLESHEET_RESOURCE);
  gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                             GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The display keeps its own reference to the provider, so the styles stay.
  g_object_unref(provider);
  // The window icon is App.png from the bundle; desktops without an
  // installed icon of that name still find it there.
  GtkIconTheme* icons = gtk_icon_theme_get_for_display(gdk_display_get_default());
  if (!gtk_icon_theme_has_icon(icons, UI_WINDOW_ICON_NAME))
    gtk_icon_theme_add_resource_path(icons, UI_RESOURCE_PREFIX "/icons");
  gtk_window_set_default_icon_name(UI_WINDOW_ICON_NAME);
}
