// The time-record files of a Markdown vault: a task's closed time records as
// lines "start  ->  end  (duration)" in local time, and back. Any thread;
// both read the machine's local time zone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/utils/instant.h"
#include "data/database/tables.h"

namespace qiv::vault {

// One record read back from a time-record file, both ends as store
// timestamps (UTC).
struct ParsedTimeRecord {
  std::string start;
  std::string end;
  friend bool operator==(const ParsedTimeRecord&, const ParsedTimeRecord&) = default;
};

// The file for the task titled `title` with its live `records` (start
// ascending): two header lines (title, total of the closed records), an
// empty line, then one line per closed record. Running records and records
// whose times do not parse add nothing.
std::string buildTimeline(std::string_view title, const std::vector<TimelineEntry>& records);

// The records of a time-record file, in line order: every line holding two
// local date-times "YYYY-MM-DD HH:MM:SS" joined by "->"; other lines, and
// date-times that do not read as local times, are skipped.
std::vector<ParsedTimeRecord> parseTimelineFile(std::string_view text);

// `time` in local time as "YYYY-MM-DD HH:MM:SS".
std::string formatDateTime(Instant time);

}  // namespace qiv::vault
