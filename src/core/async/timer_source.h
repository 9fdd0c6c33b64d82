// The program's timers: every timeout it waits on (a debounce, an auto-hide,
// a deadline, a periodic refresh, a coroutine's sleep) starts here, so that
// a test can run them on a clock it steps by hand (tests/support/manual_clock.h)
// instead of waiting for the wall clock. Main loop only.
#pragma once

#include <sigc++/connection.h>
#include <sigc++/functors/slot.h>

#include <chrono>

namespace qiv {

// Calls `slot` from the default main context (priority G_PRIORITY_DEFAULT)
// once `interval` has passed, and again every `interval` after each call
// for as long as it returns true; it is not called again once it returned
// false. A negative interval counts as zero, which still waits for the next
// turn of the loop.
// The returned connection removes the timer when disconnected; it is also
// removed when an object `slot` tracks (sigc::mem_fun, sigc::track_obj)
// goes. Hold it in a ScopedConnection when the slot refers to an object
// that does not track.
[[nodiscard]] sigc::connection startTimer(std::chrono::milliseconds interval, sigc::slot<bool()> slot);

}  // namespace qiv
