/*
 * Checks that SystemColorScheme takes its brightness from the desktop portal's preference when a
 * portal answers, and from GTK's settings when there is none or it states no preference. A fake
 * portal is served from the test process itself, so its replies and signals arrive only while the
 * main loop runs, whereas a change of GTK's settings is expected to act at once. GTK's settings
 * are global to the process, so the fixture resets them to light before each test. Tests with a
 * portal build it before the scheme, so that the bus name already has an owner.
 */
#include "presentation/widgets/theme/system_color_scheme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "support/async_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using test::runMainLoopFor;
using test::runMainLoopUntil;
using namespace std::chrono_literals;

// Every change of these settings makes GTK reload its theme, which takes
// seconds for the desktop theme under the sanitizers; the tests switch
// between empty themes of their own instead.
void setGtk(bool preferDark, const char* themeName) {
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", preferDark,
               "gtk-theme-name", themeName, nullptr);
}

// These must exist before a test selects one of the names, because GTK falls back to its built-in
// theme for a name it cannot find.
void installEmptyThemes() {
  std::filesystem::path themes = std::filesystem::path(g_get_user_data_dir()) / "themes";
  for (const char* name : {"QivTest", "QivTest-dark", "QivTest-darker"}) {
    std::filesystem::create_directories(themes / name / "gtk-3.0");
    std::ofstream(themes / name / "gtk-3.0" / "gtk.css") << "* {}\n";
  }
}

// A desktop portal's Settings interface on the test's own session bus,
// answering "color-scheme" with `value`.
class FakePortal {
 public:
  // Exports the object before asking for the name, so a client that sees the name can call it
  // straight away. It then runs the main loop until the name is acquired; without that wait a
  // scheme built next could find no portal. The callbacks hold `this`, so the object must stay
  // where it is.
  explicit FakePortal(guint32 value) : value_(value) {
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.portal.Settings'>"
        "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='v' direction='out'/></method>"
        "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
        "</interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {&FakePortal::onCall, nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/portal/desktop",
                                                      info->interfaces[0], &vtable, this, nullptr,
                                                      nullptr);
    g_dbus_node_info_unref(info);
    owner_ = g_bus_own_name_on_connection(connection_, "org.freedesktop.portal.Desktop",
                                          G_BUS_NAME_OWNER_FLAGS_NONE, &FakePortal::onAcquired,
                                          nullptr, this, nullptr);
    EXPECT_TRUE(runMainLoopUntil([this] { return acquired_; }));
  }
  // The session connection is shared within the process and can outlive this object, so the
  // registration must be removed by hand or calls would still reach a dangling `this`.
  ~FakePortal() {
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(connection_, registration_);
    g_object_unref(connection_);
  }

  // The signal carries the value in a single variant, unlike the reply to Read.
  void change(guint32 value) {
    value_ = value;
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "SettingChanged",
        g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                      g_variant_new_uint32(value)),
        nullptr);
  }

  int reads = 0;

 private:
  static void onAcquired(GDBusConnection*, const gchar*, gpointer self) {
    static_cast<FakePortal*>(self)->acquired_ = true;
  }
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakePortal*>(data);
    ++self->reads;
    // The portal's Read wraps the value in a second variant.
    g_dbus_method_invocation_return_value(
        invocation,
        g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(self->value_))));
  }

  GDBusConnection* connection_ = nullptr;
  guint registration_ = 0;
  guint owner_ = 0;
  bool acquired_ = false;
  guint32 value_;
};

class SystemColorSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
    installEmptyThemes();
    setGtk(false, "QivTest");
  }
};

TEST_F(SystemColorSchemeTest, WithoutPortalFollowsGtkSettings) {
  SystemColorScheme scheme;
  std::vector<Brightness> seen;
  scheme.signalChanged().connect([&](Brightness b) { seen.push_back(b); });
  runMainLoopFor(200ms);  // the portal lookup fails on this bus
  EXPECT_EQ(scheme.brightness(), Brightness::light);

  setGtk(true, "QivTest");
  EXPECT_EQ(scheme.brightness(), Brightness::dark);
  // Back to light first, so that the theme name alone causes the next change to dark.
  setGtk(false, "QivTest");
  setGtk(false, "QivTest-dark");
  EXPECT_EQ(scheme.brightness(), Brightness::dark);
  // Containing "-dark" is not enough: "QivTest-darker" counts as light.
  setGtk(false, "QivTest-darker");
  EXPECT_EQ(scheme.brightness(), Brightness::light);
  EXPECT_EQ(seen, (std::vector<Brightness>{Brightness::dark, Brightness::light, Brightness::dark,
                                           Brightness::light}));
}

TEST_F(SystemColorSchemeTest, PortalPreferenceWinsAndIsFollowed) {
  FakePortal portal(1);  // prefer dark
  SystemColorScheme scheme;
  std::vector<Brightness> seen;
  scheme.signalChanged().connect([&](Brightness b) { seen.push_back(b); });
  ASSERT_TRUE(runMainLoopUntil([&] { return scheme.brightness() == Brightness::dark; }));
  EXPECT_EQ(portal.reads, 1);

  setGtk(false, "QivTest");  // GTK says light: the portal still decides
  EXPECT_EQ(scheme.brightness(), Brightness::dark);

  portal.change(2);  // prefer light
  ASSERT_TRUE(runMainLoopUntil([&] { return scheme.brightness() == Brightness::light; }));
  // The 0 arrives only when the loop runs, while the GTK setting changes immediately, so GTK
  // already says dark when the preference falls away.
  portal.change(0);  // no preference: GTK's settings again
  setGtk(true, "QivTest");
  ASSERT_TRUE(runMainLoopUntil([&] { return scheme.brightness() == Brightness::dark; }));
  EXPECT_EQ(seen, (std::vector<Brightness>{Brightness::dark, Brightness::light, Brightness::dark}));
}

// The scheme is gone before the loop runs, so a late reply would find it destroyed; a use of it
// would show as a crash or a sanitizer report.
TEST_F(SystemColorSchemeTest, DestroyedWhileAskingThePortalIsHarmless) {
  FakePortal portal(1);
  { SystemColorScheme scheme; }
  runMainLoopFor(300ms);
  SUCCEED();
}

}  // namespace
}  // namespace qiv
