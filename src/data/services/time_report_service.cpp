#include "data/services/time_report_service.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/async/next_idle.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/instant.h"
#include "data/database/qiv_database.h"
#include "data/database/sql_error.h"

namespace qiv {

namespace {

using std::chrono::microseconds;

constexpr const char* kEmDash = "\u2014";
constexpr const char* kEnDash = "\u2013";
constexpr const char* kNoRecords = "_No time records in the selected period._";
// Long reports give the loop a turn after this much work.
constexpr auto kYieldAfter = std::chrono::milliseconds(11);
// Above this many reported tasks the records are read in one pass.
constexpr std::size_t kBulkReadAbove = 200;

struct ClippedRecord {
  Instant start;
  Instant end;
  microseconds duration{0};
  bool ongoing = false;
};

// A report reads only these fields of a task.
using ReportTask = QivDatabase::TaskOutlineRow;

struct TaskInfo {
  const ReportTask* task = nullptr;
  microseconds own{0};
  std::vector<ClippedRecord> records;
};

// One row of the flat and CSV layouts.
struct IntervalRow {
  Instant start;  // the sort key, held here so the sort touches no record
  std::uint32_t sequence = 0;  // report order, which breaks ties of `start`
  std::uint32_t taskIndex = 0;  // the task's place in the report order
  const TaskInfo* info = nullptr;
  const ClippedRecord* record = nullptr;
};

Instant parseStored(std::string_view text) {
  const std::optional<Instant> time = QivDatabase::parseIso(text);
  if (!time) throw InvalidDataError("Unreadable time in a time record: " + std::string(text));
  return *time;
}

// A stored record's times, parsed.
struct Span {
  Instant start;
  std::optional<Instant> end;  // none while it runs
};

std::string lowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Local calendar fields of many instants: the zone's offset is looked up
// once per quarter hour (every change of the clocks falls on one), the
// fields then follow by plain arithmetic.
class LocalCalendar {
 public:
  LocalDateTime at(Instant time) {
    using namespace std::chrono;
    const long long quarter = floor<minutes>(time).time_since_epoch().count() / 15;
    // Rows come in time order, so most instants share the last one's quarter.
    if (quarter != lastQuarter_) {
      lastQuarter_ = quarter;
      lastOffset_ = offsetFor(quarter);
    }
    const auto shifted = time + lastOffset_;
    const sys_days day = floor<days>(shifted);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> clock{shifted - day};
    return LocalDateTime{static_cast<int>(date.year()), static_cast<int>(static_cast<unsigned>(date.month())),
                         static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
                         static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()),
                         static_cast<int>(clock.subseconds().count())};
  }

 private:
  std::chrono::seconds offsetFor(long long quarter) {
    using namespace std::chrono;
    auto known = offsets_.find(quarter);
    if (known == offsets_.end()) {
      const Instant probe = Instant(minutes(quarter * 15));
      const LocalDateTime local = LocalDateTime::fromInstant(probe);
      const sys_days day = sys_days(year(local.year) / local.month / local.day);
      const auto asUtc = day + hours(local.hour) + minutes(local.minute) + seconds(local.second);
      known = offsets_.emplace(quarter, duration_cast<seconds>(asUtc - probe)).first;
    }
    return known->second;
  }

  std::unordered_map<long long, std::chrono::seconds> offsets_;
  long long lastQuarter_ = std::numeric_limits<long long>::min();
  std::chrono::seconds lastOffset_{0};
};

// Everything one generate() call works on.
class Report {
 public:
  Report(const TimeReportConfig& config, std::vector<ReportTask> tasks) : config_(config), tasks_(std::move(tasks)) {
    for (const ReportTask& task : tasks_) {
      byId_[task.id] = &task;
      children_[task.parentId.value_or(kNoParent)].push_back(&task);
    }
    for (auto& [parent, list] : children_) {
      std::stable_sort(list.begin(), list.end(),
                       [](const ReportTask* a, const ReportTask* b) { return a->orderId < b->orderId; });
    }
  }

