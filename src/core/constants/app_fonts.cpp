/*
 * Builds the editor's font menus from the constant family lists and picks monospace families. The
 * monospace menu is filtered from the full one, and both are function-local statics, so the first
 * caller builds them whatever the order in which globals are initialised.
 */
#include "core/constants/app_fonts.h"

#include <algorithm>

namespace qiv {
namespace {

const FontFamilyMenu& allFamilies() {
  static const FontFamilyMenu menu = [] {
    FontFamilyMenu entries = {
        {"Sans Serif", "sans-serif"}, {"Serif", "serif"}, {"Monospace", "monospace"}};
    for (const std::optional<std::string_view>& choice : kFontFamilyChoices) {
      // The empty choice names no family, and a generic family listed among the choices would
      // otherwise appear twice.
      if (!choice || *choice == "sans-serif" || *choice == "serif" || *choice == "monospace") {
        continue;
      }
      entries.push_back({std::string(*choice), std::string(*choice)});
    }
    entries.push_back({std::string(kClearFontFamily), std::string(kClearFontFamily)});
    return entries;
  }();
  return menu;
}

}  // namespace

// Bound when the library is loaded. Code that runs while globals are still
// being initialised uses editorFontFamilies(false), which builds on first use.
const FontFamilyMenu& kEditorFontFamilies = allFamilies();

const FontFamilyMenu& editorFontFamilies(bool monospaceOnly) {
  if (!monospaceOnly) {
    return allFamilies();
  }
  static const FontFamilyMenu monospace = [] {
    FontFamilyMenu entries;
    std::copy_if(allFamilies().begin(), allFamilies().end(), std::back_inserter(entries),
                 [](const FontMenuEntry& entry) {
                   // "Clear" has to be let through by name, as it is no font. The generic
                   // "monospace" is not among the bundled families, so that entry drops out.
                   return isMonospaceFont(entry.family) || entry.family == kClearFontFamily;
                 });
    return entries;
  }();
  return monospace;
}

bool isMonospaceFont(std::string_view family) {
  return std::find(kMonospaceFontFamilies.begin(), kMonospaceFontFamilies.end(), family) !=
         kMonospaceFontFamilies.end();
}

std::string monospaceFontFor(const std::optional<std::string>& family) {
  if (family && isMonospaceFont(*family)) {
    return *family;
  }
  return std::string(kMonospaceFontFamilies.front());
}

}  // namespace qiv
