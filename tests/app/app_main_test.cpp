#include "app/app_main.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace qiv {
namespace {

namespace fs = std::filesystem;

TEST(CommandLineDatabasePathTest, KeepsTheFirstArgumentWhenItsFileOrFolderExists) {
  fs::path home = std::getenv("HOME");
  fs::create_directories(home / "notes" / "empty");
  ASSERT_EQ(::mkfifo((home / "notes" / "pipe").c_str(), 0600), 0);
  std::ofstream(home / "notes" / "work.qiv") << "x";
  ASSERT_EQ(chdir((home / "notes").c_str()), 0);
  struct Case {
    std::vector<std::string> arguments;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{(home / "notes" / "work.qiv").string(), "second"}, (home / "notes" / "work.qiv").string()},
      {{"work.qiv"}, "work.qiv"},                  // kept as typed, not made absolute
      {{"missing.qiv"}, "missing.qiv"},            // its folder (the working one) exists
      {{"../notes/new.qiv"}, "../notes/new.qiv"},  // a new file in an existing folder
      {{"/no/such/dir/x.qiv"}, std::nullopt},
      {{""}, std::nullopt},
      {{"empty"}, std::nullopt},  // a folder is no path at all
      {{(home / "notes").string()}, std::nullopt},
      {{"pipe"}, "pipe"},  // kept, so that opening refuses it with a message
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandLineDatabasePath(c.arguments), c.expected)
        << (c.arguments.empty() ? "(none)" : c.arguments.front());
  }
}

}  // namespace
}  // namespace qiv
