/*
 * Pins the parsing rules behind the update check, with no network involved. Version texts are
 * compared by number, release JSON becomes a ReleaseInfo that can pick its AppImage and tell
 * whether it is newer, and a checksum list becomes a map from file name to digest. Release data of
 * the wrong shape throws, while malformed checksum lines are just skipped.
 */
#include "data/services/update/release_info.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(CompareVersionsTest, ComparesTheFirstThreeNumbers) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  // Parts compare as numbers, so 10 beats 9 in the first pair. A part that is missing, not a
  // number or too large to hold counts as 0, which makes v2.0 equal to 2.0.0.
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1}, {"v2.0", "2.0.0", 0},     {"1.2.3-beta", "1.2.3", 0}, {"1.2.3+7", "1.2.3+5", 0},
      {"1.2.3.4", "1.2.3.9", 0}, {"1.x.0", "1.0.0", 0}, {"V1.4.0", "1.4.0", 0},     {" 0.9 ", "0.10", -1},
      {"2", "1.99.99", 1},     {"", "0.0.0", 0},        {"1.2.99999999999999999999", "1.2.0", 0},
  };
  for (const Case& c : cases) {
    int result = compareVersions(c.a, c.b);
    EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(ReleaseInfoTest, ReadsTheReleaseData) {
  // The .zsync asset comes first so that a search for the suffix anywhere in the name would pick
  // the wrong one.
  auto release = ReleaseInfo::fromGitHubJson(nlohmann::json::parse(R"({
    "tag_name": "v1.4.0", "body": "  Fixes.\n\n", "html_url": "https://example.test/r/1.4.0",
    "assets": [{"name": "qiv-1.4.0-x86_64.AppImage.zsync", "browser_download_url": "https://a/1"},
               {"name": "qiv-1.4.0-x86_64.AppImage", "browser_download_url": "https://a/2", "size": 12},
               {"name": "other-x86_64.AppImage", "browser_download_url": "https://a/3"}],
    "draft": false})"));
  EXPECT_EQ(release.tag, "1.4.0");
  EXPECT_EQ(release.notes, "Fixes.");
  EXPECT_EQ(release.pageUrl, "https://example.test/r/1.4.0");
  ASSERT_EQ(release.assets.size(), 3u);
  EXPECT_EQ(release.assets[0].size, 0);
  ASSERT_TRUE(release.assetFor());
  EXPECT_EQ(release.assetFor()->downloadUrl, "https://a/2") << "the first exact suffix, not the .zsync";
  EXPECT_TRUE(release.isNewerThan("1.3.9"));
  EXPECT_FALSE(release.isNewerThan("v1.4.0"));

  auto bare = ReleaseInfo::fromGitHubJson(nlohmann::json::parse(R"({"tag_name": "V2.0"})"));
  EXPECT_EQ(bare.tag, "V2.0") << "only a lower-case v goes";
  EXPECT_EQ(bare.notes, "");
  EXPECT_EQ(bare.pageUrl, kLatestReleasePageUrl);
  EXPECT_TRUE(bare.assets.empty());
  EXPECT_FALSE(bare.assetFor());
}

TEST(ReleaseInfoTest, RejectsReleaseDataOfTheWrongShape) {
  // A tag that is just the prefix v is empty once stripped, so it fails like a missing one.
  for (const char* text : {R"({})", R"({"tag_name": ""})", R"({"tag_name": "v"})"}) {
    EXPECT_THROW(ReleaseInfo::fromGitHubJson(nlohmann::json::parse(text)), ReleaseFormatError) << text;
  }
  for (const char* text :
       {R"([])", R"({"tag_name": 3})", R"({"tag_name": "1", "body": 1})", R"({"tag_name": "1", "assets": {}})",
        R"({"tag_name": "1", "assets": [1]})", R"({"tag_name": "1", "assets": [{"name": "a"}]})",
        R"({"tag_name": "1", "assets": [{"name": "a", "browser_download_url": "u", "size": "9"}]})"}) {
    EXPECT_THROW(ReleaseInfo::fromGitHubJson(nlohmann::json::parse(text)), ReleaseTypeError) << text;
  }
}

TEST(ParseSha256SumsTest, ListsTheWellFormedLines) {
  const std::string a(64, 'a'), b(64, 'B'), c(63, 'c'), d(65, 'd');
  // Each line tests one rule: all three line endings split, and the star before a name is dropped.
  // The "zz" line keeps 64 characters, so only its letters can disqualify it.
  const std::string text = a + "  plain.AppImage\r\n" + b + " *binary.AppImage\r" + c + "  short\n" + d +
                           "  long\n" + "zz" + a.substr(2) + "  nothex\n" + a + "\n" + a + "  spaced name  \n" +
                           b + "  plain.AppImage";
  auto sums = parseSha256Sums(text);
  // The size is checked before the lookups, since operator[] on a map adds a missing key.
  EXPECT_EQ(sums.size(), 3u);
  EXPECT_EQ(sums["plain.AppImage"], std::string(64, 'b')) << "a later line wins, in lower case";
  EXPECT_EQ(sums["binary.AppImage"], std::string(64, 'b'));
  EXPECT_EQ(sums["spaced name"], a);
  EXPECT_EQ(sums.count("short") + sums.count("long") + sums.count("nothex"), 0u);
}

}  // namespace
}  // namespace qiv
