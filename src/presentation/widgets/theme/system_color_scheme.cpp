/*
 * Keeps one current brightness fed from two sources. The constructor takes GTK's answer at once
 * and starts a coroutine that subscribes to the portal's change signal and then reads the setting.
 * Portal values pass through takePortalValue() into portal_, and every change from either source
 * ends in update(), which ranks the portal above GTK and emits only on a real difference. The
 * callbacks carry a raw `this`, so the destructor has to detach them.
 */
#include "presentation/widgets/theme/system_color_scheme.h"

#include "core/async/gio_operation.h"
#include "core/async/spawn.h"
#include "presentation/widgets/theme/gtk_brightness.h"

namespace qiv {
namespace {

constexpr const char* kPortalBusName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";

// How long a silent portal may keep the answer: past it GTK's settings
// stay in force.
constexpr int kPortalTimeoutMs = 3000;

}  // namespace

SystemColorScheme::SystemColorScheme() {
  gtkSettings_ = gtk_settings_get_default();
  if (gtkSettings_) {
    preferDarkHandler_ =
        g_signal_connect(gtkSettings_, "notify::gtk-application-prefer-dark-theme",
                         G_CALLBACK(&SystemColorScheme::onGtkSettingChanged), this);
    themeNameHandler_ = g_signal_connect(gtkSettings_, "notify::gtk-theme-name",
                                         G_CALLBACK(&SystemColorScheme::onGtkSettingChanged), this);
  }
  // Assigned directly and before the coroutine is spawned: update() compares against current_, and
  // construction itself is not a change to announce.
  current_ = gtkBrightness();
  spawn(watchPortal(cancel_.token()));
}

SystemColorScheme::~SystemColorScheme() {
  // The coroutine may still resume after the object is gone, which is why it holds its own
  // lifetime token.
  cancel_.cancel();
  if (gtkSettings_) {
    g_signal_handler_disconnect(gtkSettings_, preferDarkHandler_);
    g_signal_handler_disconnect(gtkSettings_, themeNameHandler_);
  }
  // Zero means the bus never answered, so there is nothing to unsubscribe. This has to come before
  // the reference to the connection is dropped.
  if (portalSubscription_ != 0) {
    g_dbus_connection_signal_unsubscribe(connection_, portalSubscription_);
  }
  if (connection_) {
    g_object_unref(connection_);
  }
}

Brightness SystemColorScheme::brightness() const { return current_; }

Task<void> SystemColorScheme::watchPortal(CancelToken cancel) {
  // Taken while the object exists and kept in the coroutine's frame. After each co_await the
  // object may have been destroyed, so no member may be touched until this token has been asked.
  LifetimeToken alive = lifetime_.token();
  AsyncResultPtr busResult = co_await gioOperation(
      [](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_bus_get(G_BUS_TYPE_SESSION, cancellable, callback, data);
      },
      cancel);
  GError* error = nullptr;
  // Finished before the lifetime check because the result carries a reference that must be
  // released even when the object is gone. Only locals are used up to that check.
  GDBusConnection* connection = g_bus_get_finish(busResult.get(), &error);
  if (!connection) {
    g_error_free(error);  // no session bus: GTK's settings decide
    co_return;
  }
  if (!alive.alive()) {
    g_object_unref(connection);
    co_return;
  }
  // The member takes over the reference, and from here the destructor releases it.
  connection_ = connection;
  // Subscribed before reading, so that no change falls between the two.
  portalSubscription_ = g_dbus_connection_signal_subscribe(
      connection_, kPortalBusName, kSettingsInterface, "SettingChanged", kPortalPath,
      kAppearanceNamespace, G_DBUS_SIGNAL_FLAGS_NONE, &SystemColorScheme::onPortalSignal, this,
      nullptr);

  AsyncResultPtr readResult = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_dbus_connection_call(connection, kPortalBusName, kPortalPath, kSettingsInterface, "Read",
                               g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs,
                               cancellable, callback, data);
      },
      cancel);
  if (!alive.alive()) {
    co_return;
  }
  GVariant* reply = g_dbus_connection_call_finish(connection_, readResult.get(), &error);
  // A failed or timed-out read leaves the subscription in place, so a later SettingChanged can
  // still bring a preference.
  if (!reply) {
    g_error_free(error);  // no portal, or one without this setting
    co_return;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  takePortalValue(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  update();
}

void SystemColorScheme::takePortalValue(GVariant* value) {
  // Read wraps the setting in one variant more than its signature says.
  GVariant* inner = g_variant_ref(value);
  // Unwraps to whatever depth is found. A Read reply holding a variant in a variant around 1 takes
  // two rounds and gives dark; the value from onPortalSignal(), already unwrapped by
  // g_variant_get, may take none.
  while (g_variant_is_of_type(inner, G_VARIANT_TYPE_VARIANT)) {
    GVariant* unwrapped = g_variant_get_variant(inner);
    g_variant_unref(inner);
    inner = unwrapped;
  }
  // Cleared first, so that 0, an unknown number or a value of another type withdraws an earlier
  // preference and update() falls back to GTK.
  portal_.reset();
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    switch (g_variant_get_uint32(inner)) {
      case 1:
        portal_ = Brightness::dark;
        break;
      case 2:
        portal_ = Brightness::light;
        break;
      default:  // 0: no preference
        break;
    }
  }
  g_variant_unref(inner);
}

void SystemColorScheme::update() {
  // With portal_ light and a GTK theme named "Example-dark", the result is light; only an empty
  // portal_ lets the theme name count.
  Brightness next = portal_ ? *portal_ : gtkBrightness();
  if (next != current_) {
    // Stored before emitting, so a handler that calls brightness() already gets the new value.
    current_ = next;
    changed_.emit(next);
  }
}

Brightness SystemColorScheme::gtkBrightness() const { return gtkSettingsBrightness(gtkSettings_); }

void SystemColorScheme::onGtkSettingChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<SystemColorScheme*>(self)->update();
}

void SystemColorScheme::onPortalSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar*, GVariant* parameters, gpointer self) {
  // g_variant_get requires the format to match the type, so a signal of another shape is dropped
  // before unpacking.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) {
    return;
  }
  const gchar* nameSpace = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // "&s" borrows the strings from `parameters`, so they are not freed; "v" returns a new
  // reference, released below whether or not the key matched.
  g_variant_get(parameters, "(&s&sv)", &nameSpace, &key, &value);
  if (std::string_view(nameSpace) == kAppearanceNamespace &&
      std::string_view(key) == kColorSchemeKey) {
    auto* scheme = static_cast<SystemColorScheme*>(self);
    scheme->takePortalValue(value);
    scheme->update();
  }
  g_variant_unref(value);
}

}  // namespace qiv
