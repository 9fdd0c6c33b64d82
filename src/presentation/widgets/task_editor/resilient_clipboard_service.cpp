/*
 * Wraps a clipboard service so that an HTML or Markdown read that throws looks like an absent
 * format, and the paste goes on to its next source. The guarded reads share readOrNone; the
 * plain-text read is forwarded without a guard, so its exceptions still reach the caller.
 */
#include "presentation/widgets/task_editor/resilient_clipboard_service.h"

#include <glib.h>

#include <exception>

namespace qiv {

namespace {

// `inner` is taken by value: the coroutine then keeps the service alive while the read waits, even
// if another one is installed meanwhile.
template <typename Read>
Task<std::optional<std::string>> readOrNone(std::shared_ptr<ClipboardService> inner, Read read) {
  if (!inner) co_return std::nullopt;
  try {
    // Awaited inside the try block, because a failure of the read surfaces at the co_await.
    co_return co_await read(*inner);
  } catch (const std::exception& failure) {
    g_debug("clipboard read failed: %s", failure.what());
  } catch (...) {
    g_debug("clipboard read failed");
  }
  co_return std::nullopt;
}

}  // namespace

Task<std::optional<std::string>> ResilientClipboardService::getPlainText() {
  if (!inner_) co_return std::nullopt;
  co_return co_await inner_->getPlainText();
}

Task<std::optional<std::string>> ResilientClipboardService::getHtmlText() {
  return readOrNone(inner_, [](ClipboardService& service) { return service.getHtmlText(); });
}

Task<std::optional<std::string>> ResilientClipboardService::getHtmlFile() {
  return readOrNone(inner_, [](ClipboardService& service) { return service.getHtmlFile(); });
}

Task<std::optional<std::string>> ResilientClipboardService::getMarkdownFile() {
  return readOrNone(inner_, [](ClipboardService& service) { return service.getMarkdownFile(); });
}

void installResilientClipboardService() {
  std::shared_ptr<ClipboardService> current = clipboardService();
  // Makes a repeated call harmless: wrappers are not stacked.
  if (std::dynamic_pointer_cast<ResilientClipboardService>(current)) return;
  setClipboardService(std::make_shared<ResilientClipboardService>(std::move(current)));
}

}  // namespace qiv
