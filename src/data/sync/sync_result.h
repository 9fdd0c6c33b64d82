// The values a sync run hands to the screens: the stages of a relay run
// and their states, one progress event, and the run's result. Immutable
// values; any thread.
#pragma once

#include "core/utils/count_text.h"
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "data/sync/packet_ingest.h"
#include "data/sync/remote_change_applier.h"
#include "data/sync/sync_run_summary.h"

namespace qiv {

// The stages of a relay run, in the order a run passes them and the
// progress view lists them.
enum class SyncStage { preparing, authenticating, pushing, applying };

// Compared only, never ordered.
enum class SyncStageState { pending, active, done, skipped, failed };

// One progress event of a relay run.
struct SyncProgress {
  SyncStage stage = SyncStage::preparing;
  SyncStageState state = SyncStageState::pending;
  std::optional<std::string> detail;
  std::optional<std::string> error;     // the failure's text, for a failed stage
  std::optional<double> fraction;       // 0..1 while the applying stage knows how far it is

  friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

// Receives a run's progress events on the main loop, in the order they
// arise. An empty function receives nothing.
using SyncProgressCallback = std::function<void(const SyncProgress&)>;

// What one relay run came to.
struct SyncResult {
  // The texts of the two runs refused before they begin.
  static constexpr std::string_view kNoServerMessage =
      "No sync server is configured. Use \"Sync P2P...\" for local sync, or add a server in Preferences → Sync.";
  static constexpr std::string_view kAlreadyRunningMessage = "Sync already in progress";
  static constexpr std::string_view kCancelledMessage = "Sync cancelled";

  bool success = false;            // the run reached its end
  std::int64_t pushed = 0;         // changes this device packaged in the run
  std::int64_t uploaded = 0;       // packets the relay took in the run, packaged earlier ones included
  std::int64_t applied = 0;        // remote changes applied: backlog, pull and orphans (also
                                   // of a failed or cancelled run: what it left in the store)
  std::optional<std::string> message;  // failure text or "Sync cancelled"; none after success
  std::vector<SyncEntityChange> pushedChanges;
  std::vector<SyncEntityChange> appliedChanges;
  std::vector<SyncSkippedPacket> skippedPackets;  // those of this run only
  std::vector<SyncLwwSkip> lwwSkips;              // summarised, labelled
  bool cancelled = false;
  std::int64_t attachmentsMissing = 0;              // attachments still without their bytes after a run
  std::optional<std::string> attachmentsMissingWhy;  // the last download failure of the run, if one failed

  // A run refused before it touched anything: success false, counts 0.
  static SyncResult refused(std::string_view message) {
    SyncResult result;
    result.message = std::string(message);
    return result;
  }

  friend bool operator==(const SyncResult&, const SyncResult&) = default;
};

}  // namespace qiv
