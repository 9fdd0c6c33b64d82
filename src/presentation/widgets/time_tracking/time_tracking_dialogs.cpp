/*
 * Opens each dialog as a spawned coroutine, so the caller does not wait for it, and opens nothing
 * once the view context is no longer mounted.
 */
#include "presentation/widgets/time_tracking/time_tracking_dialogs.h"

#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/time_report_dialog.h"
#include "presentation/widgets/dialogs/timeline_dialog.h"

namespace qiv {

TimeTrackingDialogs::~TimeTrackingDialogs() = default;

void TimeTrackingDialogs::showTimeline(ViewContext context, std::int64_t taskId, domain::TimeLine timeLine) {
  if (!context.mounted()) return;
  spawn(TimelineDialog::show(container_, taskId, std::move(timeLine), nullptr));
}

void TimeTrackingDialogs::showTimeReport(ViewContext context) {
  if (!context.mounted()) return;
  spawn(TimeReportDialog::show(container_));
}

// Yields null unless overridden, so a reader has to check the pointer before calling through it.
const Provider<std::shared_ptr<TimeTrackingDialogs>> timeTrackingDialogsProvider(
    "timeTrackingDialogsProvider", [](ProviderRef&) { return std::shared_ptr<TimeTrackingDialogs>(); });

}  // namespace qiv
