// The licence texts of the font families shipped in the bundle, for the
// licences the application lists. Main loop only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

struct FontLicence {
  std::string family;  // "JetBrains Mono"
  std::string text;    // the whole licence file
};

class FontLicences {
 public:
  // Reads nothing yet. `fontsDirectory` is the bundle's font folder
  // (bundledFontsDirectory).
  explicit FontLicences(std::filesystem::path fontsDirectory);

  // One entry per monospace family, in the order of kMonospaceFontFamilies.
  // The files are read on the first call and kept; a file that cannot be
  // read gives an entry with an empty text. The list stays valid as long
  // as this object.
  const std::vector<FontLicence>& list();

  // The licence file of `family`: "OFL-" with the family's blanks removed,
  // then ".txt" ("OFL-JetBrainsMono.txt").
  static std::string licenceFileName(std::string_view family);

 private:
  std::filesystem::path fontsDirectory_;
  std::optional<std::vector<FontLicence>> licences_;  // none until first listed
};

}  // namespace qiv
