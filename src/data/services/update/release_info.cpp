/*
 * Turns a GitHub release object and a SHA-256 checksum list into plain values, and orders versions
 * by their first three numbers. Release members are read through helpers that treat null as
 * absent; a wrong type or an empty tag throws, so a caller never gets a half-filled release. The
 * tag stored there, without its leading "v", is what isNewerThan later compares. The checksum
 * parser is lenient instead and skips lines that don't fit.
 */
#include "data/services/update/release_info.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace qiv {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// `required` governs absence alone: a missing or null optional member gives an empty text, but one
// of another type throws either way.
std::string stringMember(const nlohmann::json& object, const char* name, bool required) {
  const nlohmann::json* value = member(object, name);
  if (value == nullptr) {
    if (required) throw ReleaseTypeError();
    return {};
  }
  if (!value->is_string()) throw ReleaseTypeError();
  return value->get<std::string>();
}

bool endsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::array<long long, 3> versionNumbers(std::string_view version) {
  version = trim(version);
  if (!version.empty() && (version.front() == 'v' || version.front() == 'V')) version.remove_prefix(1);
  // npos is the largest size_t, so min picks whichever mark comes first and substr keeps
  // everything when there is neither. "v1.4.0-beta+7" is cut to "1.4.0" and so compares equal to
  // it.
  version = version.substr(0, std::min(version.find('+'), version.find('-')));
  std::array<long long, 3> numbers{0, 0, 0};
  std::size_t index = 0;
  while (index < numbers.size()) {
    std::size_t stop = version.find('.');
    std::string_view piece = version.substr(0, stop);
    // Eighteen digits fit in a long long, so stoll can't overflow. Any other piece counts as 0:
    // "2.x.5" gives {2, 0, 5}.
    bool numeric = !piece.empty() && piece.size() <= 18 &&
                   std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
    numbers[index++] = numeric ? std::stoll(std::string(piece)) : 0;
    // Numbers not reached stay 0, so "1.2" equals "1.2.0"; a fourth piece is never read.
    if (stop == std::string_view::npos) break;
    version.remove_prefix(stop + 1);
  }
  return numbers;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

ReleaseInfo ReleaseInfo::fromGitHubJson(const nlohmann::json& object) {
  if (!object.is_object()) throw ReleaseTypeError();
  ReleaseInfo release;
  std::string tag = stringMember(object, "tag_name", false);
  if (!tag.empty() && tag.front() == 'v') tag.erase(0, 1);
  // Checked after the "v" is removed, so a tag of just "v" is rejected too.
  if (tag.empty()) throw ReleaseFormatError("release has no tag");
  release.tag = std::move(tag);
  release.notes = std::string(trim(stringMember(object, "body", false)));
  const nlohmann::json* page = member(object, "html_url");
  release.pageUrl = page == nullptr ? std::string(kLatestReleasePageUrl) : stringMember(object, "html_url", true);
  if (const nlohmann::json* assets = member(object, "assets")) {
    if (!assets->is_array()) throw ReleaseTypeError();
    for (const nlohmann::json& entry : *assets) {
      if (!entry.is_object()) throw ReleaseTypeError();
      ReleaseAsset asset;
      asset.name = stringMember(entry, "name", true);
      asset.downloadUrl = stringMember(entry, "browser_download_url", true);
      if (const nlohmann::json* size = member(entry, "size")) {
        if (!size->is_number_integer()) throw ReleaseTypeError();
        asset.size = size->get<std::int64_t>();
      }
      release.assets.push_back(std::move(asset));
    }
  }
  return release;
}

std::optional<ReleaseAsset> ReleaseInfo::assetFor() const {
  for (const ReleaseAsset& asset : assets) {
    if (endsWith(asset.name, "-x86_64.AppImage")) return asset;
  }
  return std::nullopt;
}

std::optional<ReleaseAsset> ReleaseInfo::assetNamed(std::string_view name) const {
  for (const ReleaseAsset& asset : assets) {
    if (asset.name == name) return asset;
  }
  return std::nullopt;
}

bool ReleaseInfo::isNewerThan(std::string_view version) const { return compareVersions(tag, version) > 0; }

int compareVersions(std::string_view a, std::string_view b) {
  std::array<long long, 3> left = versionNumbers(a);
  std::array<long long, 3> right = versionNumbers(b);
  for (std::size_t i = 0; i < left.size(); ++i) {
    if (left[i] != right[i]) return left[i] > right[i] ? 1 : -1;
  }
  return 0;
}

std::map<std::string, std::string> parseSha256Sums(std::string_view text) {
  std::map<std::string, std::string> sums;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      // CR LF is consumed as one break, a lone CR or LF as one each. `line` stays valid, since
      // only the view moves and not the characters.
      text.remove_prefix(end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1));
    }
    std::size_t digits = 0;
    while (digits < line.size() && isHex(line[digits])) ++digits;
    // The digit run is counted in full, so 65 hex digits are refused and not cut to 64; a blank
    // must follow the digest.
    if (digits != 64 || digits == line.size() || !isSpace(line[digits])) continue;
    std::string_view rest = line.substr(digits);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    // sha256sum puts one '*' before the name in binary mode; it is not part of the name.
    if (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    while (!rest.empty() && isSpace(rest.back())) rest.remove_suffix(1);
    if (rest.empty()) continue;
    std::string digest(line.substr(0, 64));
    std::transform(digest.begin(), digest.end(), digest.begin(),
                   [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
    // A name listed twice keeps its last digest.
    sums[std::string(rest)] = std::move(digest);
  }
  return sums;
}

}  // namespace qiv
