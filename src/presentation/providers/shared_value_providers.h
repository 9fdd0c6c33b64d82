// The small shared values of the shell, each a ValueProvider: read with
// container.read(p), change with container.controller(p).value(v).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/instant.h"
#include "data/services/task_write_service.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The task selected in the outline.
extern const ValueProvider<std::optional<std::int64_t>> selectedTaskIdProvider;
// The task whose time is being recorded, its open record and that record's
// start, set as one value so that a listener never sees one task with
// another's start; all empty while nothing is tracked (toggle_tracking.h).
extern const ValueProvider<RunningRecord> activeTrackingProvider;
extern const ValueProvider<bool> timeSectionExpandedProvider;
extern const ValueProvider<bool> attachmentsSectionExpandedProvider;
extern const ValueProvider<bool> searchVisibleProvider;
// The note in the editor has unsaved changes.
extern const ValueProvider<bool> editorModifiedProvider;
extern const ValueProvider<std::string> searchQueryProvider;

}  // namespace qiv
