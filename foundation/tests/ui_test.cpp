// The UI helpers on a real Wayland compositor (weston, headless), started by
// the test with its own runtime directory.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "foundation/ui.h"
#include "tests/support/test_env.h"

using namespace ivrel::test;

namespace {

class Compositor : public ::testing::Environment {
 public:
  void SetUp() override {
    chmod(runtime_.path().c_str(), 0700);
    weston_ = Subprocess({.argv = {"weston", "--backend=headless-backend.so", "--socket=wayland-ivrel-ui",
                                   "--idle-time=0", "--no-config"},
                          .env_set = {{"XDG_RUNTIME_DIR", runtime_.path()}},
                          .stdout_path = runtime_.file("weston.log"),
                          .stderr_path = runtime_.file("weston.err")});
    if (!wait_for_unix(runtime_.file("wayland-ivrel-ui"), std::chrono::seconds(15))) return;
    g_setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), TRUE);
    g_setenv("WAYLAND_DISPLAY", "wayland-ivrel-ui", TRUE);
    g_setenv("GDK_BACKEND", "wayland", TRUE);
    g_setenv("GSK_RENDERER", "cairo", TRUE);
    g_unsetenv("IVREL_VESK_DECORATION_LAYOUT");
    ready_ = gtk_init_check();
  }
  void TearDown() override { weston_.stop(); }
  static bool ready_;

 private:
  TempDir runtime_{"ivrel-weston-"};
  Subprocess weston_;
};
bool Compositor::ready_ = false;

const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new Compositor);

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Compositor::ready_) GTEST_SKIP() << "weston did not start";
  }
};

std::string string_property(gpointer object, const char *name) {
  char *value = nullptr;
  g_object_get(object, name, &value, nullptr);
  std::string s = value ? value : "";
  g_free(value);
  return s;
}

TEST_F(UiTest, AlertShowsFormatCharactersLiterally) {
  GtkWidget *parent = gtk_window_new();
  GtkWidget *dialog = ui_show_alert(GTK_WINDOW(parent), "100% %s %n", "server said 50% %s %n %x");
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
  GtkWidget *with = ui_icon_button_new("list-add-symbolic", "Add server",
                                       G_CALLBACK(+[](GtkButton *, int *n) { (*n)++; }), &clicks);
  GtkWidget *without = ui_icon_button_new("go-home-symbolic", "Home page", nullptr, nullptr);
  g_object_ref_sink(with);
  g_object_ref_sink(without);
  g_signal_emit_by_name(with, "clicked");
  g_signal_emit_by_name(without, "clicked");
  EXPECT_EQ(clicks, 1);
  EXPECT_STREQ(gtk_widget_get_tooltip_text(without), "Home page");
  char *mismatch = gtk_test_accessible_check_property(GTK_ACCESSIBLE(without), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                                      "Home page");
  EXPECT_EQ(mismatch, nullptr) << mismatch;
  g_free(mismatch);
  GtkWidget *box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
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
  GtkSettings *settings = gtk_settings_get_default();
  std::string desktop_layout = string_property(settings, "gtk-decoration-layout");
  ui_init_style();
  EXPECT_EQ(string_property(settings, "gtk-decoration-layout"), desktop_layout) << "unset keeps the desktop's";
  EXPECT_STREQ(gtk_window_get_default_icon_name(), "dev.ivrelgroup.VadurUzor.Linux");

  g_setenv("IVREL_VESK_DECORATION_LAYOUT", "close,minimize:", TRUE);
  ui_init_style();
  g_unsetenv("IVREL_VESK_DECORATION_LAYOUT");
  EXPECT_EQ(string_property(settings, "gtk-decoration-layout"), "close,minimize:");

  GBytes *css = g_resources_lookup_data(UI_STYLESHEET_RESOURCE, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  ASSERT_NE(css, nullptr) << "the stylesheet is in the resource bundle";
  EXPECT_GT(g_bytes_get_size(css), 0u);
  g_bytes_unref(css);
  GtkCssProvider *provider = gtk_css_provider_new();
  int errors = 0;
  g_signal_connect(provider, "parsing-error",
                   G_CALLBACK(+[](GtkCssProvider *, GtkCssSection *section, GError *error, int *n) {
                     char *where = gtk_css_section_to_string(section);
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