  // The reported ids, chosen ones first in their order, each followed by
  // its descendants depth first when asked for.
  void collect() {
    for (std::int64_t id : config_.taskIds) {
      if (!byId_.count(id)) continue;
      if (add(id) && config_.includeDescendants) collectDescendants(id);
    }
  }

  const std::vector<std::int64_t>& reportOrder() const { return order_; }
  const ReportTask& task(std::int64_t id) const { return *byId_.at(id); }

  void setInfo(TaskInfo info) {
    total_ += info.own;
    count_ += static_cast<int>(info.records.size());
    infos_[info.task->id] = std::move(info);
  }

  microseconds total() const { return total_; }
  int count() const { return count_; }

  std::string render(Instant generatedAt) {
    switch (config_.format) {
      case TimeReportFormat::csv: renderCsv(); break;
      case TimeReportFormat::flat:
        writeHeader(generatedAt);
        renderFlat();
        break;
      case TimeReportFormat::tree:
      case TimeReportFormat::treeWithDays:
        writeHeader(generatedAt);
        renderTree();
        break;
    }
    return std::move(out_);
  }

 private:
  static constexpr std::int64_t kNoParent = INT64_MIN;

  bool add(std::int64_t id) {
    if (!inReport_.insert(id).second) return false;
    order_.push_back(id);
    return true;
  }

  // Each task enters the report once, so a parent cycle ends here too.
  void collectDescendants(std::int64_t id) {
    const auto found = children_.find(id);
    if (found == children_.end()) return;
    for (const ReportTask* child : found->second) {
      if (add(child->id)) collectDescendants(child->id);
    }
  }

  void writeHeader(Instant generatedAt) {
    out_ += "# Time Report\n\n";
    out_ += "**Period:** " + config_.from.dateText() + " " + kEmDash + " " + config_.to.dateText() + "  \n";
    out_ += "**Total:** " + DurationFormatter::formatHuman(total_) + "  \n";
    const LocalDateTime now = LocalDateTime::fromInstant(generatedAt);
    out_ += "**Generated:** " + now.dateText() + " " + now.timeText(false) + "\n\n";
    out_ += "_Records that straddle the period boundaries are clipped to the range._\n\n";
  }

  // The task's own time plus that of every live descendant, reported or
  // not. Memoised; a task met again on its own path (a parent cycle from
  // bad sync data) adds nothing the second time.
  microseconds cumulative(std::int64_t id) {
    if (const auto done = cumulative_.find(id); done != cumulative_.end()) return done->second;
    if (!inProgress_.insert(id).second) return microseconds(0);
    microseconds sum{0};
    if (const auto info = infos_.find(id); info != infos_.end()) sum += info->second.own;
    if (const auto found = children_.find(id); found != children_.end()) {
      for (const ReportTask* child : found->second) sum += cumulative(child->id);
    }
    inProgress_.erase(id);
    cumulative_[id] = sum;
    return sum;
  }

  void renderTree() {
    std::vector<const TaskInfo*> roots;
    for (std::int64_t id : order_) {
      const ReportTask& row = task(id);
      if (!row.parentId || !inReport_.count(*row.parentId)) roots.push_back(&infos_.at(id));
    }
    if (order_.empty()) {
      out_ += std::string(kNoRecords) + "\n";
      return;
    }
    std::stable_sort(roots.begin(), roots.end(), [](const TaskInfo* a, const TaskInfo* b) {
      if (a->task->orderId != b->task->orderId) return a->task->orderId < b->task->orderId;
      return lowerAscii(a->task->title) < lowerAscii(b->task->title);
    });
    for (const TaskInfo* root : roots) writeTreeNode(*root, 0);
  }

