/*
 * Checks the CSS text generated from a theme by searching it for exact declarations: role colours,
 * text style classes and the optional interface font rule. The searches include whitespace and
 * line breaks, so a change of layout in the generator fails them too.
 */
#include "core/theme/theme_css.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace qiv {
namespace {

TEST(ThemeCssTest, DefinesEveryRoleColour) {
  for (const auto& theme : {AppTheme::light(), AppTheme::dark()}) {
    std::string css = themeCss(*theme);
    for (const auto& [name, color] : theme->colorScheme.roles()) {
      EXPECT_NE(css.find("@define-color qiv_" + std::string(name) + " " + color.hex() + ";"),
                std::string::npos)
          << name;
    }
  }
  // A literal value, because the loop above compares the CSS with the theme itself and would not
  // notice a changed colour.
  EXPECT_NE(themeCss(*AppTheme::dark()).find("@define-color qiv_surface #23282b;"),
            std::string::npos);
}

TEST(ThemeCssTest, TextStyleClassesCarryAbsoluteSizes) {
  // The scale is already multiplied into the sizes: 14 * 1.25 = 17.5 and 11 * 1.25 = 13.75.
  std::string css = themeCss(*chromeScaledTheme(AppTheme::light(), std::nullopt, 1.25));
  EXPECT_NE(css.find(".qiv-body-medium {\n  font-size: 17.5px;\n  font-weight: 400;\n"),
            std::string::npos)
      << css;
  EXPECT_NE(css.find(".qiv-label-small {\n  font-size: 13.75px;\n  font-weight: 500;\n"),
            std::string::npos);
}

TEST(ThemeCssTest, InterfaceFontOnlyWhenOneWasChosen) {
  const std::string rule = "window, menu, popover, tooltip {";
  EXPECT_EQ(themeCss(*AppTheme::light()).find(rule), std::string::npos);

  std::string css = themeCss(*chromeScaledTheme(AppTheme::light(), std::string("Noto Serif"), 1.5));
  std::size_t at = css.find(rule);
  ASSERT_NE(at, std::string::npos);
  // The substring runs to the end of the CSS, so the rule must also come last. 21px is 14 * 1.5.
  EXPECT_EQ(css.substr(at + rule.size()),
            "\n  font-family: \"Noto Serif\";\n  font-size: 21px;\n}\n");
}

TEST(ThemeCssTest, FamilyNamesCannotBreakOutOfTheirDeclaration) {
  EXPECT_EQ(cssFontFamily("JetBrains Mono"), "\"JetBrains Mono\"");
  // The inner quote gets a backslash, so the string runs on to the final quote and the braces and
  // comment opener stay plain text within it.
  EXPECT_EQ(cssFontFamily("a\"; } * { color: red; /*"), "\"a\\\"; } * { color: red; /*\"");
  EXPECT_EQ(cssFontFamily("back\\slash\nnew"), "\"back\\\\slashnew\"");
}

}  // namespace
}  // namespace qiv
