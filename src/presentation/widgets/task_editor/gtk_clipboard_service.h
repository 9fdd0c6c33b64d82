// The clipboard service of the running desktop: the GTK clipboard's text,
// HTML and file list. Every read gives up after a few seconds (a stuck
// owner answers none); files named on the clipboard are read only when they
// are regular local files within a size cap, else a message says why.
// Main loop only.
#pragma once

#include <cstdint>

#include "presentation/widgets/task_editor/clipboard_service.h"

namespace qiv {

class GtkClipboardService final : public ClipboardService {
 public:
  // Clipboard files above this size are not pasted.
  static constexpr std::uintmax_t kMaxFileBytes = 8u << 20;

  [[nodiscard]] Task<std::optional<std::string>> getPlainText() override;
  [[nodiscard]] Task<std::optional<std::string>> getHtmlText() override;
  [[nodiscard]] Task<std::optional<std::string>> getHtmlFile() override;
  [[nodiscard]] Task<std::optional<std::string>> getMarkdownFile() override;
};

// The content of the regular file at `path` when it is at most `maxBytes`
// long; none for anything else. `tooLarge` is set when the size was the
// reason. Never throws.
std::optional<std::string> readCappedFile(const std::string& path, std::uintmax_t maxBytes, bool* tooLarge);

}  // namespace qiv
