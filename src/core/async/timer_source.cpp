/*
 * Runs timers on GLib's main loop, or on a replacement scheduler while one is installed.
 */
#include "core/async/timer_source.h"

#include <glibmm/main.h>

#include <algorithm>
#include <utility>

#include "core/async/timer_source_testing.h"

namespace qiv {
namespace {

TimerSchedulerForTesting* installedScheduler = nullptr;

}  // namespace

sigc::connection startTimer(std::chrono::milliseconds interval, sigc::slot<bool()> slot) {
  // Keeps the cast to unsigned from wrapping: -5 becomes 0, and anything above G_MAXUINT becomes
  // G_MAXUINT.
  const auto ms = std::clamp<std::chrono::milliseconds::rep>(interval.count(), 0, G_MAXUINT);
  if (installedScheduler) return installedScheduler->startTimer(std::chrono::milliseconds(ms), std::move(slot));
  return Glib::signal_timeout().connect(std::move(slot), static_cast<unsigned>(ms));
}

// Passing null brings back the GLib timeouts.
void setTimerSchedulerForTesting(TimerSchedulerForTesting* replacement) noexcept { installedScheduler = replacement; }

}  // namespace qiv
