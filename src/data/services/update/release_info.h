// What the release service says about a published release, and the pure
// helpers the update check needs: version comparison and the checksum file.
// Plain values and pure functions; any thread.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qiv {

// The project's release page, for a release whose data names none.
inline constexpr std::string_view kLatestReleasePageUrl = "https://github.com/zelvar/qiv/releases/latest";

// Release data that is JSON but not of the expected shape: a member of the
// wrong type, a required member missing, a document that is no object.
class ReleaseTypeError : public std::runtime_error {
 public:
  ReleaseTypeError() : std::runtime_error("unexpected type") {}
};

// Release data that cannot be a release ("release has no tag").
class ReleaseFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ReleaseAsset {
  std::string name;
  std::string downloadUrl;
  std::int64_t size = 0;  // 0 when the release data gives none

  bool operator==(const ReleaseAsset&) const = default;
};

struct ReleaseInfo {
  std::string tag;    // without one leading "v"; never empty
  std::string notes;  // trimmed; empty when the release has none
  std::string pageUrl;
  std::vector<ReleaseAsset> assets;  // in the order of the release data

  // Reads the release service's JSON of one release. Throws
  // ReleaseFormatError for a missing or empty "tag_name" and
  // ReleaseTypeError for any member of the wrong type or a missing required
  // asset member.
  static ReleaseInfo fromGitHubJson(const nlohmann::json& object);

  // The first asset whose name ends in "-x86_64.AppImage"; none when there
  // is none.
  std::optional<ReleaseAsset> assetFor() const;
  // The asset named exactly `name`; none when there is none.
  std::optional<ReleaseAsset> assetNamed(std::string_view name) const;
  bool isNewerThan(std::string_view version) const;

  bool operator==(const ReleaseInfo&) const = default;
};

// Negative, 0 or positive as `a` is older than, as old as or newer than
// `b`, comparing the first three numbers of each (a leading v or V and
// anything from the first + or - on are ignored; a piece that is no number
// counts as 0).
int compareVersions(std::string_view a, std::string_view b);

// File name -> lower-case hexadecimal digest for every line of the form
// "<64 hex digits><white space>[*]<name>[trailing white space]"; other
// lines are skipped, and a later line for a name replaces an earlier one.
std::map<std::string, std::string> parseSha256Sums(std::string_view text);

}  // namespace qiv
