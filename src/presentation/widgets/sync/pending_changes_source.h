// What the pending-changes preview reads: the local changes this device has
// not sent yet, grouped by item, newest first. The sync engine supplies the
// reader through pendingChangesSourceProvider; without a sync service there
// is no reader and the preview never shows.
//
// Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/utils/instant.h"
#include "domain/entities/history_entity_type.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// One item with unsent changes.
struct PendingPreviewItem {
  domain::HistoryEntityType type = domain::HistoryEntityType::task;
  std::string label;
  std::vector<std::string> fields;  // distinct, in the order first changed
  Instant latest;                   // its latest unsent change

  friend bool operator==(const PendingPreviewItem&, const PendingPreviewItem&) = default;
};

// At most the asked number of items, the most recently changed first.
struct PendingPreview {
  std::vector<PendingPreviewItem> items;
  std::int64_t entityCount = 0;  // items with unsent changes
  std::int64_t entryCount = 0;   // unsent history entries

  std::int64_t hiddenEntities() const { return entityCount - static_cast<std::int64_t>(items.size()); }

  friend bool operator==(const PendingPreview&, const PendingPreview&) = default;
};

// Reads the preview of at most `limit` items; throws what the store throws.
using PendingPreviewReader = std::function<Task<PendingPreview>(std::int64_t limit)>;
// The reader of the current sync service, read when a load starts; empty
// while there is no sync service.
using PendingPreviewLookup = std::function<PendingPreviewReader(ProviderContainer&)>;

// By default there is never a reader.
extern const Provider<PendingPreviewLookup> pendingChangesSourceProvider;

}  // namespace qiv
