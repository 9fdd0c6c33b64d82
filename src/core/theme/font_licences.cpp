/*
 * Loads the licence text of each monospace family on first request and then serves the cached
 * list, deriving each file name from the family name.
 */
#include "core/theme/font_licences.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "core/constants/app_fonts.h"

namespace qiv {

FontLicences::FontLicences(std::filesystem::path fontsDirectory)
    : fontsDirectory_(std::move(fontsDirectory)) {}

const std::vector<FontLicence>& FontLicences::list() {
  if (!licences_) {
    std::vector<FontLicence> licences;
    for (std::string_view family : kMonospaceFontFamilies) {
      std::ifstream in(fontsDirectory_ / licenceFileName(family), std::ios::binary);
      std::ostringstream text;
      // A file that fails to open leaves the text empty, but its family still gets an entry.
      if (in) {
        text << in.rdbuf();
      }
      licences.push_back({std::string(family), text.str()});
    }
    // Stored only once complete, so an exception in the loop leaves nothing half-filled.
    licences_ = std::move(licences);
  }
  return *licences_;
}

std::string FontLicences::licenceFileName(std::string_view family) {
  std::string name = "OFL-";
  for (char c : family) {
    if (c != ' ') {
      name += c;
    }
  }
  return name + ".txt";
}

}  // namespace qiv
