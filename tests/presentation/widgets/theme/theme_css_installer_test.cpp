/*
 * Runs the generated theme sheets through GTK's own CSS parser and then checks what the installer
 * does to a real widget. The first test collects parser complaints through a signal and expects
 * none; the second reads a window's computed background after each apply and once more after the
 * installer is destroyed.
 */
#include "presentation/widgets/theme/theme_css_installer.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "core/theme/theme_css.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

// GTK counts lines from zero, hence the added one.
void collectError(GtkCssProvider*, GtkCssSection* section, GError* error, gpointer errors) {
  static_cast<std::vector<std::string>*>(errors)->push_back(
      "line " + std::to_string(gtk_css_section_get_start_line(section) + 1) + ": " +
      error->message);
}

// Every complaint GTK's parser has about `css`, deprecations included.
std::vector<std::string> parseErrors(const std::string& css) {
  std::vector<std::string> errors;
  GtkCssProvider* provider = gtk_css_provider_new();
  g_signal_connect(provider, "parsing-error", G_CALLBACK(collectError), &errors);
  gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
  g_object_unref(provider);
  return errors;
}

// GTK gives channels as fractions from 0 to 1. Adding 0.5 before the cast rounds to the nearest
// byte, so 0x23 (35), held as about 0.1373, comes back as 35 and not 34.
Color backgroundOf(GtkWidget* widget) {
  GdkRGBA rgba{};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gtk_style_context_get_background_color(gtk_widget_get_style_context(widget),
                                         GTK_STATE_FLAG_NORMAL, &rgba);
  G_GNUC_END_IGNORE_DEPRECATIONS
  auto channel = [](double value) { return static_cast<std::uint8_t>(value * 255.0 + 0.5); };
  return Color{channel(rgba.red), channel(rgba.green), channel(rgba.blue)};
}

TEST(ThemeCssInstallerTest, GtkAcceptsEveryThemesSheet) {
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  for (const auto& theme :
       {AppTheme::light(), AppTheme::dark(),
        chromeScaledTheme(AppTheme::dark(), std::string("Inconsolata"), 0.8)}) {
    EXPECT_EQ(parseErrors(themeCss(*theme)), std::vector<std::string>{});
  }
}

TEST(ThemeCssInstallerTest, ApplyReplacesTheSheetOnTheScreen) {
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  // The window is never shown; its style context is enough to read a colour.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  {
    ThemeCssInstaller installer(Gdk::Screen::get_default());
    ASSERT_TRUE(installer.apply(*AppTheme::light()));
    EXPECT_EQ(backgroundOf(window), AppTheme::light()->colorScheme.surface);

    ASSERT_TRUE(installer.apply(*AppTheme::dark()));
    EXPECT_EQ(backgroundOf(window), Color::fromRgb(0x23282B));
  }
  // Gone with the installer: the desktop theme's colour is back.
  EXPECT_NE(backgroundOf(window), Color::fromRgb(0x23282B));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace qiv
