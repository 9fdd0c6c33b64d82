// The system clipboard's images and file lists (the clipboard's text is the
// UI toolkit's business).
//
// Main loop only. Reads are asynchronous: the completion is called exactly
// once, later on the main loop, also when the plug-in is destroyed first.
// Writes take ownership of the clipboard at once and serve its contents from
// this process until another owner replaces them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

// An image as the clipboard owner offered it: PNG when the owner offers PNG,
// else the bytes of its first other image format.
struct PasteboardImage {
  std::string mimeType;  // e.g. "image/png"
  std::vector<std::uint8_t> bytes;

  friend bool operator==(const PasteboardImage&, const PasteboardImage&) = default;
};

class Pasteboard : public Plugin {
 public:
  ~Pasteboard() override;

  // The clipboard's image; nullopt when it holds none or it cannot be read.
  virtual void readImage(std::function<void(std::optional<PasteboardImage> image)> done) = 0;
  // Offers `png` (PNG bytes) as the clipboard's image. False, and the
  // clipboard unchanged, when the bytes are not PNG.
  virtual bool writeImage(std::vector<std::uint8_t> png) = 0;

  // The clipboard's file list (text/uri-list, or the file-manager copy
  // format): local files as absolute paths, other URIs as they are, in
  // order; empty when it holds none.
  virtual void readFiles(std::function<void(std::vector<std::string> files)> done) = 0;
  // Offers `files` (absolute paths or URIs) as the clipboard's file list.
  // False, and the clipboard unchanged, when an entry is neither.
  virtual bool writeFiles(std::vector<std::string> files) = 0;
};

}  // namespace qiv::engine
