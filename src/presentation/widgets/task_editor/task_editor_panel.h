// The note editor of the selected task: the right pane of the wide layout
// and the Notes tab of the compact task page. It follows the selection,
// loads the task's note into the editor, writes it after a quiet interval
// and at every point where it could otherwise be lost (task switch,
// selection cleared, the panel going away, the flush hook awaited by exit,
// sync and agent writes), and publishes the flush, "modified" and focus
// hooks. Main loop only.
#pragma once

#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/image.h>
#include <gtkmm/label.h>

#include <cstdint>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "data/services/task_write_service.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/deferred_spinner.h"
#include "presentation/widgets/view_context.h"
#include "presentation/widgets/voice_memo/voice_memo_ops.h"

namespace qiv {

class QuillEditorWrapper;

// Note texts whose write failed when their editor switched task or went
// away, by task id: the next editor of that task shows them again, marked
// modified, so the text is written on the next save instead of being lost.
extern const ValueProvider<std::map<std::int64_t, std::string>> unsavedNotesProvider;

// The user is deleting `taskIds`: the open editor forgets its unsaved text
// of any of them and no failed write of theirs stays parked, so nothing is
// written into them and no failure is reported.
void discardUnsavedNotes(ProviderContainer& container, const std::vector<std::int64_t>& taskIds);

class TaskEditorPanel : public Gtk::Box {
 public:
  // `container` outlives the panel.
  explicit TaskEditorPanel(ProviderContainer& container);
  ~TaskEditorPanel() override;

  // Cancels the auto-save timer and writes the note as the editor holds it,
  // reported or not; completes at once when nothing is loaded or modified
  // or no database is open; fails with NoteSaveException.
  [[nodiscard]] Task<void> flushPendingSave();
  // Drops the editor's unsaved text when its task is one of `taskIds`.
  void discardEdits(const std::vector<std::int64_t>& taskIds);

  bool modifiedForTesting() const { return modified_; }
  std::optional<std::int64_t> loadedTaskIdForTesting() const { return loadedTaskId_; }
  QuillEditorWrapper* editorForTesting() { return editor_.get(); }
  const Gtk::Label& messageForTesting() const { return message_; }

 public:
  static constexpr std::chrono::milliseconds kFirstAutoSaveRetry{5000};
  static constexpr std::chrono::milliseconds kLastAutoSaveRetry{300000};

 private:
  enum class View { empty, message, loading, editor };

  void onSelectionChanged(std::optional<std::int64_t> id);
  void onTaskDelivered();
  // Whether task `id` has no live row any more (false when the store cannot say).
  bool taskIsGone(std::int64_t id);
  // The open task went while the editor had the keyboard: the editor gives
  // up the focus, so no further key lands in a note, and, when `announce`
  // (the user did not delete it here, and no failed save said so), the
  // window says that task `title` was deleted.
  void stopTakingKeys(const std::string& title, bool announce);
  void handleTaskLoaded(std::int64_t id, const std::optional<std::string>& content);
  void onContentChanged(const std::string& json);
  // Takes in a change the editor has not reported yet: every save starts
  // here, so none writes older text than the editor shows.
  void takeEditorChanges();
  void scheduleAutoSave();
  // Starts the auto-save timer for `delay`. A failed auto-save starts it
  // again, each time twice as late (kFirstAutoSaveRetry up to
  // kLastAutoSaveRetry), so a note refused by a full disk is written once
  // there is room without waiting for the next key; only the first failure
  // of a series is shown.
  void startAutoSaveTimer(std::chrono::milliseconds delay);
  [[nodiscard]] Task<void> saveTask();
  // Starts the write of the loaded note without waiting; a failure keeps
  // the text in unsavedNotesProvider and shows "Failed to save task: ...".
  void saveCurrentContent(bool notifyErrors);
  // After a save that merged its text with a change made elsewhere, the
  // editor shows the merged note, so the next save builds on it.
  void adoptMerge(const std::string& typed, const std::string& stored);
  // Says in the window, and in the sync journal, what a save did with a
  // change made elsewhere; nothing for a plain write.
  void reportSave(ViewContext context, const TaskWriteService::NoteSave& save);
  void rememberUnsaved(std::int64_t id, const std::string& text);
  void forgetUnsaved(std::int64_t id);
  void publishModified();
  void show(View view, const std::string& text = {});
  void buildEditor();
  // The attachments of the loaded task below the note, while the status
  // bar has that section open (wide layout only).
  void updateAttachmentsSection();
  // The title of task `id` for a failure message; empty when unknown.
  std::string titleOf(std::int64_t id);
  // The editor's controller and task, as they are when asked.
  OpenNoteSource openNote();

  ProviderContainer& container_;
  std::optional<std::int64_t> lastSelectedId_;
  std::optional<std::int64_t> loadedTaskId_;
  std::optional<std::string> currentContent_;
  std::optional<std::string> savedContent_;
  std::optional<std::string> editorContent_;
  std::map<std::int64_t, std::optional<std::string>> pendingSaves_;
  ScopedConnection autoSaveTimer_;
  std::chrono::milliseconds nextAutoSaveRetry_ = kFirstAutoSaveRetry;
  bool modified_ = false;
  bool hooksPublished_ = false;
  bool disposing_ = false;
  // The task the user is deleting (discardEdits), while it is the loaded one.
  std::optional<std::int64_t> userDeletedId_;

  Gtk::Box emptyState_;
  Gtk::Image emptyIcon_;
  Gtk::Label emptyLabel_;
  Gtk::Label message_;
  DeferredSpinner spinner_;
  std::unique_ptr<QuillEditorWrapper> editor_;
  View view_ = View::empty;
  Gtk::Box attachmentsSlot_;
  std::optional<std::int64_t> attachmentsTaskId_;
  sigc::connection attachmentsConnection_;
  sigc::connection memoState_;

  FamilySubscription taskSubscription_;
  sigc::connection selectionConnection_;
  sigc::connection settingsConnection_;
  ScopedConnection firstFrame_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
