/*
 * Checks that registering the bundle's font directory makes its families visible to fontconfig and
 * to Pango, and that the licence texts are read from that same directory. Two helpers turn each
 * library's list into a set of names for the registration test to compare. That test needs a
 * display and fonts not yet registered in the process; the licence tests need neither.
 */
#include "core/theme/bundled_fonts.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <set>
#include <string>

#include "core/constants/app_fonts.h"
#include "core/theme/font_licences.h"
#include "support/ui_driver.h"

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
  // Only the array belongs to the caller. The families and their names stay with the font map, so
  // the names are copied into strings.
  g_free(families);
  return names;
}

// The families fontconfig knows from files inside `directory`.
std::set<std::string> fontconfigFamiliesIn(const std::string& directory) {
  FcPattern* pattern = FcPatternCreate();
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_FILE, nullptr);
  // An empty pattern matches each font, so the choice by directory is left to the loop; the object
  // set limits the result to the two properties read there.
  FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
  std::set<std::string> families;
  for (int i = 0; fonts && i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    FcChar8* family = nullptr;
    // The added slash keeps out sibling directories: for `/b/fonts`, a file in `/b/fonts-old` does
    // not match. Both strings point into the font set, so they are copied before it is destroyed.
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetString(fonts->fonts[i], FC_FAMILY, 0, &family) == FcResultMatch &&
        std::string(reinterpret_cast<char*>(file)).starts_with(directory + "/")) {
      families.insert(reinterpret_cast<char*>(family));
    }
  }
  if (fonts) {
    FcFontSetDestroy(fonts);
  }
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return families;
}

TEST(BundledFontsTest, RegisteringMakesTheFiveFamiliesKnownToPango) {
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  const std::string directory = bundledFontsDirectory(QIV_BUNDLE_DIR).string();
  // This has to come before the successful registration, to show that later matches are due to
  // that call.
  EXPECT_TRUE(fontconfigFamiliesIn(directory).empty());
  EXPECT_FALSE(registerBundledFonts("/nonexistent/bundle"));

  ASSERT_TRUE(registerBundledFonts(QIV_BUNDLE_DIR));
  // Each family is drawn from the bundle's files (some desktops have a few
  // of them installed as well) and Pango offers it by name.
  std::set<std::string> bundled = fontconfigFamiliesIn(directory);
  std::set<std::string> families = pangoFamilies();
  for (std::string_view family : kMonospaceFontFamilies) {
    EXPECT_EQ(bundled.count(std::string(family)), 1u) << family;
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
  // A missing file keeps its place in the list, so indices still match the families.
  EXPECT_EQ(licences.list()[0].text, "");
}

}  // namespace
}  // namespace qiv
