// The longest stretch the default main loop went without serving a 1 ms
// timer: how long the window held still, whatever held it (a handler, a
// transaction, a redraw, freeing a large structure). Main loop only;
// header-only, for the benchmarks.
#pragma once

#include <algorithm>
#include <chrono>

#include <glib.h>

namespace qiv::bench {

class LoopStallMeter {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts measuring at once.
  LoopStallMeter() : last_(Clock::now()), source_(g_timeout_add(1, &LoopStallMeter::onTick, this)) {}
  ~LoopStallMeter() { g_source_remove(source_); }
  LoopStallMeter(const LoopStallMeter&) = delete;
  LoopStallMeter& operator=(const LoopStallMeter&) = delete;

  // The longest gap between two ticks so far, the one still open included.
  Clock::duration longest() const { return std::max(longest_, Clock::now() - last_); }
  double longestMs() const { return std::chrono::duration<double, std::milli>(longest()).count(); }

 private:
  static gboolean onTick(gpointer data) {
    auto* self = static_cast<LoopStallMeter*>(data);
    const Clock::time_point now = Clock::now();
    self->longest_ = std::max(self->longest_, now - self->last_);
    self->last_ = now;
    return G_SOURCE_CONTINUE;
  }

  Clock::time_point last_;
  Clock::duration longest_{};
  guint source_;
};

}  // namespace qiv::bench
