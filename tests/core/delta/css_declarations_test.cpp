/*
 * Checks how inline CSS is split into declarations, how an image's width is read from its
 * attributes, and how a width is written back into a style. Reading and writing are tested apart
 * and then together under a locale with decimal commas, where both must still use a point.
 */
#include "core/delta/css_declarations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "support/comma_decimal_locale.h"

namespace qiv {
namespace {

TEST(CssDeclarationsTest, ParsesDeclarationLists) {
  EXPECT_TRUE(cssDeclarations(std::nullopt).empty());
  // The later width replaces 12.5px. ":x" has no name, "novalue" no colon and "empty:" no value,
  // so all three are dropped; "a:b:c" splits at its first colon. Names become lower case.
  CssDeclarations d = cssDeclarations(" WIDTH : 12.5px; :x; novalue; empty: ; Float:left;width:3px;a:b:c");
  CssDeclarations expected = {{"width", "3px"}, {"float", "left"}, {"a", "b:c"}};
  EXPECT_EQ(d, expected);
}

TEST(CssDeclarationsTest, ReadsImageWidths) {
  struct Case {
    DeltaJson attributes;
    std::optional<double> width;
  } cases[] = {
      {{{"style", "width: 320px"}}, 320},
      {{{"style", "WIDTH : 12.5px"}}, 12.5},
      {{{"style", "height: 10px"}, {"width", "200"}}, 200},
      {{{"width", 150}}, 150},
      {{{"style", "width: auto"}}, std::nullopt},
      {{{"style", "width: 50%"}}, 50},
      {{{"style", "width: -3px"}}, -3},
      {nullptr, std::nullopt},
  };
  // The unit is not checked, so 50% reads as 50, and a negative width is passed on as it is.
  for (const Case& c : cases) EXPECT_EQ(imageWidthOf(c.attributes), c.width) << c.attributes.dump();
}

TEST(CssDeclarationsTest, WritesImageWidths) {
  EXPECT_EQ(styleWithWidth("border: 1px; width: 100px", 240.6), "border: 1px; width: 241px");
  EXPECT_EQ(styleWithWidth("Color: Red", 300), "color: Red; width: 300px");
  // Removing the last declaration gives no style at all, not an empty string.
  EXPECT_EQ(styleWithWidth("width: 100px", std::nullopt), std::nullopt);
  EXPECT_EQ(styleWithWidth("width: 300px; float: left", std::nullopt), "float: left");
  EXPECT_EQ(styleWithWidth(std::nullopt, 40), "width: 40px");
  // Halves round away from zero: -2.5 becomes -3.
  EXPECT_EQ(styleWithWidth(std::nullopt, -2.5), "width: -3px");
  // Numbers no integer holds are brought within the widest image first.
  EXPECT_EQ(styleWithWidth(std::nullopt, 1e22), "width: 16384px");
  EXPECT_EQ(styleWithWidth(std::nullopt, -1e300), "width: -16384px");
  EXPECT_EQ(styleWithWidth(std::nullopt, std::numeric_limits<double>::infinity()), "width: 16384px");
  EXPECT_EQ(styleWithWidth(std::nullopt, std::numeric_limits<double>::quiet_NaN()), "width: 0px");
}

// GTK sets LC_NUMERIC from the desktop; a German one writes decimals with a
// comma, and a CSS number still has a point.
TEST(CssDeclarationsTest, WidthsReadAndWriteAlikeUnderACommaDecimalLocale) {
  test::CommaDecimalLocale german;
  if (!german.active()) GTEST_SKIP() << german.why();
  // Without this check the test could pass under a locale that still reads points.
  ASSERT_EQ(std::strtod("12.5", nullptr), 12) << "the locale reads a point as the end of a number";
  EXPECT_EQ(imageWidthOf({{"style", "width: 12.5px"}}), 12.5);
  EXPECT_EQ(imageWidthOf({{"width", "240.75"}}), 240.75);
  EXPECT_EQ(styleWithWidth("width: 12.5px", 240.6), "width: 241px");
}

}  // namespace
}  // namespace qiv
