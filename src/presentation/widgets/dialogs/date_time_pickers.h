// The toolkit's date and time pickers as the time-tracking dialogs use
// them: small modal dialogs over the application window. Main loop only.
#pragma once

#include <optional>
#include <utility>

#include "core/async/task.h"
#include "core/utils/qiv_date_utils.h"

namespace qiv {

// A date between `first` and `last` (both included), starting at
// `initial`; none when cancelled. A chosen date outside the bounds is
// moved to the nearer bound. The result is at midnight.
[[nodiscard]] Task<std::optional<LocalDateTime>> pickDate(LocalDateTime initial, LocalDateTime first,
                                                          LocalDateTime last);

// An hour (0 to 23) and minute, starting at `hour` and `minute`; none when
// cancelled.
[[nodiscard]] Task<std::optional<std::pair<int, int>>> pickTime(int hour, int minute);

}  // namespace qiv
