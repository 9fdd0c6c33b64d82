/*
 * Keeps the service in a function-local static, created empty on first use; callers get shared
 * ownership, so replacing it leaves their copies valid.
 */
#include "presentation/widgets/task_editor/clipboard_service.h"

namespace qiv {

namespace {
std::shared_ptr<ClipboardService>& slot() {
  static std::shared_ptr<ClipboardService> service;
  return service;
}
}  // namespace

ClipboardService::~ClipboardService() = default;

std::shared_ptr<ClipboardService> clipboardService() { return slot(); }

void setClipboardService(std::shared_ptr<ClipboardService> service) { slot() = std::move(service); }

}  // namespace qiv
