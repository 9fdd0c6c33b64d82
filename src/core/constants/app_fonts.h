// The font families the application offers: the choices of the preferences,
// the note editor's font menu and the five monospace families shipped in
// the bundle's assets. Constant data; any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

// The monospace families of the bundle, in the order the application lists
// them (font menus, licences).
inline constexpr std::array<std::string_view, 5> kMonospaceFontFamilies = {
    "JetBrains Mono", "Cascadia Mono", "Inconsolata", "Source Code Pro", "IBM Plex Mono"};

// The family choices of the preferences; none means the theme's own font.
inline constexpr std::array<std::optional<std::string_view>, 9> kFontFamilyChoices = {
    std::nullopt,     "Roboto",        "Noto Sans",       "Noto Serif",   "JetBrains Mono",
    "Cascadia Mono",  "Inconsolata",   "Source Code Pro", "IBM Plex Mono"};

// The family the editor's menu entry that removes the font attribute stands for.
inline constexpr std::string_view kClearFontFamily = "Clear";

// One entry of the editor's font menu.
struct FontMenuEntry {
  std::string label;
  std::string family;

  bool operator==(const FontMenuEntry&) const = default;
};

// An ordered map from menu label to family name.
using FontFamilyMenu = std::vector<FontMenuEntry>;

// The note editor's font menu: "Sans Serif", "Serif" and "Monospace" for
// the generic families, every named choice of kFontFamilyChoices under its
// own name, and "Clear". Built once; it lives for the process.
extern const FontFamilyMenu& kEditorFontFamilies;

// kEditorFontFamilies itself when `monospaceOnly` is false; otherwise the
// entries whose family is a monospace family or "Clear", in the same
// order. The result lives for the process.
const FontFamilyMenu& editorFontFamilies(bool monospaceOnly);

// True when `family` is one of kMonospaceFontFamilies (exact, case-sensitive).
bool isMonospaceFont(std::string_view family);

// `family` when it is a monospace family, otherwise "JetBrains Mono".
std::string monospaceFontFor(const std::optional<std::string>& family);

}  // namespace qiv
