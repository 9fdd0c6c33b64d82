/*
 * Runs a JSON-backed key-value store against real files and checks both the values read back and
 * what is left on disk. The fixture gives each test one path; a test seeds it with raw text or
 * lets the store write it. Most checks then build another store on the same path, which shows that
 * the data went through the file and not just through memory. A file that cannot be parsed has an
 * order to keep: loading leaves it untouched, and the first write sets it aside under the same
 * name plus ".broken".
 */
#include "platform/json_preferences_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/app_directories.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

class JsonPreferencesStoreTest : public ::testing::Test {
 protected:
  // QIV_TEST_SCRATCH must be set, as a path cannot be built from a null pointer. An existing
  // folder is accepted with its contents, so the test that counts files relies on starting in an
  // empty one.
  void SetUp() override {
    dir_ = fs::path(std::getenv("QIV_TEST_SCRATCH")) / "prefs";
    fs::create_directories(dir_);
    path_ = (dir_ / "preferences.json").string();
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a store opens it. Opening truncates, so nothing of an earlier text remains.
  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  // A missing file and an empty one both come back as an empty string.
  std::string readFile() {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::string path_;
};

TEST_F(JsonPreferencesStoreTest, TypedValuesSurviveAReopenAndLeaveNoTemporaryFiles) {
  {
    JsonPreferencesStore store(path_);
    EXPECT_TRUE(store.setBool("b", true));
    // This is -(2^53 + 1), which a double cannot hold: it would come back as -9007199254740992.
    // Only a store that keeps integers as integers passes.
    EXPECT_TRUE(store.setInt("i", -9007199254740993LL));
    EXPECT_TRUE(store.setDouble("d", 14.5));
    EXPECT_TRUE(store.setString("s", "pässwörd-free text"));
    EXPECT_TRUE(store.setStringList("l", {"a", "", "c"}));
    EXPECT_TRUE(store.setString("gone", "x"));
    EXPECT_TRUE(store.remove("gone"));
    EXPECT_TRUE(store.remove("never-there"));
  }
  JsonPreferencesStore store(path_);
  EXPECT_EQ(store.getBool("b"), true);
  EXPECT_EQ(store.getInt("i"), -9007199254740993LL);
  EXPECT_EQ(store.getDouble("d"), 14.5);
  EXPECT_EQ(store.getString("s"), "pässwörd-free text");
  EXPECT_EQ(store.getStringList("l"), (std::vector<std::string>{"a", "", "c"}));
  EXPECT_FALSE(store.contains("gone"));
  // The name check in the loop passes for an empty folder as well, so the count is what proves
  // that the file exists and is alone.
  int files = 0;
  for (const auto& entry : fs::directory_iterator(dir_)) {
    ++files;
    EXPECT_EQ(entry.path().filename(), "preferences.json");
  }
  EXPECT_EQ(files, 1);
}

TEST_F(JsonPreferencesStoreTest, AValueOfAnotherTypeReadsAsAbsentAndHidesNothingElse) {
  // A mismatch is not converted: 2.5 is not cut to the integer 2, and one number in the list makes
  // the whole list absent instead of shortening it to "a".
  writeFile(R"({"flag": "yes", "count": 2.5, "size": 12, "name": 7, "list": ["a", 1], "ok": true})");
  JsonPreferencesStore store(path_);
  EXPECT_EQ(store.getBool("flag"), std::nullopt);
  EXPECT_EQ(store.getInt("count"), std::nullopt);
  EXPECT_EQ(store.getDouble("size"), 12.0);  // a whole number is a real number too
  EXPECT_EQ(store.getString("name"), std::nullopt);
  EXPECT_EQ(store.getStringList("list"), std::nullopt);
  EXPECT_EQ(store.getBool("ok"), true);
  // contains() asks for the key alone, so it is true where getBool() gave nothing.
  EXPECT_TRUE(store.contains("flag"));
  // Writing another key keeps the odd values as they were.
  store.setInt("other", 1);
  JsonPreferencesStore again(path_);
  EXPECT_EQ(again.getString("flag"), "yes");
  EXPECT_EQ(again.getDouble("count"), 2.5);
}

TEST_F(JsonPreferencesStoreTest, ABrokenFileLoadsEmptyAndIsKeptAsideAtTheFirstWrite) {
  // The text breaks off after a complete first member. That member must not be salvaged: the file
  // counts as a whole or not at all.
  writeFile("{\"theme_mode\": 2, oops");
  JsonPreferencesStore store(path_);
  EXPECT_FALSE(store.contains("theme_mode"));
  EXPECT_EQ(readFile(), "{\"theme_mode\": 2, oops");  // loading alone changes nothing
  store.setBool("show_seconds", true);
  std::ifstream aside(path_ + ".broken");
  std::stringstream kept;
  kept << aside.rdbuf();
  EXPECT_EQ(kept.str(), "{\"theme_mode\": 2, oops");
  EXPECT_EQ(JsonPreferencesStore(path_).getBool("show_seconds"), true);
}

TEST_F(JsonPreferencesStoreTest, AnOversizedOrTooDeepFileLoadsEmptyAndIsKeptAsideWhole) {
  // 10,000 levels in 20 KB: indenting it on the rewrite once took 200 MB.
  const std::string deep = "{\"a\": " + std::string(10000, '[') + std::string(10000, ']') + "}";
  // 33 levels counting the outer object; brackets inside a string do not nest.
  const std::string justTooDeep = "{\"a\": " + std::string(32, '[') + std::string(32, ']') + "}";
  // After the 100 brackets comes an escaped quote, which must not end the string for whoever
  // counts the depth. The value of "b" then nests for real, three levels with the outer object.
  const std::string bracketsInText = "{\"a\": \"" + std::string(100, '[') + "\\\"\", \"b\": [[1]]}";
  struct Case {
    const char* name;
    std::string text;
    std::uintmax_t sparseSize;  // when set, the file is this many zero bytes
    bool broken;
  };
  const Case cases[] = {
      {"deep", deep, 0, true},
      {"one level too deep", justTooDeep, 0, true},
      {"brackets inside a string", bracketsInText, 0, false},
      {"100 MB", "", 100u * 1024 * 1024, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy left by the previous case would make the existence checks below answer for the wrong
    // file.
    fs::remove(path_ + ".broken");
    if (c.sparseSize != 0) {
      // Creates or empties the file first, because resize_file needs one that exists; growing it
      // then fills it with zero bytes without writing them from here.
      writeFile("");
      fs::resize_file(path_, c.sparseSize);
    } else {
      writeFile(c.text);
    }
    const std::uintmax_t sizeBefore = fs::file_size(path_);
    JsonPreferencesStore store(path_);
    EXPECT_EQ(store.contains("a"), !c.broken);
    ASSERT_TRUE(store.setBool("x", true));
    if (c.broken) {
      ASSERT_TRUE(fs::exists(path_ + ".broken"));
      // Equal sizes show that the file was kept whole, without reading 100 MB back. The new file
      // holds little more than "x", so under 100 bytes means nothing was carried over.
      EXPECT_EQ(fs::file_size(path_ + ".broken"), sizeBefore);
      EXPECT_LT(fs::file_size(path_), 100u);
    } else {
      EXPECT_FALSE(fs::exists(path_ + ".broken"));
      // "b" holds a list inside a list, so it is present but is no list of texts.
      EXPECT_EQ(JsonPreferencesStore(path_).getStringList("b"), std::nullopt);
      EXPECT_TRUE(JsonPreferencesStore(path_).contains("b"));
    }
    EXPECT_EQ(JsonPreferencesStore(path_).getBool("x"), true);
  }
}

TEST_F(JsonPreferencesStoreTest, ReloadReadsWhatAnotherWriterStored) {
  JsonPreferencesStore store(path_);
  store.setInt("a", 1);
  JsonPreferencesStore other(path_);
  other.setInt("a", 2);
  // Each store answers from what it loaded or wrote itself, so the other writer's 2 stays unseen
  // until reload().
  EXPECT_EQ(store.getInt("a"), 1);
  store.reload();
  EXPECT_EQ(store.getInt("a"), 2);
}

TEST_F(JsonPreferencesStoreTest, TheDefaultFileIsInTheConfigFolderAndTheFolderIsMadeAtTheFirstWrite) {
  const std::string expected = std::string(std::getenv("XDG_CONFIG_HOME")) + "/io.zelvar.qiv/preferences.json";
  EXPECT_EQ(JsonPreferencesStore::defaultPath(), expected);
  JsonPreferencesStore store(JsonPreferencesStore::defaultPath());
  EXPECT_TRUE(store.setBool("x", true));
  EXPECT_TRUE(fs::exists(expected));
  EXPECT_EQ(applicationSupportDirectory(), std::string(std::getenv("XDG_DATA_HOME")) + "/io.zelvar.qiv");
  EXPECT_EQ(documentsDirectory(), std::string(std::getenv("HOME")) + "/Documents");
}

}  // namespace
}  // namespace qiv
