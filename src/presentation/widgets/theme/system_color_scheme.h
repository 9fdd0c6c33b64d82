// The desktop's light or dark preference, followed as it changes: the
// desktop portal's "org.freedesktop.appearance" "color-scheme" setting over
// the session bus when a portal answers with a preference; otherwise GTK's
// own settings (gtk-application-prefer-dark-theme, or a theme name ending
// in "-dark"). Main loop only; GTK must be initialised first.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sigc++/signal.h>

#include <optional>

#include "core/async/cancellation.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "core/theme/brightness.h"

namespace qiv {

class SystemColorScheme {
 public:
  // Reads GTK's settings at once and asks the portal in the background;
  // a portal answer that differs from GTK's emits signalChanged.
  SystemColorScheme();
  ~SystemColorScheme();
  SystemColorScheme(const SystemColorScheme&) = delete;
  SystemColorScheme& operator=(const SystemColorScheme&) = delete;

  // The brightness the desktop prefers now; light when nothing says dark.
  Brightness brightness() const;

  // Emitted with the new brightness whenever brightness() changes.
  sigc::signal<void(Brightness)>& signalChanged() { return changed_; }

 private:
  [[nodiscard]] Task<void> watchPortal(CancelToken cancel);
  void takePortalValue(GVariant* value);
  void update();
  Brightness gtkBrightness() const;

  static void onGtkSettingChanged(GObject* settings, GParamSpec* property, gpointer self);
  static void onPortalSignal(GDBusConnection* connection, const gchar* sender,
                             const gchar* objectPath, const gchar* interfaceName,
                             const gchar* signalName, GVariant* parameters, gpointer self);

  GtkSettings* gtkSettings_ = nullptr;  // borrowed from GTK; null without a display
  gulong preferDarkHandler_ = 0;
  gulong themeNameHandler_ = 0;
  GDBusConnection* connection_ = nullptr;  // owned reference, set once the bus answered
  guint portalSubscription_ = 0;
  // The portal's preference; none while it gave none (no portal, or
  // "no preference").
  std::optional<Brightness> portal_;
  Brightness current_ = Brightness::light;
  sigc::signal<void(Brightness)> changed_;
  CancelSource cancel_;
  LifetimeGuard lifetime_;  // last member: dies first
};

}  // namespace qiv
