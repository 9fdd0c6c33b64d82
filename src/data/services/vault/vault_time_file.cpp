/*
 * Turns a task's time records into a plain text file and reads such a file back. Writing first
 * drops the running and unparsable records, then prints a header with the summed time of the rest
 * and one line per record in local time. Reading ignores the header and the printed durations: it
 * takes the two local date-times of a line, checks their shape and converts them to store
 * timestamps. Nothing is shared between calls except the compiled pattern.
 */
#include "data/services/vault/vault_time_file.h"

#include <glib.h>

#include "core/utils/duration_formatter.h"
#include "core/utils/qiv_date_utils.h"
#include "data/database/qiv_database.h"

namespace qiv::vault {
namespace {

struct ClosedRecord {
  Instant start;
  Instant end;
};

std::vector<ClosedRecord> closedRecords(const std::vector<TimelineEntry>& records) {
  std::vector<ClosedRecord> closed;
  for (const TimelineEntry& record : records) {
    if (!record.endTime) continue;
    const std::optional<Instant> start = QivDatabase::parseIso(record.startTime);
    const std::optional<Instant> end = QivDatabase::parseIso(*record.endTime);
    // A time text another device sent that does not parse cannot be
    // written as a time; leaving the record out keeps the rest of the vault.
    if (!start || !end) continue;
    closed.push_back({*start, *end});
  }
  return closed;
}

// "YYYY-MM-DDTHH:MM:SS", the one form of a read-back date-time.
bool isPlainLocalDateTime(const std::string& text) {
  // In the shape, d stands for a digit and every other character for itself, so the text must be
  // exactly 19 characters long.
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (text.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (kShape[i] == 'd' ? !g_ascii_isdigit(text[i]) : text[i] != kShape[i]) return false;
  }
  return true;
}

std::optional<std::string> readLocalDateTime(std::string text) {
  // Only the first blank becomes T, so "2024-03-05 09:07:00" passes, while the same text with two
  // blanks or a tab, which the pattern's \s+ lets through, fails the shape check.
  if (const std::size_t blank = text.find(' '); blank != std::string::npos) text[blank] = 'T';
  if (!isPlainLocalDateTime(text)) return std::nullopt;
  const std::optional<Instant> time = QivDatabase::parseIso(text);
  if (!time) return std::nullopt;
  return QivDatabase::formatIso(*time);
}

}  // namespace

std::string formatDateTime(Instant time) { return LocalDateTime::fromInstant(time).dateTimeText(); }

std::string buildTimeline(std::string_view title, const std::vector<TimelineEntry>& records) {
  const std::vector<ClosedRecord> closed = closedRecords(records);
  std::chrono::microseconds total{0};
  for (const ClosedRecord& record : closed) total += record.end - record.start;
  std::string out = "# Time records for: " + std::string(title) + "\n";
  out += "# Total time: " + DurationFormatter::formatHMS(total) + "\n\n";
  for (const ClosedRecord& record : closed) {
    out += formatDateTime(record.start) + "  ->  " + formatDateTime(record.end) + "  (" +
           DurationFormatter::formatHMS(record.end - record.start) + ")\n";
  }
  return out;
}

std::vector<ParsedTimeRecord> parseTimelineFile(std::string_view text) {
  static GRegex* const pattern = g_regex_new(
      "(\\d{4}-\\d{2}-\\d{2}\\s+\\d{2}:\\d{2}:\\d{2})\\s+->\\s+(\\d{4}-\\d{2}-\\d{2}\\s+\\d{2}:\\d{2}:\\d{2})",
      G_REGEX_OPTIMIZE, static_cast<GRegexMatchFlags>(0), nullptr);
  std::vector<ParsedTimeRecord> records;
  std::size_t start = 0;
  while (start <= text.size()) {
    // find gives npos for a last line without a newline, and min turns that into the end of the
    // text.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    // The headings and blank lines between records need no pattern.
    if (piece.find("->") == std::string_view::npos) continue;
    const std::string line(piece);
    // GRegex needs valid UTF-8 in its subject, so a line with broken bytes is skipped rather than
    // matched.
    if (!g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr)) continue;
    GMatchInfo* match = nullptr;
    if (g_regex_match(pattern, line.c_str(), static_cast<GRegexMatchFlags>(0), &match)) {
      gchar* from = g_match_info_fetch(match, 1);
      gchar* to = g_match_info_fetch(match, 2);
      std::optional<std::string> startTime = readLocalDateTime(from);
      std::optional<std::string> endTime = readLocalDateTime(to);
      g_free(from);
      g_free(to);
      if (startTime && endTime) records.push_back({*startTime, *endTime});
    }
    // g_regex_match creates the match info even when nothing matches, so it is freed on both
    // paths.
    g_match_info_free(match);
  }
  return records;
}

}  // namespace qiv::vault
