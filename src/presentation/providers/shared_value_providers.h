// The small shared values of the shell, each a ValueProvider: read with
// container.read(p), change with container.controller(p).value(v).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/utils/instant.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The task selected in the outline.
extern const ValueProvider<std::optional<std::int64_t>> selectedTaskIdProvider;
// The task whose time is being recorded, its open record and that record's start.
extern const ValueProvider<std::optional<std::int64_t>> activeTrackingTaskIdProvider;
extern const ValueProvider<std::optional<std::int64_t>> activeTrackingRecordIdProvider;
extern const ValueProvider<std::optional<Instant>> activeTrackingStartTimeProvider;
// Raised by one after every change of time records / of attachments; the
// time-line and attachment families reload when they change.
extern const ValueProvider<std::int64_t> timelineRefreshProvider;
extern const ValueProvider<std::int64_t> attachmentRefreshProvider;
extern const ValueProvider<bool> timeSectionExpandedProvider;
extern const ValueProvider<bool> attachmentsSectionExpandedProvider;
extern const ValueProvider<bool> searchVisibleProvider;
// The note in the editor has unsaved changes.
extern const ValueProvider<bool> editorModifiedProvider;
extern const ValueProvider<std::string> searchQueryProvider;

}  // namespace qiv
