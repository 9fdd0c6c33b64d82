// Drives the default GLib main context from a test that has no main loop of
// its own: iterate until a condition holds or a deadline passes.
//
// Main thread only. The condition is tested between iterations, so it sees
// every change made by callbacks dispatched on the main context; a condition
// that waits for another process is tested at least every 10 ms.
#pragma once

#include <glib.h>

#include <chrono>
#include <utility>

namespace qiv::test {

// Iterates until `condition()` is true or `timeout` has passed; answers the
// condition's last value.
template <class Condition>
bool pumpUntil(Condition&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Wakes the blocking iteration so that the condition and the deadline are
  // looked at even when nothing else happens.
  guint ticker = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool met = condition();
  while (!met && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    met = condition();
  }
  g_source_remove(ticker);
  return met;
}

// Iterates for `duration`, dispatching whatever becomes due.
inline void pumpFor(std::chrono::milliseconds duration) {
  pumpUntil([] { return false; }, duration);
}

// Dispatches everything ready now, without waiting.
inline void pumpPending() {
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace qiv::test