  void writeTreeNode(const TaskInfo& info, int depth) {
    if (!written_.insert(info.task->id).second) return;  // a parent cycle
    const microseconds total = cumulative(info.task->id);
    if (!config_.showEmpty && total == microseconds(0)) return;
    const std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    const std::string title = TimeReportService::escapeMarkdown(TimeReportService::titleOrUntitled(info.task->title));
    out_ += indent + "- **" + title + "** " + kEmDash + " " + DurationFormatter::formatHuman(total);
    if (info.own != total && info.own != microseconds(0)) {
      out_ += " _(self: " + DurationFormatter::formatHuman(info.own) + ")_";
    }
    out_ += "\n";
    if (config_.format == TimeReportFormat::treeWithDays && !info.records.empty()) {
      for (const auto& [day, sum] : aggregateByDay(info.records)) {
        if (sum == microseconds(0)) continue;
        out_ += indent + "  - " + day + " " + kEmDash + " " + DurationFormatter::formatHuman(sum) + "\n";
      }
    }
    if (const auto found = children_.find(info.task->id); found != children_.end()) {
      for (const ReportTask* child : found->second) {
        if (inReport_.count(child->id)) writeTreeNode(infos_.at(child->id), depth + 1);
      }
    }
  }

  // Each record's time split at local midnights, summed per local date
  // text (text order is date order).
  static std::map<std::string, microseconds> aggregateByDay(const std::vector<ClippedRecord>& records) {
    std::map<std::string, microseconds> days;
    for (const ClippedRecord& record : records) {
      Instant cursor = record.start;
      while (cursor < record.end) {
        const LocalDateTime local = LocalDateTime::fromInstant(cursor);
        const Instant next = local.addDays(1).toInstant();
        const Instant stop = std::min(record.end, next);
        days[local.dateText()] += stop - cursor;
        if (next <= cursor) break;  // a zone whose rules give no later midnight
        cursor = next;
      }
    }
    return days;
  }

  std::vector<IntervalRow> intervalRows() const {
    std::vector<IntervalRow> rows;
    rows.reserve(static_cast<std::size_t>(count_));
    std::uint32_t sequence = 0;
    for (std::uint32_t index = 0; index < order_.size(); ++index) {
      const TaskInfo& info = infos_.at(order_[index]);
      for (const ClippedRecord& record : info.records) rows.push_back({record.start, sequence++, index, &info, &record});
    }
    // Equal starts keep the report order, as a stable sort would.
    std::sort(rows.begin(), rows.end(), [](const IntervalRow& a, const IntervalRow& b) {
      return a.start != b.start ? a.start < b.start : a.sequence < b.sequence;
    });
    return rows;
  }

  void renderFlat() {
    const std::vector<IntervalRow> rows = intervalRows();
    if (rows.empty()) {
      out_ += std::string(kNoRecords) + "\n";
      return;
    }
    for (const IntervalRow& row : rows) {
      const ClippedRecord& record = *row.record;
      const LocalDateTime start = calendar_.at(record.start);
      out_ += "- " + start.dateText() + " " + start.timeText(false) + kEnDash + calendar_.at(record.end).timeText(false) +
              " (" + DurationFormatter::formatHuman(record.duration) + ") " + kEmDash + " " +
              TimeReportService::escapeMarkdown(TimeReportService::titleOrUntitled(row.info->task->title));
      if (record.ongoing) out_ += " _(ongoing)_";
      out_ += "\n";
    }
  }

  // Root-first titles joined by " / ", stopping at a task without a live
  // parent, or at a task met before (a parent cycle).
  std::string taskPath(const ReportTask& row) const {
    std::vector<std::string> titles;
    std::unordered_set<std::int64_t> seen;
    const ReportTask* current = &row;
    while (current && seen.insert(current->id).second) {
      titles.push_back(TimeReportService::titleOrUntitled(current->title));
      const auto parent = current->parentId ? byId_.find(*current->parentId) : byId_.end();
      current = parent == byId_.end() ? nullptr : parent->second;
    }
    std::string path;
    for (auto it = titles.rbegin(); it != titles.rend(); ++it) {
      if (!path.empty()) path += " / ";
      path += *it;
    }
    return path;
  }

