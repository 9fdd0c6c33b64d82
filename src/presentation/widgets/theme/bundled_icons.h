// Symbolic icons the bundle carries for names the desktop's icon theme may
// lack (the sync indicator's clouds). Main loop only.
#pragma once

#include <filesystem>

namespace qiv {

// "<bundle>/data/assets/icons".
std::filesystem::path bundledIconsDirectory(const std::filesystem::path& bundleDir);

// Makes the bundled icons the last place the default icon theme looks, so
// that an icon of the theme itself wins and a missing one comes from the
// bundle. Nothing without a screen. Looks at no file until an icon is
// asked for.
void addBundledIconsToTheme(const std::filesystem::path& bundleDir);

}  // namespace qiv
