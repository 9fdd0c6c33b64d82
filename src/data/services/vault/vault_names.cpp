/*
 * Turns task titles and image names into file names, keeps them distinct, and builds the links
 * from notes to images. A sanitizing function replaces reserved characters and cuts the name to
 * length, leaving room for the number that uniqueName or uniqueImageName may then add, so
 * sanitizing comes first. Both unique functions compare and record names in lower case in a set
 * the caller owns, so whatever else goes into that set must be in lower case too.
 */
#include "data/services/vault/vault_names.h"

#include <glib.h>

#include <memory>

#include "core/utils/glib_ptr.h"
#include "core/utils/utf16.h"
#include "core/utils/uuid.h"

namespace qiv::vault {
namespace {

// Counted in UTF-16 units, beside a limit in bytes: 200 characters of three bytes each pass this
// one yet take 600 bytes.
constexpr std::size_t kMaxNameUnits = 200;
// Room for the longest suffix a task name gets: " (n)" from uniqueName with
// up to ten digits, then " - timeline.txt".
constexpr std::size_t kMaxTaskNameBytes = kMaxFileNameBytes - 13 - 15;
// Room for " (n)" before an image's extension.
constexpr std::size_t kMaxImageNameBytes = kMaxFileNameBytes - 13;

bool isReserved(char32_t c) {
  switch (c) {
    case U'/': case U'\\': case U':': case U'*': case U'?': case U'"': case U'<': case U'>': case U'|':
      return true;
    default:
      return false;
  }
}

std::u32string replaceReserved(std::string_view text) {
  std::u32string points = toCodePoints(text);
  for (char32_t& c : points) {
    if (isReserved(c)) c = U'_';
  }
  return points;
}

void dropTrailingDotsAndSpace(std::u32string& points) {
  while (!points.empty() && (points.back() == U'.' || isUnicodeWhiteSpace(points.back()))) points.pop_back();
}

std::size_t utf8Bytes(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

// The longest prefix within both limits; a character is kept whole or not at all.
std::u32string keepFirst(const std::u32string& points, std::size_t maxUnits, std::size_t maxBytes) {
  std::size_t units = 0;
  std::size_t bytes = 0;
  std::size_t end = 0;
  for (; end < points.size(); ++end) {
    // Tested before the character is added: with 199 of 200 units used, one that needs a surrogate
    // pair would make 201, so it is dropped whole.
    if (units + utf16Units(points[end]) > maxUnits || bytes + utf8Bytes(points[end]) > maxBytes) break;
    units += utf16Units(points[end]);
    bytes += utf8Bytes(points[end]);
  }
  return points.substr(0, end);
}

// The longest suffix within both limits.
std::u32string keepLast(const std::u32string& points, std::size_t maxUnits, std::size_t maxBytes) {
  std::size_t units = 0;
  std::size_t bytes = 0;
  std::size_t begin = points.size();
  for (; begin > 0; --begin) {
    const char32_t c = points[begin - 1];
    if (units + utf16Units(c) > maxUnits || bytes + utf8Bytes(c) > maxBytes) break;
    units += utf16Units(c);
    bytes += utf8Bytes(c);
  }
  return points.substr(begin);
}

bool isBlank(std::string_view text) {
  for (char32_t c : toCodePoints(text)) {
    if (!isUnicodeWhiteSpace(c)) return false;
  }
  return true;
}

}  // namespace

std::string lowerCase(std::string_view text) {
  // g_utf8_strdown needs valid UTF-8, so bad sequences are replaced first.
  const std::string valid = sanitizeUtf8(text);
  GCharPtr lower(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
  return lower ? std::string(lower.get()) : valid;
}

std::string sanitizeFilename(std::string_view title, std::int64_t id) {
  const std::string untitled = "untitled_" + std::to_string(id);
  if (isBlank(title)) return untitled;
  std::u32string points = replaceReserved(title);
  dropTrailingDotsAndSpace(points);
  points = keepFirst(points, kMaxNameUnits, kMaxTaskNameBytes);
  // A title of dots alone, such as "...", is not blank but has nothing left after the trimming, so
  // it needs the fallback too.
  if (points.empty()) return untitled;
  return fromCodePoints(points);
}

// A candidate is free only if it and its name with each `derived` suffix are all unused, so one
// number serves a note and the files named after it.
std::string uniqueName(std::string_view name, std::set<std::string>& used,
                       std::initializer_list<std::string_view> derived) {
  auto taken = [&](const std::string& candidate) {
    if (used.contains(lowerCase(candidate))) return true;
    for (std::string_view suffix : derived) {
      if (used.contains(lowerCase(candidate + std::string(suffix)))) return true;
    }
    return false;
  };
  std::string candidate(name);
  // Each try starts again from `name`: "Plan" gives "Plan (2)", then "Plan (3)", not "Plan (2)
  // (2)".
  for (int number = 2; taken(candidate); ++number) {
    candidate = std::string(name) + " (" + std::to_string(number) + ")";
  }
  used.insert(lowerCase(candidate));
  // The derived names are taken as well, so a later title that equals one of them gets a number.
  for (std::string_view suffix : derived) used.insert(lowerCase(candidate + std::string(suffix)));
  return candidate;
}

std::string sanitizeImageName(std::string_view fileName, std::string_view worldId) {
  std::u32string points = replaceReserved(fileName);
  while (!points.empty() && isUnicodeWhiteSpace(points.front())) points.erase(points.begin());
  dropTrailingDotsAndSpace(points);
  if (points.empty()) {
    // The world id may come from another device's packets: only a canonical
    // UUID is known to be a harmless file name.
    return (isCanonicalUuid(worldId) ? std::string(worldId) : generateUuidV4()) + ".png";
  }
  // The end is kept because the extension is there: 300 letters and ".png" lose letters from the
  // front and stay a ".png".
  return fromCodePoints(keepLast(points, kMaxNameUnits, kMaxImageNameBytes));
}

std::string uniqueImageName(std::string_view name, std::set<std::string>& used) {
  std::string candidate(name);
  if (used.contains(lowerCase(candidate))) {
    const std::size_t dot = name.rfind('.');
    // The number goes before the last dot, "a.b.png" becoming "a.b (2).png"; a name whose only dot
    // comes first has no base, so ".png" becomes ".png (2)".
    const bool split = dot != std::string_view::npos && dot > 0;
    const std::string base(split ? name.substr(0, dot) : name);
    const std::string extension(split ? name.substr(dot) : std::string_view());
    for (int number = 2; used.contains(lowerCase(candidate)); ++number) {
      candidate = base + " (" + std::to_string(number) + ")" + extension;
    }
  }
  used.insert(lowerCase(candidate));
  return candidate;
}

std::string encodeUriComponent(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Works byte by byte, so "é" becomes "%C3%A9". The bytes must be unsigned: a negative char would
  // index outside kHex.
  for (unsigned char c : text) {
    const bool keep = g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '!' || c == '~' || c == '*' ||
                      c == '\'' || c == '(' || c == ')';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
  return out;
}

// `noteFolder` must be `root` or lie below it: the root is cut off by its length, without
// comparing the text. From root "/v", a note in "/v/A/B" gets "../../", then the images folder and
// the image's own name; the rest of `imagePath` is not used.
std::string relativeLink(std::string_view imagePath, std::string_view noteFolder, std::string_view root) {
  auto slashes = [](std::string_view text) {
    std::string out(text);
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
    return out;
  };
  const std::string folder = slashes(noteFolder);
  const std::string rootPath = slashes(root);
  const std::string image = slashes(imagePath);
  std::size_t depth = 0;
  if (folder != rootPath) {
    const std::string rest = folder.size() > rootPath.size() ? folder.substr(rootPath.size()) : std::string();
    std::size_t start = 0;
    while (start <= rest.size()) {
      const std::size_t slash = std::min(rest.find('/', start), rest.size());
      // Empty segments don't count, so the leading slash of "/A/B" or a doubled one adds no "../".
      if (slash > start) ++depth;
      start = slash + 1;
    }
  }
  std::string link;
  for (std::size_t i = 0; i < depth; ++i) link += "../";
  const std::size_t lastSlash = image.rfind('/');
  link += std::string(kImagesFolder) + "/" + (lastSlash == std::string::npos ? image : image.substr(lastSlash + 1));

  std::string encoded;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = link.find('/', start);
    // Encoded one segment at a time, since encodeUriComponent would turn the slashes into "%2F".
    // In the last segment `slash` is npos and substr stops at the end of the text.
    encoded += encodeUriComponent(std::string_view(link).substr(start, slash - start));
    if (slash == std::string::npos) break;
    encoded += '/';
    start = slash + 1;
  }
  return encoded;
}

}  // namespace qiv::vault
