// The "Sync Log" dialog: the journal's runs and their events, filtered by
// run, level, direction and a search, each event expandable into all its
// recorded values; copies what it shows as JSON and clears the journal.
// Reads the journal through syncLogServiceProvider and follows its commits
// (syncLogCommitsProvider); its one write is the clear. Keeps nothing
// between openings.
//
// Main loop only. The store is synchronous, so a reload runs between two
// main-loop turns; reloads still carry a generation so that only the
// newest one started ever lands, whatever order they complete in.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/services/sync_log_service.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/dialogs/sync_log_texts.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// What one open dialog shows; no widgets, so it runs in any test.
struct SyncLogDialogState {
  static constexpr std::size_t kEventCap = 5000;

  std::string searchText;  // as typed
  std::vector<SyncLogRunRow> runs;
  std::vector<SyncLogEventRow> events;
  std::map<std::string, std::string> labels;
  std::optional<std::int64_t> selectedRunId;
  SyncLogLevelFilter levelFilter = SyncLogLevelFilter::all;
  SyncLogDirectionFilter directionFilter = SyncLogDirectionFilter::all;
  bool loading = true;
  std::set<std::int64_t> expandedEventIds;

  bool truncated() const { return events.size() >= kEventCap; }
  void toggleExpanded(std::int64_t eventId);
  // The export of what is shown, stamped `exportedAt`.
  std::string exportJson(const std::string& exportedAt) const;
};

// One reload's reads under the state's selection, filters and search;
// throws what the store throws.
SyncLogSnapshot readSyncLog(SyncLogService& journal, const SyncLogDialogState& state, bool selectNewest);

class SyncLogDialog {
 public:
  // Runs the dialog over the application window until it is closed.
  [[nodiscard]] static Task<void> show(ProviderContainer& container);
};

// How the menus open the sync log; returns at once.
using SyncLogOpener = std::function<void(ViewContext context, ProviderContainer& container)>;
// The default says the sync log is not in this build; app_main wires
// syncLogDialogOpener().
extern const Provider<SyncLogOpener> syncLogDialogProvider;
SyncLogOpener syncLogDialogOpener();

}  // namespace qiv
