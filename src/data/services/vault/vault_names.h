// File and link names of a Markdown vault: task names per folder, image names
// in the shared images folder, and the relative links from a note to an
// image. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

namespace qiv::vault {

// The folder of every image of a vault, directly in its root. No task may
// take this name at the root.
inline constexpr std::string_view kImagesFolder = "_images";

// The endings of the files a task writes: its note, and its time records
// beside a note outside a folder of its own; inside a task's folder its time
// records are the one file kTimelineFile.
inline constexpr std::string_view kNoteSuffix = ".md";
inline constexpr std::string_view kTimelineSuffix = " - timeline.txt";
inline constexpr std::string_view kTimelineFile = "timeline.txt";

// The longest file name the file systems in use accept, in bytes.
inline constexpr std::size_t kMaxFileNameBytes = 255;

// The file-name form of a task title: "untitled_<id>" for a blank title;
// otherwise / \ : * ? " < > | become "_", the trailing run of dots and white
// space goes, and the result is cut to 200 UTF-16 units and to a byte length
// that leaves room for " (n)" and " - timeline.txt" (never inside a
// character); an empty result is "untitled_<id>" too.
std::string sanitizeFilename(std::string_view title, std::int64_t id);

// `name`, or `name` followed by " (2)", " (3)", ... until neither it nor any
// name derived from it (it followed by each of `derived`, such as ".md") is
// in `used`, compared in lower case; the result and its derived names are
// then added to `used` in lower case. So every name a task writes into its
// folder (a note, a time-record file, a folder) takes part.
std::string uniqueName(std::string_view name, std::set<std::string>& used,
                       std::initializer_list<std::string_view> derived = {});

// The file-name form of an attachment's file name: the same characters
// replaced, trimmed, the trailing dots and white space removed, cut to its
// LAST 200 UTF-16 units (and a byte length leaving room for " (n)") so the
// extension survives. An empty result is `worldId` followed by ".png" when
// that is a canonical UUID, else a fresh UUID followed by ".png".
std::string sanitizeImageName(std::string_view fileName, std::string_view worldId);

// `name`, or its base, " (n)" and extension (split at the last dot unless
// that is the first character) with n = 2, 3, ... until the lower-case
// candidate is not in `used`; the lower-case result is added to `used`.
std::string uniqueImageName(std::string_view name, std::set<std::string>& used);

// The link from a note in `noteFolder` to `imagePath` in the images folder of
// the vault at `root`: one "../" per folder level below the root, the images
// folder, the image's file name, each segment percent-encoded.
std::string relativeLink(std::string_view imagePath, std::string_view noteFolder, std::string_view root);

// `text` percent-encoded as a URI component: letters, digits and
// - _ . ! ~ * ' ( ) stay, every other byte becomes %XX (upper case).
std::string encodeUriComponent(std::string_view text);

// `text` in lower case, character by character (Unicode case mapping).
std::string lowerCase(std::string_view text);

}  // namespace qiv::vault
