// The parts of StatusBar that read the per-task families: kept apart from
// status_bar.cpp because the task record and the coroutine type share the
// name Task.
#include "presentation/providers/task_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/widgets/status_bar.h"

namespace qiv {

void StatusBar::followSelection() {
  const std::optional<std::int64_t> selected = container_.read(selectedTaskIdProvider);
  if (selected == watchedTask_) return;
  watchedTask_ = selected;
  timelineWatch_.reset();
  attachmentCountWatch_.reset();
  if (!selected) return;
  timelineWatch_ = container_.watch(taskTimelineProvider, *selected, [this] { scheduleRebuild(); });
  attachmentCountWatch_ = container_.watch(attachmentCountProvider, *selected, [this] { scheduleRebuild(); });
}

domain::TimeLine StatusBar::shownTimeLine() {
  if (!watchedTask_) return {};
  const AsyncValue<domain::TimeLine> line = container_.read(taskTimelineProvider, *watchedTask_);
  return line.hasValue() ? line.value() : domain::TimeLine{};
}

std::int64_t StatusBar::shownAttachmentCount(std::int64_t taskId) {
  const AsyncValue<std::int64_t> count = container_.read(attachmentCountProvider, taskId);
  return count.hasValue() ? count.value() : 0;
}

}  // namespace qiv
