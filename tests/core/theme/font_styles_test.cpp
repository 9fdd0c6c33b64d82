/*
 * Checks how font settings are laid over a base text style, from the editor fields and from the
 * tree fields. A setting at its default leaves the base's value, and whole styles are compared, so
 * an unwanted override shows as well as a missing one.
 */
#include "core/theme/font_styles.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv {
namespace {

// The font fields of the settings record, as the templates read them.
struct FontFields {
  std::optional<std::string> fontFamily;
  // 14 doubles as the mark of an untouched size: over a base of 15, a setting of 14 gives 15,
  // while 13.5 gives 13.5.
  double fontSize = 14.0;
  bool fontBold = false;
  bool fontItalic = false;
  std::optional<std::string> treeFontFamily;
  double treeFontSize = 14.0;
  bool treeFontBold = false;
  bool treeFontItalic = false;
};

// Size 15 and weight 500 differ from the default 14 and from bold's 700, so a kept value can be
// told from an overridden one.
const TextStyle kBase{.family = "Noto Sans", .size = 15.0, .weight = 500, .italic = false};

TEST(FontStylesTest, EditorFontSettingsOverrideOnlyWhatTheyChange) {
  struct Case {
    const char* name;
    FontFields settings;
    TextStyle expected;
  };
  const Case cases[] = {
      {"defaults keep the base", {}, kBase},
      {"size 14 keeps the base size", {.fontSize = 14.0}, kBase},
      {"other sizes are set", {.fontSize = 13.5}, {"Noto Sans", 13.5, 500, false}},
      {"family replaces", {.fontFamily = "Inconsolata"}, {"Inconsolata", 15.0, 500, false}},
      {"bold is 700", {.fontBold = true}, {"Noto Sans", 15.0, 700, false}},
      {"italic", {.fontItalic = true}, {"Noto Sans", 15.0, 500, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fontSettingsToStyle(c.settings, kBase), c.expected) << c.name;
  }
}

TEST(FontStylesTest, UnsetBoldAndItalicKeepTheBases) {
  TextStyle boldItalic{.family = std::nullopt, .size = 12.0, .weight = 700, .italic = true};
  EXPECT_EQ(fontSettingsToStyle(FontFields{}, boldItalic), boldItalic);
}

TEST(FontStylesTest, TreeStyleReadsTheTreeFields) {
  // The editor fields hold other values so that a mix-up shows: `fontBold` is true, yet the weight
  // stays 500 because `treeFontBold` is unset.
  FontFields settings{.fontFamily = "Roboto", .fontSize = 20.0, .fontBold = true,
                      .treeFontFamily = "IBM Plex Mono", .treeFontSize = 11.0,
                      .treeFontItalic = true};
  EXPECT_EQ(treeFontSettingsToStyle(settings, kBase),
            (TextStyle{"IBM Plex Mono", 11.0, 500, true}));
}

}  // namespace
}  // namespace qiv
