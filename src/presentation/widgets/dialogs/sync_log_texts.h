// What the sync log dialog shows of the journal's runs and events, and the
// JSON document it copies: plain functions of stored rows, no widgets.
// Bad stored values never throw: counts that do not decode mean no counts,
// timestamps that do not parse are shown as stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "data/services/sync_log_service.h"

namespace qiv {

enum class SyncLogLevelFilter { all, warnings, errors };
enum class SyncLogDirectionFilter { all, incoming, outgoing, local };

const char* levelFilterLabel(SyncLogLevelFilter filter);
const char* levelFilterName(SyncLogLevelFilter filter);  // "all", "warnings", "errors"
std::int64_t levelFilterMinimum(SyncLogLevelFilter filter);
const char* directionFilterLabel(SyncLogDirectionFilter filter);
const char* directionFilterName(SyncLogDirectionFilter filter);  // "all", "incoming", ...
std::optional<std::string> directionFilterValue(SyncLogDirectionFilter filter);  // none, "in", "out", "local"

// The readable name of a trigger; one not known is shown as stored.
std::string triggerLabel(const std::string& trigger);

// The run's counts, or none when the text is not an object of integers.
std::optional<std::map<std::string, std::int64_t>> countsOf(const std::optional<std::string>& countsJson);
std::string runSummary(const SyncLogRunRow& run);

enum class RunSymbol { running, failed, busy, warning, ok };
RunSymbol outcomeSymbol(const SyncLogRunRow& run);

// Stored UTC text in local time, English month names, 24-hour clock.
std::string runStamp(const std::string& stored);    // "Mar 5, 07:08:09"
std::string eventStamp(const std::string& stored);  // "07:08:09.123"

// The first `n` characters (code points) of `text`; empty for none.
std::string shortText(const std::optional<std::string>& text, std::size_t n = 8);

std::string runTitle(const SyncLogRunRow& run);
std::string runSubtitle(const SyncLogRunRow& run);
std::string runDropdownText(const SyncLogRunRow& run);

std::string eventHeadline(const SyncLogEventRow& event, const std::optional<std::string>& label);
std::string eventSubline(const SyncLogEventRow& event);
// Key and value lines of an expanded event, those with a value.
std::vector<std::pair<std::string, std::string>> eventDetails(const SyncLogEventRow& event,
                                                              const std::optional<std::string>& label);

// The export: what the dialog shows at the moment of the copy.
struct SyncLogExport {
  std::string exportedAt;
  std::optional<std::int64_t> selectedRunId;
  SyncLogLevelFilter level = SyncLogLevelFilter::all;
  SyncLogDirectionFilter direction = SyncLogDirectionFilter::all;
  std::string search;  // as typed
  const std::vector<SyncLogRunRow>* runs = nullptr;
  const std::vector<SyncLogEventRow>* events = nullptr;
  const std::map<std::string, std::string>* labels = nullptr;
};
std::string syncLogExportJson(const SyncLogExport& source);

}  // namespace qiv
