// What GTK's own settings say of the desktop's light or dark preference:
// gtk-application-prefer-dark-theme, or a theme name ending in "-dark" (any
// case). Main loop only.
#pragma once

#include <gtk/gtk.h>

#include "core/theme/brightness.h"

namespace qiv {

// Light for null `settings` (no display) and when nothing says dark.
Brightness gtkSettingsBrightness(GtkSettings* settings);

}  // namespace qiv
