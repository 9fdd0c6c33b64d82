// Makes the font files shipped in the bundle usable by name in this process.
// Main loop only.
#pragma once

#include <filesystem>

namespace qiv {

// The bundle's font folder: `<bundleDir>/data/assets/fonts`.
std::filesystem::path bundledFontsDirectory(const std::filesystem::path& bundleDir);

// Adds the bundle's font folder to the process's font configuration and
// tells Pango's default font map, so that the five monospace families can
// be asked for by name from then on. False when the folder could not be
// added (missing, unreadable); the desktop's fonts stay usable either way.
bool registerBundledFonts(const std::filesystem::path& bundleDir);

}  // namespace qiv
