// The UI helpers on a real Wayland compositor: the rig's headless weston.
// GTK runs in this process, pointed at that compositor.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "foundation/ui.h"
#include "tests/support/weston_fixture.h"

using namespace ivrel::test;

namespace {

// Starts the compositor once for the whole test program and initialises GTK against it. A failure
// is kept in ready_ and why_ instead of being thrown, so each test can report the reason.
class Compositor : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      weston_ = std::make_unique<WestonFixture>();
    } catch (const std::runtime_error& e) {
      why_ = e.what();
      return;
    }
    // GTK picks its display while it initialises, so the environment has to be complete before
    // gtk_init_check.
    for (const auto& [name, value] : weston_->env()) g_setenv(name.c_str(), value.c_str(), TRUE);
    // Without DISPLAY, GTK cannot fall back to an X server on the machine that runs the tests.
    g_unsetenv("DISPLAY");
    g_unsetenv("IVREL_VESK_DECORATION_LAYOUT");
    ready_ = gtk_init_check();
    if (!ready_) why_ = "GTK could not open the compositor's display:\n" + weston_->log();
  }
  void TearDown() override { weston_.reset(); }
  static bool ready_;
  static std::string why_;

 private:
  std::unique_ptr<WestonFixture> weston_;
};
bool Compositor::ready_ = false;
std::string Compositor::why_;

// Registers the environment during static initialisation, before the tests start. GoogleTest takes
// ownership and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new Compositor);

class UiTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no GTK call is made without a display.
  void SetUp() override { ASSERT_TRUE(Compositor::ready_) << Compositor::why_; }
};

// g_object_get returns a new string that the caller must free; a null value becomes an empty
// string.
std::string string_property(gpointer object, const char* name) {
  char* value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string s = value ? value : "";
  g_free(value);
  return s;
}

TEST_F(UiTest, AlertShowsFormatCharactersLiterally) {
  GtkWidget* parent = gtk_window_new();
  // Used as a format string, these texts would make printf read arguments that were not passed,
  // and %n would even write through one. The properties must hold them unchanged.
  GtkWidget* dialog = ui_show_alert(GTK_WINDOW(parent), "100% %s %n", "server said 50% %s %n %x");
  ASSERT_TRUE(GTK_IS_MESSAGE_DIALOG(dialog));
  EXPECT_EQ(string_property(dialog, "text"), "100% %s %n");
  EXPECT_EQ(string_property(dialog, "secondary-text"), "server said 50% %s %n %x");
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(parent));
  EXPECT_TRUE(gtk_widget_get_visible(dialog)) << "shown without waiting for an answer";
  gtk_window_destroy(GTK_WINDOW(dialog));
  gtk_window_destroy(GTK_WINDOW(parent));
}

TEST_F(UiTest, IconButtonKeepsItsLabelWithoutHandler) {
  int clicks = 0;
  GtkWidget* with =
      ui_icon_button_new("list-add-symbolic", "Add server", G_CALLBACK(+[](GtkButton*, int* n) { (*n)++; }), &clicks);
  GtkWidget* without = ui_icon_button_new("go-home-symbolic", "Home page", nullptr, nullptr);
  // New widgets carry a floating reference and these have no parent to take it, so the test takes
  // it and drops it at the end.
  g_object_ref_sink(with);
  g_object_ref_sink(without);
  g_signal_emit_by_name(with, "clicked");
  // With a null handler the click must simply do nothing, and the count stays at 1.
  g_signal_emit_by_name(without, "clicked");
  EXPECT_EQ(clicks, 1);
  EXPECT_STREQ(gtk_widget_get_tooltip_text(without), "Home page");
  // Returns null when the label matches, otherwise a newly allocated description of the
  // difference.
  char* mismatch =
      gtk_test_accessible_check_property(GTK_ACCESSIBLE(without), GTK_ACCESSIBLE_PROPERTY_LABEL, "Home page");
  EXPECT_EQ(mismatch, nullptr) << mismatch;
  g_free(mismatch);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  ui_set_margins(box, 12);
  EXPECT_EQ(gtk_widget_get_margin_top(box), 12);
  EXPECT_EQ(gtk_widget_get_margin_bottom(box), 12);
  EXPECT_EQ(gtk_widget_get_margin_start(box), 12);
  EXPECT_EQ(gtk_widget_get_margin_end(box), 12);
  g_object_ref_sink(box);
  g_object_unref(box);
  g_object_unref(with);
  g_object_unref(without);
}

TEST_F(UiTest, StyleSheetLoadsCleanlyAndLayoutFollowsTheVariable) {
  GtkSettings* settings = gtk_settings_get_default();
  std::string desktop_layout = string_property(settings, "gtk-decoration-layout");
  ui_init_style();
  EXPECT_EQ(string_property(settings, "gtk-decoration-layout"), desktop_layout) << "unset keeps the desktop's";
  EXPECT_STREQ(gtk_window_get_default_icon_name(), "dev.ivrelgroup.VadurUzor.Linux");
  EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                      "dev.ivrelgroup.VadurUzor.Linux"))
      << "the window icon comes from the bundle";

  // Applies the style a second time, now with the variable set: it is read on each call and
  // overrides the desktop's layout.
  g_setenv("IVREL_VESK_DECORATION_LAYOUT", "close,minimize:", TRUE);
  ui_init_style();
  g_unsetenv("IVREL_VESK_DECORATION_LAYOUT");
  EXPECT_EQ(string_property(settings, "gtk-decoration-layout"), "close,minimize:");

  GBytes* css = g_resources_lookup_data(UI_STYLESHEET_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(css, nullptr) << "the stylesheet is in the resource bundle";
  EXPECT_GT(g_bytes_get_size(css), 0u);
  g_bytes_unref(css);
  GtkCssProvider* provider = gtk_css_provider_new();
  int errors = 0;
  // Connected before the load, because the signal is emitted while the sheet is being parsed. A
  // provider of the test's own makes these errors visible.
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider*, GtkCssSection* section, GError* error, int* n) {
                     char* where = gtk_css_section_to_string(section);
                     ADD_FAILURE() << where << ": " << error->message;
                     g_free(where);
                     (*n)++;
                   }),
                   &errors);
  gtk_css_provider_load_from_resource(provider, UI_STYLESHEET_RESOURCE);
  EXPECT_EQ(errors, 0);
  g_object_unref(provider);
}

}  // namespace