  void renderCsv() {
    out_ += "task_path,task_id,date,start_time,end_time,duration_seconds,ongoing\n";
    // Each task's path and id text, by its place in the report order.
    std::vector<std::string> prefixes;
    prefixes.reserve(order_.size());
    for (std::int64_t id : order_) {
      prefixes.push_back(TimeReportService::csvEscape(taskPath(task(id))) + ',' + std::to_string(id) + ',');
    }
    const std::vector<IntervalRow> rows = intervalRows();
    // The text is sized once: it runs to tens of megabytes for a month of
    // a large outline, and growing it copies everything written so far.
    // Past the prefix a row takes at most 50 characters.
    std::size_t size = out_.size();
    for (const IntervalRow& row : rows) size += prefixes[row.taskIndex].size() + 50;
    out_.reserve(size);
    for (const IntervalRow& row : rows) {
      const ClippedRecord& record = *row.record;
      const LocalDateTime start = calendar_.at(record.start);
      out_ += prefixes[row.taskIndex];
      out_ += start.dateText();
      out_ += ',';
      out_ += start.timeText(false);
      out_ += ',';
      out_ += calendar_.at(record.end).timeText(false);
      out_ += ',';
      out_ += std::to_string(std::chrono::duration_cast<std::chrono::seconds>(record.duration).count());
      out_ += record.ongoing ? ",true\n" : ",false\n";
    }
  }

  const TimeReportConfig& config_;
  const std::vector<ReportTask> tasks_;  // byId_ and children_ point into it
  std::unordered_map<std::int64_t, const ReportTask*> byId_;
  std::unordered_map<std::int64_t, std::vector<const ReportTask*>> children_;
  std::vector<std::int64_t> order_;
  std::unordered_set<std::int64_t> inReport_;
  std::unordered_map<std::int64_t, TaskInfo> infos_;
  std::unordered_map<std::int64_t, microseconds> cumulative_;
  std::unordered_set<std::int64_t> inProgress_;
  std::unordered_set<std::int64_t> written_;
  microseconds total_{0};
  int count_ = 0;
  std::string out_;
  LocalCalendar calendar_;
};

}  // namespace

std::string TimeReportService::escapeMarkdown(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '_' || c == '[' || c == ']') out += '\\';
    out += c;
  }
  return out;
}

