#include "core/theme/bundled_fonts.h"

#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <set>
#include <string>

#include "core/constants/app_fonts.h"
#include "core/theme/font_licences.h"
#include "theme_desktop_support.h"

namespace qiv {
namespace {

std::set<std::string> pangoFamilies() {
  PangoFontFamily** families = nullptr;
  int count = 0;
  pango_font_map_list_families(pango_cairo_font_map_get_default(), &families, &count);
  std::set<std::string> names;
  for (int i = 0; i < count; ++i) {
    names.insert(pango_font_family_get_name(families[i]));
  }
  g_free(families);
  return names;
}

TEST(BundledFontsTest, RegisteringMakesTheFiveFamiliesKnownToPango) {
  test::ensureGtk();
  // Debian installs two of them system-wide; the other three come only
  // from the bundle.
  for (const char* family : {"Cascadia Mono", "Source Code Pro", "IBM Plex Mono"}) {
    EXPECT_EQ(pangoFamilies().count(family), 0u) << family;
  }
  EXPECT_FALSE(registerBundledFonts("/nonexistent/bundle"));

  ASSERT_TRUE(registerBundledFonts(QIV_BUNDLE_DIR));
  std::set<std::string> families = pangoFamilies();
  for (std::string_view family : kMonospaceFontFamilies) {
    EXPECT_EQ(families.count(std::string(family)), 1u) << family;
  }
}

TEST(FontLicencesTest, ListsOneLicencePerFamilyInOrder) {
  FontLicences licences(bundledFontsDirectory(QIV_BUNDLE_DIR));
  const std::vector<FontLicence>& list = licences.list();
  ASSERT_EQ(list.size(), 5u);
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].family, kMonospaceFontFamilies[i]);
    EXPECT_NE(list[i].text.find("License"), std::string::npos) << list[i].family;
  }
  EXPECT_NE(list[2].text.find("OPEN FONT LICENSE"), std::string::npos);  // Inconsolata
  EXPECT_EQ(&licences.list(), &list);  // read once, then kept
  EXPECT_EQ(FontLicences::licenceFileName("IBM Plex Mono"), "OFL-IBMPlexMono.txt");
}

TEST(FontLicencesTest, MissingFilesGiveEmptyTexts) {
  FontLicences licences("/nonexistent/fonts");
  ASSERT_EQ(licences.list().size(), 5u);
  EXPECT_EQ(licences.list()[0].text, "");
}

}  // namespace
}  // namespace qiv
