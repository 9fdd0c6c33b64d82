// A clipboard service that never fails a paste: another program's broken
// clipboard offer (a read of HTML or Markdown that throws) reads as none,
// so the editor falls back to plain text. Main loop only.
#pragma once

#include <memory>

#include "presentation/widgets/task_editor/clipboard_service.h"

namespace qiv {

class ResilientClipboardService final : public ClipboardService {
 public:
  // `inner` may be null: every read then answers none.
  explicit ResilientClipboardService(std::shared_ptr<ClipboardService> inner) : inner_(std::move(inner)) {}

  // Forwarded as it is.
  [[nodiscard]] Task<std::optional<std::string>> getPlainText() override;
  // Guarded: a read that throws answers none.
  [[nodiscard]] Task<std::optional<std::string>> getHtmlText() override;
  [[nodiscard]] Task<std::optional<std::string>> getHtmlFile() override;
  [[nodiscard]] Task<std::optional<std::string>> getMarkdownFile() override;

  const std::shared_ptr<ClipboardService>& inner() const { return inner_; }

 private:
  std::shared_ptr<ClipboardService> inner_;  // fixed after construction
};

// Wraps the installed clipboard service in a ResilientClipboardService and
// installs the wrapper, unless it already is one. Returns at once; never
// throws.
void installResilientClipboardService();

}  // namespace qiv
