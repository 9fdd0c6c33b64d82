// Time reports: the time records of chosen tasks over a period of whole
// local days, as a Markdown tree, a Markdown tree with per-day lines, a
// Markdown interval list, or CSV. Reads the store, writes nothing.
//
// Main loop only. Made per generation over the store open at that moment;
// keeps no state between calls. The store must outlive every generate().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/utils/qiv_date_utils.h"

namespace qiv {

class QivDatabase;

enum class TimeReportFormat { tree, treeWithDays, flat, csv };

struct TimeReportConfig {
  // Task ids in the order chosen; a repeated id counts once.
  std::vector<std::int64_t> taskIds;
  bool includeDescendants = true;
  // Only the calendar dates count: the period runs from the local midnight
  // that begins `from` to the local midnight that ends `to`.
  LocalDateTime from;
  LocalDateTime to;
  TimeReportFormat format = TimeReportFormat::tree;
  bool showEmpty = false;  // read by the two tree layouts only
};

struct TimeReportResult {
  std::string text;  // empty only when no task id was given
  std::chrono::microseconds total{0};
  int recordCount = 0;
};

// A task the report can be asked for, as the dialog lists it.
struct TimeReportTaskChoice {
  std::int64_t id = 0;
  std::string title;
  int depth = 0;  // 0 at the top level
};

class TimeReportService {
 public:
  // `storeStillOpen`, when given, is asked after each yield to the loop:
  // when it answers false (the user switched databases meanwhile), the
  // store is not touched again and generate() throws StateError.
  explicit TimeReportService(QivDatabase& store, std::function<bool()> storeStillOpen = {})
      : store_(store), storeStillOpen_(std::move(storeStillOpen)) {}

  // The report of `config`. With no task ids: an empty result at once, the
  // store untouched. Otherwise one read of all live tasks and one per
  // reported task; yields to the main loop between reads when more than
  // 11 ms passed. A store failure (SqlError, StateError) or a stored time
  // that does not parse (InvalidDataError) ends it with that error.
  [[nodiscard]] Task<TimeReportResult> generate(TimeReportConfig config);

  // The live tasks in outline order (parents before children, siblings by
  // order), whatever their expansion in the outline; a parent cycle from
  // bad sync data ends where it closes. Throws what the store throws.
  std::vector<TimeReportTaskChoice> tasksInOutlineOrder();

  // The report's shared text pieces.
  static std::string escapeMarkdown(const std::string& text);
  static std::string csvEscape(const std::string& text);
  // The title trimmed of blanks, or "(untitled)" when nothing is left.
  static std::string titleOrUntitled(const std::string& title);

 private:
  QivDatabase& store_;
  std::function<bool()> storeStillOpen_;
};

}  // namespace qiv
