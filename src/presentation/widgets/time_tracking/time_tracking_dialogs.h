// The dialogs of time tracking that the menu and the status bar open: the
// timeline of one task and the time report. Held by
// timeTrackingDialogsProvider, which app_main wires to this class; tests
// override it with a subclass that records the openings.
//
// Main loop only. A `show...` call opens its dialog and returns at once;
// a click outside dismisses it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "domain/entities/time_line.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

class TimeTrackingDialogs {
 public:
  // `container` outlives every dialog opened.
  explicit TimeTrackingDialogs(ProviderContainer& container) : container_(container) {}
  virtual ~TimeTrackingDialogs();

  // The "Timeline" dialog of task `taskId`, showing `timeLine` until it has
  // loaded the stored records, which it follows.
  virtual void showTimeline(ViewContext context, std::int64_t taskId, domain::TimeLine timeLine);
  // The "Time Report" dialog.
  virtual void showTimeReport(ViewContext context);

 protected:
  ProviderContainer& container_;
};

// The time-tracking dialogs of the process; null until wired.
extern const Provider<std::shared_ptr<TimeTrackingDialogs>> timeTrackingDialogsProvider;

}  // namespace qiv
