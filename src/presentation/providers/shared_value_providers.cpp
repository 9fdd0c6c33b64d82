/*
 * Defines the shared values with their starting state: no task selected, nothing tracked, sections
 * and search closed, the editor unmodified and the query empty; nothing here is loaded or stored,
 * so each process starts from these values.
 */
#include "presentation/providers/shared_value_providers.h"

namespace qiv {

const ValueProvider<std::optional<std::int64_t>> selectedTaskIdProvider("selectedTaskIdProvider", std::nullopt);
const ValueProvider<RunningRecord> activeTrackingProvider("activeTrackingProvider", RunningRecord{});
const ValueProvider<bool> timeSectionExpandedProvider("timeSectionExpandedProvider", false);
const ValueProvider<bool> attachmentsSectionExpandedProvider("attachmentsSectionExpandedProvider", false);
const ValueProvider<bool> searchVisibleProvider("searchVisibleProvider", false);
const ValueProvider<bool> editorModifiedProvider("editorModifiedProvider", false);
const ValueProvider<std::string> searchQueryProvider("searchQueryProvider", "");

}  // namespace qiv
