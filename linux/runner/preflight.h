// The launcher's early window: whether to show it before the library loads
// and how, from what the library itself would use for its first frame.
//
// Main loop only.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "platform/json_preferences_store.h"
#include "qiv/engine/engine.h"

namespace qiv::launcher {

// Read once, before the view is realised.
struct Preflight {
  // False when single instance is on and another instance holds its lock
  // (this process only hands its arguments over and must show nothing),
  // or when that lock cannot be checked (the library then reports why).
  bool showEarly = false;
  GdkRGBA background{0, 0, 0, 1};  // the stored theme's surface colour
  std::shared_ptr<const JsonPreferencesStore> preferences;  // as read now
};

// Reads the preferences file and, with single instance on, takes the
// instance lock for the library (handed over through the environment).
Preflight preparePreflight();

// Gives the window the place and title bar state the library's start-up
// would give it, through the view's window plug-ins (registered by now),
// then shows it; the view loads the library once it has shown its frame.
void showEarly(const Preflight& preflight, GtkWindow* window, QivEngineView* view);

}  // namespace qiv::launcher
