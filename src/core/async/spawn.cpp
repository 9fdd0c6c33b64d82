#define G_LOG_DOMAIN "qiv"

#include "core/async/spawn.h"

#include <glib.h>

#include "core/async/cancellation.h"

namespace qiv {

namespace detail {

void reportSpawnFailure(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    // Cancellation is the user's own request: nothing to report.
  } catch (const std::exception& e) {
    g_warning("Uncaught exception in spawned task: %s", e.what());
  } catch (...) {
    g_warning("Uncaught exception in spawned task: not a std::exception");
  }
}

namespace {

SpawnedCoroutine runSpawnedTask(Task<void> task) { co_await std::move(task); }

}  // namespace

}  // namespace detail

void spawn(Task<void> task) { detail::runSpawnedTask(std::move(task)); }

}  // namespace qiv
