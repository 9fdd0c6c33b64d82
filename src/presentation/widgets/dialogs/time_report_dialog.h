// The "Time Report" window: the user picks tasks, a period of days and a
// layout, sees the report regenerate live, and copies or saves it. Nothing
// is remembered between openings.
//
// Main loop only. `container` outlives the dialog.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "core/utils/qiv_date_utils.h"
#include "data/services/time_report_service.h"

namespace qiv {

class ProviderContainer;

enum class DatePreset { today, thisWeek, thisMonth, lastMonth, thisYear };

// What the dialog's controls set; no widgets, so it runs in any test.
struct TimeReportDialogState {
  std::vector<std::int64_t> selectedTaskIds;  // insertion order, no repeats
  bool includeDescendants = true;
  LocalDateTime fromDate;  // local dates at midnight; from never after to
  LocalDateTime toDate;
  TimeReportFormat format = TimeReportFormat::tree;
  bool showEmpty = false;

  // The current month, as on opening.
  static TimeReportDialogState initial(LocalDateTime today);

  bool isSelected(std::int64_t id) const;
  void toggleTask(std::int64_t id, bool selected);
  void applyPreset(DatePreset preset, LocalDateTime today);
  // A picked From date moves To along when To lies before it; a picked To
  // date moves From along when From lies after it.
  void pickFromDate(LocalDateTime date);
  void pickToDate(LocalDateTime date);
  TimeReportConfig config() const;
  // "time-report.csv" for CSV, else "time-report.md".
  std::string suggestedFileName() const;
};

// "Total: 2h 5m   •   3 records".
std::string reportSummary(const TimeReportResult& result);
// The labels, in enum order.
const char* datePresetLabel(DatePreset preset);
const char* reportFormatLabel(TimeReportFormat format);

class TimeReportDialog {
 public:
  // Runs the dialog over the application window until it is closed.
  [[nodiscard]] static Task<void> show(ProviderContainer& container);
};

}  // namespace qiv
