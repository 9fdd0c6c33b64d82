// The rich-text editor's access to the clipboard's text formats, and the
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
  // The clipboard's plain text; none when it holds none.
  [[nodiscard]] virtual Task<std::optional<std::string>> getPlainText() = 0;
  // The clipboard's HTML text; none when it holds none. May throw when the
  // clipboard cannot be read.
  [[nodiscard]] virtual Task<std::optional<std::string>> getHtmlText() = 0;
  // The content of an HTML file, resp. a Markdown file, on the clipboard's
  // file list; none when it holds none. May throw.
  [[nodiscard]] virtual Task<std::optional<std::string>> getHtmlFile() = 0;
  [[nodiscard]] virtual Task<std::optional<std::string>> getMarkdownFile() = 0;
};

// The service the editor reads through; null until one is installed.
std::shared_ptr<ClipboardService> clipboardService();
// Replaces the service; null clears it.
void setClipboardService(std::shared_ptr<ClipboardService> service);

}  // namespace qiv
