// The modal timeline dialog around a TimelineView of one task, with one
// "OK" action; a click outside closes it too. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/async/task.h"
#include "domain/entities/time_line.h"

namespace qiv {

class ProviderContainer;

// "Timeline — <the task's title>" ("Untitled" for an empty one); "Timeline"
// when the outline does not hold the task.
std::string timelineDialogTitle(ProviderContainer& container, std::int64_t taskId);

class TimelineDialog {
 public:
  // Runs the dialog over the application window until it is closed.
  // `timeLine` is shown until the store's records are loaded; the view
  // follows the store from then on and runs `onChanged` after each change
  // made in it. `container` outlives the dialog.
  [[nodiscard]] static Task<void> show(ProviderContainer& container, std::int64_t taskId, domain::TimeLine timeLine,
                                       std::function<void()> onChanged);
};

}  // namespace qiv
