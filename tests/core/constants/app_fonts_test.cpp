/*
 * Pins the editor's font menus, the monospace fallback and the font choices to exact values, so
 * that adding, renaming or reordering a font must be matched here. The full and the monospace-only
 * menu come from one function, chosen by its flag, and the fallback cases use names from both.
 */
#include "core/constants/app_fonts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv {
namespace {

TEST(AppFontsTest, EditorMenuListsGenericsNamedChoicesAndClear) {
  const FontFamilyMenu expected = {
      {"Sans Serif", "sans-serif"},
      {"Serif", "serif"},
      {"Monospace", "monospace"},
      {"Roboto", "Roboto"},
      {"Noto Sans", "Noto Sans"},
      {"Noto Serif", "Noto Serif"},
      {"JetBrains Mono", "JetBrains Mono"},
      {"Cascadia Mono", "Cascadia Mono"},
      {"Inconsolata", "Inconsolata"},
      {"Source Code Pro", "Source Code Pro"},
      {"IBM Plex Mono", "IBM Plex Mono"},
      {"Clear", "Clear"},
  };
  EXPECT_EQ(kEditorFontFamilies, expected);
  // Addresses are compared, so a function that built an equal menu on each call would fail;
  // callers get the shared constant itself.
  EXPECT_EQ(&editorFontFamilies(false), &kEditorFontFamilies);
}

TEST(AppFontsTest, MonospaceOnlyMenuIsTheFiveFamiliesAndClear) {
  const FontFamilyMenu expected = {
      {"JetBrains Mono", "JetBrains Mono"}, {"Cascadia Mono", "Cascadia Mono"},
      {"Inconsolata", "Inconsolata"},       {"Source Code Pro", "Source Code Pro"},
      {"IBM Plex Mono", "IBM Plex Mono"},   {"Clear", "Clear"},
  };
  EXPECT_EQ(editorFontFamilies(true), expected);
}

TEST(AppFontsTest, MonospaceFallbackIsJetBrainsMono) {
  struct Case {
    std::optional<std::string> family;
    std::string expected;
  };
  // A family outside the monospace list, or none at all, gives JetBrains Mono, while a listed one
  // comes back unchanged. The generic "monospace" is not in the list, so it falls back too.
  const Case cases[] = {
      {"Roboto", "JetBrains Mono"},
      {std::nullopt, "JetBrains Mono"},
      {"Inconsolata", "Inconsolata"},
      {"IBM Plex Mono", "IBM Plex Mono"},
      {"inconsolata", "JetBrains Mono"},  // exact, case-sensitive match
      {"monospace", "JetBrains Mono"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(monospaceFontFor(c.family), c.expected) << c.family.value_or("<none>");
  }
  EXPECT_TRUE(isMonospaceFont("Cascadia Mono"));
  EXPECT_FALSE(isMonospaceFont("Cascadia mono"));
  EXPECT_FALSE(isMonospaceFont(""));
}

TEST(AppFontsTest, ChoicesStartWithTheThemeFont) {
  // The size is asserted first because index 8 is read below.
  ASSERT_EQ(kFontFamilyChoices.size(), 9u);
  EXPECT_EQ(kFontFamilyChoices[0], std::nullopt);
  EXPECT_EQ(kFontFamilyChoices[1], "Roboto");
  EXPECT_EQ(kFontFamilyChoices[8], "IBM Plex Mono");
}

}  // namespace
}  // namespace qiv
