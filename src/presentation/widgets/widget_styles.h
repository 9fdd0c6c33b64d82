// The style rules of the shell's own widgets (status bar, splitter, app
// bar), in the theme's named colours. Main loop only.
#pragma once

namespace qiv {

// Adds the rules to the default screen once; later calls do nothing.
void installWidgetStyles();

}  // namespace qiv
