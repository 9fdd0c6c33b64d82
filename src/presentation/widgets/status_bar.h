// The one-line bar at the bottom of the main screen: the database file and
// the path of the selected task, whether the note has unsaved changes, the
// task's time today with the tracking controls, its attachment count, and
// the sync state. Everything it shows comes from shared providers; it
// rebuilds (on the next idle turn) when any of them changes.
//
// Main loop only. Lives inside the main screen's layout; `container`
// outlives it.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/grid.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/scoped_connection.h"
#include "domain/entities/time_line.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

class StatusChip;

class StatusBar : public Gtk::Box {
 public:
  enum class Layout { wide, compact };

  StatusBar(ProviderContainer& container, Layout layout);
  ~StatusBar() override;

  // Asks to show the compact task page on a tab (kTaskTimeTab or
  // kTaskFilesTab).
  sigc::signal<void(int)>& signalOpenTaskDetails() { return openTaskDetails_; }

  // The directory of `path` with a trailing separator, or "" when it has
  // none ("a.qiv", "./a.qiv").
  static std::string databaseDirectory(const std::string& path);
  // The titles from the top-level ancestor down to `selectedId` as the
  // outline has loaded them, "(untitled)" for empty ones; the walk stops
  // at the first id the outline has no node for. Empty without a
  // selection or an outline.
  static std::vector<std::string> nodePathParts(ProviderContainer& container, std::optional<std::int64_t> selectedId);

 private:
  void scheduleRebuild();
  void rebuild();
  void updateTickTimer();
  bool tick();
  std::string timeTodayText();
  void buildLeftArea();
  void buildTaskSections(std::int64_t taskId);
  // The family reads live in status_bar_task_data.cpp: the task record and
  // the coroutine type cannot share a file.
  domain::TimeLine shownTimeLine();
  std::int64_t shownAttachmentCount(std::int64_t taskId);
  void followSelection();
  void runSyncNow();
  void toggleTrackingOf(std::int64_t taskId);
  void addAttachmentsTo(std::int64_t taskId);
  void showTimelineDialog(std::int64_t taskId, domain::TimeLine timeLine);

  ProviderContainer& container_;
  Layout layout_;
  std::vector<sigc::connection> watches_;
  FamilySubscription timelineWatch_;
  FamilySubscription attachmentCountWatch_;
  std::optional<std::int64_t> watchedTask_;
  ScopedConnection pendingRebuild_;
  ScopedConnection tickTimer_;
  StatusChip* timeChip_ = nullptr;  // managed by this bar; valid until the next rebuild
  sigc::signal<void(int)> openTaskDetails_;
};

}  // namespace qiv