std::string TimeReportService::csvEscape(const std::string& text) {
  // A carriage return is quoted too: Python's csv module and RFC 4180
  // readers end a row at a bare one, which would split the path.
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string TimeReportService::titleOrUntitled(const std::string& title) {
  constexpr const char* kBlanks = " \t\n\r\f\v";
  const std::size_t first = title.find_first_not_of(kBlanks);
  if (first == std::string::npos) return "(untitled)";
  const std::size_t last = title.find_last_not_of(kBlanks);
  return title.substr(first, last - first + 1);
}

Task<TimeReportResult> TimeReportService::generate(TimeReportConfig config) {
  if (config.taskIds.empty()) co_return TimeReportResult{};
  const Instant periodStart = config.from.startOfDay().toInstant();
  const Instant periodEnd = config.to.addDays(1).toInstant();

  Report report(config, store_.getTaskOutline());
  report.collect();
  // Many tasks: one pass over the whole table beats a lookup per task,
  // whose rows lie scattered over the file (records of all tasks are
  // written interleaved, as time goes by).
  const bool readInBulk = report.reportOrder().size() > kBulkReadAbove;
  // The spans of each reported task, by its place in the report order.
  std::vector<std::vector<Span>> bulk;
  if (readInBulk) {
    const std::vector<std::int64_t>& order = report.reportOrder();
    bulk.resize(order.size());
    // Ids are mostly dense: a table by id spares a hash lookup per row;
    // sparse ones go through a map.
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    const std::int64_t minId = *std::min_element(order.begin(), order.end());
    const std::int64_t maxId = *std::max_element(order.begin(), order.end());
    const bool dense = minId >= 0 && maxId <= static_cast<std::int64_t>(order.size()) * 8 + 1024;
    std::vector<std::uint32_t> slotById;
    std::unordered_map<std::int64_t, std::uint32_t> slotByIdMap;
    if (dense) slotById.assign(static_cast<std::size_t>(maxId) + 1, kNone);
    for (std::uint32_t i = 0; i < order.size(); ++i) {
      if (dense) {
        slotById[static_cast<std::size_t>(order[i])] = i;
      } else {
        slotByIdMap.emplace(order[i], i);
      }
    }
    const auto slotOf = [&](std::int64_t taskId) -> std::uint32_t {
      if (dense) return taskId >= 0 && taskId <= maxId ? slotById[static_cast<std::size_t>(taskId)] : kNone;
      const auto found = slotByIdMap.find(taskId);
      return found == slotByIdMap.end() ? kNone : found->second;
    };
    store_.visitLiveTimeSpans([&](std::int64_t taskId, std::string_view start, std::optional<std::string_view> end) {
      const std::uint32_t slot = slotOf(taskId);
      if (slot == kNone) return;
      const Span span{parseStored(start), end ? std::optional(parseStored(*end)) : std::nullopt};
      // A finished record wholly outside the period would be clipped away
      // below; every row is still parsed, so an unreadable one fails the
      // report as before.
      if (span.end && (*span.end <= periodStart || span.start >= periodEnd)) return;
      bulk[slot].push_back(span);
    });
    for (std::vector<Span>& spans : bulk) {
      std::stable_sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
    }
  }
  auto lastYield = std::chrono::steady_clock::now();
  for (std::size_t position = 0; position < report.reportOrder().size(); ++position) {
    const std::int64_t id = report.reportOrder()[position];
    if (std::chrono::steady_clock::now() - lastYield > kYieldAfter) {
      co_await nextIdle();
      if (storeStillOpen_ && !storeStillOpen_()) throw StateError("The database was closed during the report");
      lastYield = std::chrono::steady_clock::now();
    }
    std::vector<Span> read;
    if (!readInBulk) {
      for (const TimelineEntry& row : store_.getTimelineForTask(id)) {
        read.push_back(Span{parseStored(row.startTime),
                            row.endTime ? std::optional(parseStored(*row.endTime)) : std::nullopt});
      }
    }
    TaskInfo info{.task = &report.task(id)};
    for (const Span& span : readInBulk ? bulk[position] : read) {
      const Instant end = span.end ? *span.end : instantNow();
      const Instant clippedStart = std::max(span.start, periodStart);
      const Instant clippedEnd = std::min(end, periodEnd);
      if (clippedEnd <= clippedStart) continue;
      const ClippedRecord record{.start = clippedStart,
                                 .end = clippedEnd,
                                 .duration = clippedEnd - clippedStart,
                                 .ongoing = !span.end.has_value()};
      info.own += record.duration;
      info.records.push_back(record);
    }
    report.setInfo(std::move(info));
  }
  TimeReportResult result;
  result.text = report.render(instantNow());
  result.total = report.total();
  result.recordCount = report.count();
  co_return result;
}

std::vector<TimeReportTaskChoice> TimeReportService::tasksInOutlineOrder() {
  const std::vector<TaskRow> tasks = store_.getAllTasks();
  std::unordered_map<std::int64_t, std::vector<const TaskRow*>> children;
  std::unordered_map<std::int64_t, const TaskRow*> byId;
  for (const TaskRow& task : tasks) byId[task.id] = &task;
  std::vector<const TaskRow*> roots;
  for (const TaskRow& task : tasks) {
    if (task.parentId && byId.count(*task.parentId)) {
      children[*task.parentId].push_back(&task);
    } else {
      roots.push_back(&task);
    }
  }
  std::vector<TimeReportTaskChoice> nodes;
  std::unordered_map<std::int64_t, bool> seen;  // parent cycles from bad sync data end here
  std::function<void(const TaskRow*, int)> visit = [&](const TaskRow* task, int depth) {
    if (seen[task->id]) return;
    seen[task->id] = true;
    nodes.push_back({task->id, task->title, depth});
    for (const TaskRow* child : children[task->id]) visit(child, depth + 1);
  };
  for (const TaskRow* root : roots) visit(root, 0);
  return nodes;
}

}  // namespace qiv
