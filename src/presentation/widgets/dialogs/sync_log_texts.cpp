/*
 * Turns stored journal rows into the texts of the sync log and into the JSON document that is
 * copied from it. Run texts start from the counts JSON, decoded by countsOf and read key by key,
 * with a missing key counting as zero; stamps go through localTime, which yields local time or
 * nothing. The run and event functions collect optional parts in a vector and join them, so an
 * absent value leaves no stray separator. The export reuses the filter names and the rows' own
 * toJson. No state is kept between calls apart from constant lookup tables.
 */
#include "presentation/widgets/dialogs/sync_log_texts.h"

#include <glibmm/ustring.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "core/utils/bounded_json.h"
#include "core/utils/count_text.h"
#include "core/utils/qiv_date_utils.h"
#include "data/services/sync_log_service.h"

namespace qiv {

const char* levelFilterLabel(SyncLogLevelFilter filter) {
  switch (filter) {
    case SyncLogLevelFilter::all: return "All";
    case SyncLogLevelFilter::warnings: return "Warnings";
    case SyncLogLevelFilter::errors: return "Errors";
  }
  return "";
}

const char* levelFilterName(SyncLogLevelFilter filter) {
  switch (filter) {
    case SyncLogLevelFilter::all: return "all";
    case SyncLogLevelFilter::warnings: return "warnings";
    case SyncLogLevelFilter::errors: return "errors";
  }
  return "";
}

// The number is the enumerator's position: all gives 0, warnings 1, errors 2. Reordering the
// enumerators or inserting one changes the minimum level without any error here.
std::int64_t levelFilterMinimum(SyncLogLevelFilter filter) { return static_cast<std::int64_t>(filter); }

const char* directionFilterLabel(SyncLogDirectionFilter filter) {
  switch (filter) {
    case SyncLogDirectionFilter::all: return "In and out";
    case SyncLogDirectionFilter::incoming: return "Incoming";
    case SyncLogDirectionFilter::outgoing: return "Outgoing";
    case SyncLogDirectionFilter::local: return "Local";
  }
  return "";
}

const char* directionFilterName(SyncLogDirectionFilter filter) {
  switch (filter) {
    case SyncLogDirectionFilter::all: return "all";
    case SyncLogDirectionFilter::incoming: return "incoming";
    case SyncLogDirectionFilter::outgoing: return "outgoing";
    case SyncLogDirectionFilter::local: return "local";
  }
  return "";
}

// These values differ from the names used in the export: incoming is "in" here but "incoming" in
// directionFilterName. No value stands for no restriction on direction.
std::optional<std::string> directionFilterValue(SyncLogDirectionFilter filter) {
  switch (filter) {
    case SyncLogDirectionFilter::all: return std::nullopt;
    case SyncLogDirectionFilter::incoming: return "in";
    case SyncLogDirectionFilter::outgoing: return "out";
    case SyncLogDirectionFilter::local: return "local";
  }
  return std::nullopt;
}

std::string triggerLabel(const std::string& trigger) {
  static const std::map<std::string, std::string> labels = {
      {"relay", "Server sync"},
      {"lan", "Nearby devices"},
      {"lan-return", "Nearby device (requested)"},
      {"lan-serve", "Served to nearby device"},
      {"package", "Packaged local changes"},
      {"compaction", "Compaction"},
      {"identity-reset", "Device identity reset"},
      {"attachment", "Attachment download"},
      {"blob-collect", "Attachment clean-up"},
      {"note-save", "Note saved over a change"},
  };
  const auto found = labels.find(trigger);
  return found == labels.end() ? trigger : found->second;
}

// Decoding is all or nothing: {"applied":3,"errors":"x"} gives no counts at all, not just the
// applied one. An empty object is valid and gives an empty map, which is distinct from none.
std::optional<std::map<std::string, std::int64_t>> countsOf(const std::optional<std::string>& countsJson) {
  if (!countsJson) return std::nullopt;
  const nlohmann::json parsed = parseBoundedJson<nlohmann::json>(*countsJson);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, std::int64_t> counts;
  for (const auto& [key, value] : parsed.items()) {
    // A number written with a fraction or exponent, such as 2.0, is not an integer to the parser
    // and rejects the whole object.
    if (!value.is_number_integer()) return std::nullopt;
    counts[key] = value.get<std::int64_t>();
  }
  return counts;
}

namespace {

std::int64_t countOf(const std::map<std::string, std::int64_t>& counts, const char* key) {
  const auto found = counts.find(key);
  return found == counts.end() ? 0 : found->second;
}

// The separator depends on the text built so far, not on the position, so an empty first part adds
// no leading separator. A later empty part would still leave one, so callers push only parts they
// want shown.
std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

std::string twoDigits(int value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d", value);
  return text;
}

std::optional<LocalDateTime> localTime(const std::string& stored) {
  const std::optional<Instant> instant = SyncLogService::parseStoredTime(stored);
  if (!instant) return std::nullopt;
  return LocalDateTime::fromInstant(*instant);
}

}  // namespace

// Counts that do not decode become an empty map, which ends in "Nothing exchanged". For example
// packet-stored 2, applied 3, created 1 and warnings 1 give "↓ 2 · 4 applied · 1 warning".
std::string runSummary(const SyncLogRunRow& run) {
  const std::map<std::string, std::int64_t> counts = countsOf(run.countsJson).value_or(std::map<std::string, std::int64_t>{});
  std::vector<std::string> parts;
  if (const std::int64_t stored = countOf(counts, "packet-stored"); stored > 0) parts.push_back("\u2193 " + std::to_string(stored));
  const std::int64_t sent = countOf(counts, "packaged") + countOf(counts, "packet-served");
  const std::int64_t pushed = countOf(counts, "pushed");
  // The larger of the two numbers is shown, not their sum: packaged 3, packet-served 1 and pushed
  // 3 give "↑ 4". With nothing packaged or served, pushed alone still shows.
  if (sent > 0 || pushed > 0) parts.push_back("\u2191 " + std::to_string(std::max(sent, pushed)));
  if (const std::int64_t applied = countOf(counts, "applied") + countOf(counts, "created"); applied > 0) {
    parts.push_back(std::to_string(applied) + " applied");
  }
  if (const std::int64_t warnings = countOf(counts, "warnings"); warnings > 0) parts.push_back(countText(warnings, "warning", "warnings"));
  if (const std::int64_t errors = countOf(counts, "errors"); errors > 0) parts.push_back(countText(errors, "error", "errors"));
  return parts.empty() ? "Nothing exchanged" : joined(parts, " \u00b7 ");
}

// The recorded outcome is tested first and the counts only refine what remains. A run stored as
// "ok" with one error in its counts therefore shows as failed, and errors outrank warnings. An
// unknown outcome without either shows as ok.
RunSymbol outcomeSymbol(const SyncLogRunRow& run) {
  if (run.outcome == "running") return RunSymbol::running;
  if (run.outcome == "failed" || run.outcome == "interrupted") return RunSymbol::failed;
  if (run.outcome == "busy") return RunSymbol::busy;
  const std::map<std::string, std::int64_t> counts = countsOf(run.countsJson).value_or(std::map<std::string, std::int64_t>{});
  if (countOf(counts, "errors") >= 1) return RunSymbol::failed;
  if (countOf(counts, "warnings") >= 1) return RunSymbol::warning;
  return RunSymbol::ok;
}

std::string runStamp(const std::string& stored) {
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::optional<LocalDateTime> time = localTime(stored);
  // The month indexes kMonths below, so it must be within 1 to 12 before that read; otherwise the
  // stored text is shown unchanged.
  if (!time || time->month < 1 || time->month > 12) return stored;
  return std::string(kMonths[time->month - 1]) + " " + std::to_string(time->day) + ", " + twoDigits(time->hour) + ":" +
         twoDigits(time->minute) + ":" + twoDigits(time->second);
}

std::string eventStamp(const std::string& stored) {
  const std::optional<LocalDateTime> time = localTime(stored);
  if (!time) return stored;
  char millis[8];
  // Integer division drops the rest of the millisecond: 123999 microseconds show as .123, so an
  // event never appears later than it was.
  std::snprintf(millis, sizeof millis, "%03d", time->microsecond / 1000);
  return twoDigits(time->hour) + ":" + twoDigits(time->minute) + ":" + twoDigits(time->second) + "." + millis;
}

// Cuts by code point, so a multi-byte character is never split.
std::string shortText(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return "";
  const Glib::ustring characters(*text);
  // Validation comes before the length test because counting or cutting characters needs
  // well-formed UTF-8. Text that is not valid is returned whole, whatever its length.
  if (!characters.validate() || characters.size() <= n) return *text;
  return characters.substr(0, n).raw();
}

std::string runTitle(const SyncLogRunRow& run) {
  return runStamp(run.startedAt) + "  \u00b7  " + triggerLabel(run.trigger);
}

// The remote is left out for "relay" runs and the outcome when it is "ok"; the summary always
// follows, so the subtitle is never empty.
std::string runSubtitle(const SyncLogRunRow& run) {
  std::vector<std::string> parts;
  if (run.remote && !run.remote->empty() && run.trigger != "relay") parts.push_back(*run.remote);
  if (run.outcome != "ok") parts.push_back(run.outcome);
  parts.push_back(runSummary(run));
  return joined(parts, " \u00b7 ");
}

std::string runDropdownText(const SyncLogRunRow& run) {
  return runStamp(run.startedAt) + " \u00b7 " + triggerLabel(run.trigger) + " \u00b7 " + runSummary(run);
}

// The entity part prefers the readable label and falls back to the type with a shortened id.
// Without an entity type, the field and the value preview are left out too, even if they are
// stored.
std::string eventHeadline(const SyncLogEventRow& event, const std::optional<std::string>& label) {
  std::vector<std::string> parts;
  if (event.entityType) {
    std::string entity = label ? *label : *event.entityType + " " + shortText(event.worldId);
    if (event.field) entity += " \u00b7 " + *event.field;
    parts.push_back(entity);
    if (event.valuePreview) {
      parts.push_back("\"" + *event.valuePreview + "\"");
    } else if (!event.valueHash && event.field && event.kind != "conflict-copy") {
      parts.push_back("(empty)");
    }
  }
  if (event.message) parts.push_back(*event.message);
  // The origin and counter serve as a last resort, so an event with neither entity nor message
  // still gets a headline.
  if (parts.empty() && event.counter) parts.push_back(shortText(event.originDevice) + " #" + std::to_string(*event.counter));
  return joined(parts, "  \u2014  ");
}

std::string eventSubline(const SyncLogEventRow& event) {
  std::vector<std::string> parts;
  // With a counter the device and number form one part, and the device half may be empty: counter
  // 7 without a device gives "#7".
  if (event.counter) {
    parts.push_back(shortText(event.originDevice) + "#" + std::to_string(*event.counter));
  } else if (event.originDevice) {
    parts.push_back(shortText(event.originDevice));
  }
  if (event.packetHash) parts.push_back("hash " + shortText(event.packetHash, 12));
  if (event.valueHash) parts.push_back("value " + *event.valueHash);
  if (event.remoteTs) parts.push_back("remote " + eventStamp(*event.remoteTs));
  if (event.localTs) parts.push_back("local " + eventStamp(*event.localTs));
  return joined(parts, " \u00b7 ");
}

// The order of the add calls is the order of the lines. A value that is stored but empty is
// dropped just like a missing one.
std::vector<std::pair<std::string, std::string>> eventDetails(const SyncLogEventRow& event,
                                                              const std::optional<std::string>& label) {
  std::vector<std::pair<std::string, std::string>> lines;
  auto add = [&](const char* key, const std::optional<std::string>& value) {
    if (value && !value->empty()) lines.emplace_back(key, *value);
  };
  add("Run", "#" + std::to_string(event.runId));
  add("At", event.at);
  add("Direction", event.direction);
  add("Origin device", event.originDevice);
  if (event.counter) add("Counter", std::to_string(*event.counter));
  add("Packet / blob hash", event.packetHash);
  add("Entity", event.entityType);
  add("World id", event.worldId);
  add("Name", label);
  add("Field", event.field);
  add("Remote timestamp", event.remoteTs);
  add("Local timestamp", event.localTs);
  add("Value hash", event.valueHash);
  add("Value preview", event.valuePreview);
  add("Message", event.message);
  if (event.detailJson && !event.detailJson->empty()) {
    const nlohmann::ordered_json parsed = parseBoundedJson<nlohmann::ordered_json>(*event.detailJson);
    // Detail text that does not parse is wrapped as a JSON string, so it appears quoted and
    // escaped instead of being lost. The ordered type keeps the keys of parsed detail in their
    // stored order.
    const nlohmann::ordered_json shown = parsed.is_discarded() ? nlohmann::ordered_json(*event.detailJson) : parsed;
    add("Detail", shown.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return lines;
}

// The runs, events and labels pointers must all be set, since they are dereferenced without a
// test. Keys appear in the order they are assigned.
std::string syncLogExportJson(const SyncLogExport& source) {
  std::set<std::int64_t> runIds;
  for (const SyncLogEventRow& event : *source.events) runIds.insert(event.runId);
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["exported_at"] = source.exportedAt;
  nlohmann::ordered_json filters = nlohmann::ordered_json::object();
  filters["run"] = source.selectedRunId ? nlohmann::ordered_json(*source.selectedRunId) : nlohmann::ordered_json(nullptr);
  filters["level"] = levelFilterName(source.level);
  filters["direction"] = directionFilterName(source.direction);
  filters["search"] = source.search;
  document["filters"] = std::move(filters);
  nlohmann::ordered_json runs = nlohmann::ordered_json::array();
  for (const SyncLogRunRow& run : *source.runs) {
    // The selected run stays in even when the filters leave it without events. An absent selection
    // equals no id, so then only runs with a listed event are exported.
    if (runIds.count(run.id) || run.id == source.selectedRunId) runs.push_back(run.toJson());
  }
  document["runs"] = std::move(runs);
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const SyncLogEventRow& event : *source.events) {
    nlohmann::ordered_json item = event.toJson();
    if (event.worldId) {
      // The label is added only when the map has one for this id; the key is absent otherwise, not
      // null.
      if (const auto label = source.labels->find(*event.worldId); label != source.labels->end()) item["label"] = label->second;
    }
    events.push_back(std::move(item));
  }
  document["events"] = std::move(events);
  // Stored texts from other devices may hold broken UTF-8; replace rather than fail.
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qiv
