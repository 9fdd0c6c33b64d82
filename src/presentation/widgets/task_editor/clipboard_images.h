// Images on the clipboard for pasting into a note: a bitmap, else image
// files of the clipboard's file list. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv {

namespace engine {
class Pasteboard;
}

struct ClipboardImage {
  std::vector<std::uint8_t> bytes;  // the image file's bytes
  std::string name;                 // file name for the attachment
  friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};

// An image file on the clipboard that cannot be pasted; the text says why.
class ClipboardImageException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Image files above this size are not pasted.
inline constexpr std::uintmax_t kMaxClipboardImageBytes = 32u << 20;

// The images to paste: none when the clipboard holds text (text wins);
// else its bitmap as PNG, named by `nameBitmap`; else every file of its
// list ending in .png, .jpg, .jpeg, .gif, .bmp or .webp (any case) that
// exists, bytes unchanged, named by the last part of its path. A listed
// image file that cannot be read, or is larger than the cap, throws
// ClipboardImageException. `pasteboard` may be null (no images).
[[nodiscard]] Task<std::vector<ClipboardImage>> readClipboardImages(engine::Pasteboard* pasteboard,
                                                                   std::function<std::string()> nameBitmap);

// Whether `bytes` start with the PNG signature.
bool isPng(const std::vector<std::uint8_t>& bytes);
// `bytes` unchanged when PNG, else decoded (first frame) and encoded as
// PNG; none when they cannot be decoded.
std::optional<std::vector<std::uint8_t>> toPng(const std::vector<std::uint8_t>& bytes);

}  // namespace qiv
