// The style rules of the shell's own widgets (status bar, splitter, app
// bar), in the theme's named colours. Main loop only.
#pragma once

namespace qiv {

// Adds the rules to the default screen once; later calls do nothing.
void installWidgetStyles();

// Adds `css` (a sheet with static storage, in the theme's named colours) to
// the default screen one step above application priority, once per sheet;
// a sheet the theme cannot parse leaves the widgets plain.
void installScreenStyles(const char* css);

}  // namespace qiv
