/*
 * Sorts attachments into audio, image and document by file name alone, and supplies their changed
 * copy, diagnostic text and hash. Each kind check takes the lower-cased extension and looks it up
 * in its own fixed list, so the bytes are never read. No extension stands in two lists, and a
 * missing or unlisted one answers false to all three checks.
 */
#include "domain/entities/attachment.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace qiv::domain {

namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, const std::string& value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Shifting the old seed into the mix makes the order of calls count, so id 1 with taskId 2
// normally hashes apart from id 2 with taskId 1.
void combine(std::size_t& seed, std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }

}  // namespace

std::string Attachment::extension() const {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string::npos) return {};
  // For "a.tar.GZ" the last dot is at 5 and "GZ" is kept; for "notes." the start equals the
  // length, which substr allows and answers with ''.
  std::string ext = filename.substr(dot + 1);
  // ASCII only: extensions are matched against ASCII names.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return ext;
}

bool Attachment::isAudio() const {
  static constexpr std::array<std::string_view, 8> kAudio{"mp3", "m4a", "aac", "wav", "ogg", "oga", "opus", "flac"};
  return contains(kAudio, extension());
}

bool Attachment::isImage() const {
  static constexpr std::array<std::string_view, 6> kImage{"png", "jpg", "jpeg", "gif", "bmp", "webp"};
  return contains(kImage, extension());
}

bool Attachment::isDocument() const {
  static constexpr std::array<std::string_view, 6> kDocument{"pdf", "doc", "docx", "txt", "rtf", "odt"};
  return contains(kDocument, extension());
}

Attachment Attachment::copyWith(const AttachmentChanges& changes) const {
  Attachment copy = *this;
  // An empty vector still counts as given and replaces the bytes. contentLoaded does not follow,
  // so it must be passed as well when it changes.
  if (changes.content) copy.content = changes.content;
  if (changes.contentLoaded) copy.contentLoaded = *changes.contentLoaded;
  if (changes.filename) copy.filename = *changes.filename;
  return copy;
}

std::string Attachment::toString() const {
  return "Attachment(id: " + std::to_string(id) + ", filename: " + filename +
         ", size: " + std::to_string(content ? content->size() : 0) + ")";
}

std::size_t Attachment::hashCode() const {
  // Mixes just the fields == compares: adding one that == ignores would let equal attachments hash
  // apart and get lost in unordered containers.
  std::size_t h = 0;
  combine(h, std::hash<std::int64_t>{}(id));
  combine(h, std::hash<std::int64_t>{}(taskId));
  combine(h, std::hash<std::string>{}(worldId.value));
  combine(h, std::hash<std::string>{}(filename));
  combine(h, std::hash<std::int64_t>{}(orderId));
  return h;
}

}  // namespace qiv::domain
