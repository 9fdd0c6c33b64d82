// The rich-text editor's access to the clipboard's rich formats, and the
// process-wide slot holding the service it uses. Main loop only.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/async/task.h"

namespace qiv {

class ClipboardService {
 public:
  virtual ~ClipboardService();
  // The clipboard's content in that format; none when it holds none. May
  // throw when the clipboard cannot be read.
  [[nodiscard]] virtual Task<std::optional<std::string>> readHtml() = 0;
  [[nodiscard]] virtual Task<std::optional<std::string>> readMarkdown() = 0;
};

// The service the editor reads through; null until one is installed.
std::shared_ptr<ClipboardService> clipboardService();
// Replaces the service; null clears it.
void setClipboardService(std::shared_ptr<ClipboardService> service);

}  // namespace qiv
