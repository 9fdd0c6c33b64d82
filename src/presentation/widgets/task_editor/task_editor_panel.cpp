/*
 * Keeps one note editor in step with the selected task and saves what is typed into it. A new
 * selection first saves the open note and then watches the new task, whose deliveries load text
 * into the editor or show a message instead. Typing sets modified_ and starts a timer that ends in
 * saveTask(), while leaving a note or disposing of the panel saves at once through
 * saveCurrentContent(). Both write against savedContent_, the text last loaded or stored, so that
 * a change made elsewhere can be noticed. Text that could not be written on leaving is parked by
 * task id until a later save succeeds or the edits are discarded.
 */
#include "presentation/widgets/task_editor/task_editor_panel.h"

#include <gtkmm/window.h>

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "data/database/sql_error.h"
#include "data/services/task_write_service.h"
#include "data/sync/conflict_copies.h"
#include "data/sync/sync_journal.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/sync_engine_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/attachments/attachments_panel.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/widgets/voice_memo/voice_memo_bar.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/image_operations.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

// Note text by task id, parked when the save on leaving a note fails. It sits in the container and
// not in the panel, so the next panel to open the task can still pick it up.
const ValueProvider<std::map<std::int64_t, std::string>> unsavedNotesProvider("unsavedNotesProvider", {});

// Unsaved text can be in two places, the open editor and the parked notes, and both are cleared.
// The editor is reached through the published hook, which is empty while no panel has offered one.
void discardUnsavedNotes(ProviderContainer& container, const std::vector<std::int64_t>& taskIds) {
  if (EditorDiscard discard = container.read(editorDiscardProvider)) discard(taskIds);
  auto& parked = container.controller(unsavedNotesProvider);
  std::map<std::int64_t, std::string> notes = parked.value();
  bool changed = false;
  // erase() stands before the "or" so that it runs for every id. The other way round, the first
  // hit would short-circuit the rest and leave their notes parked.
  for (std::int64_t id : taskIds) changed = notes.erase(id) > 0 || changed;
  if (changed) parked.value(std::move(notes));
}

namespace {

// What a failed write tells the user, in our words (the engine's detail
// goes to the log).
std::string reasonOf(const std::exception& failure) { return failureInWords(failure); }

// The hooks as published: named callables, so the panel can tell on
// disposal whether a provider still holds its own hook.
struct PanelFlush {
  TaskEditorPanel* panel;
  Task<void> operator()() const { return panel->flushPendingSave(); }
};
struct PanelDiscard {
  TaskEditorPanel* panel;
  void operator()(const std::vector<std::int64_t>& taskIds) const { panel->discardEdits(taskIds); }
};

// The editor's share of the preferences, read at each build and followed
// live while a note is open.
void readEditorSettings(const AppSettings& settings, QuillEditorWrapperConfig& config) {
  config.tabWidth = static_cast<int>(settings.editorTabWidth);
  config.tabAsSpaces = settings.editorTabAsSpaces;
  config.pasteFormatting = settings.pasteFormatting;
  config.fontFamily = settings.fontFamily;
  config.fontSize = settings.fontSize;
}

}  // namespace

TaskEditorPanel::TaskEditorPanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      emptyState_(Gtk::ORIENTATION_VERTICAL, 12),
      emptyLabel_("Select a task to edit") {
  emptyIcon_.set_from_icon_name("document-edit-symbolic", Gtk::ICON_SIZE_DIALOG);
  emptyIcon_.set_pixel_size(64);
  emptyIcon_.get_style_context()->add_class("dim-label");
  emptyState_.set_valign(Gtk::ALIGN_CENTER);
  emptyState_.set_halign(Gtk::ALIGN_CENTER);
  emptyState_.pack_start(emptyIcon_, Gtk::PACK_SHRINK);
  emptyState_.pack_start(emptyLabel_, Gtk::PACK_SHRINK);
  message_.set_line_wrap(true);
  message_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.set_valign(Gtk::ALIGN_CENTER);
  spinner_.set_halign(Gtk::ALIGN_CENTER);
  pack_start(emptyState_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(message_, Gtk::PACK_EXPAND_WIDGET);
  pack_start(spinner_, Gtk::PACK_EXPAND_WIDGET);
  // Packed from the end, so it stays at the bottom although the editor is packed later, when the
  // first note opens.
  pack_end(attachmentsSlot_, Gtk::PACK_SHRINK);
  emptyState_.show_all();
  // Which of these shows is the panel's own decision (show()), whatever
  // show_all() a parent runs: a hidden spinner shown that way is drawn
  // invisibly (stopped) and still loads the SVG loader for good.
  for (Gtk::Widget* part : std::initializer_list<Gtk::Widget*>{&emptyState_, &message_, &spinner_}) {
    part->set_no_show_all(true);
  }
  attachmentsConnection_ =
      container_.listen(attachmentsSectionExpandedProvider, [this] { updateAttachmentsSection(); });
  show(View::empty);

  settingsConnection_ = container_.listen(settingsProvider, [this] {
    // Nothing to update before the first note opens, as buildEditor() reads the settings itself.
    if (!editor_) return;
    QuillEditorWrapperConfig settings;
    readEditorSettings(*container_.read(settingsProvider).settings(), settings);
    editor_->followSettings(settings);
  });
  selectionConnection_ = container_.listen(
      selectedTaskIdProvider, [this] { onSelectionChanged(container_.read(selectedTaskIdProvider)); });
  // A task may be selected before the panel exists, so it is opened now without waiting for a
  // change.
  onSelectionChanged(container_.read(selectedTaskIdProvider));

  // The hooks go out after the first frame, once the panel is on screen.
  LifetimeToken alive = lifetime_.token();
  // Polled, not idle-spun, while the panel waits to be put in a window.
  firstFrame_ = startTimer(std::chrono::milliseconds(20), [this, alive] {
    if (!alive.alive()) return false;
    // Returning true keeps the timer running until the panel is in a window; false ends it.
    if (!ViewContext(*this).mounted()) return true;
    container_.controller(editorFlushProvider).value(EditorFlush(PanelFlush{this}));
    container_.controller(editorDiscardProvider).value(EditorDiscard(PanelDiscard{this}));
    // A note opened before this point left its focus widget unpublished, because buildEditor()
    // publishes it only once hooksPublished_ is set.
    if (editor_) container_.controller(editorFocusProvider).value(GTK_WIDGET(editor_->editor().gobj()));
    // Set before publishModified(), which does nothing while the flag is false.
    hooksPublished_ = true;
    publishModified();
    return false;
  });
}

// Listeners go first, so that nothing below can call back into a half-destroyed panel. The hooks
// are withdrawn next, and the last save comes while the editor still exists.
TaskEditorPanel::~TaskEditorPanel() {
  firstFrame_.disconnect();
  selectionConnection_.disconnect();
  settingsConnection_.disconnect();
  attachmentsConnection_.disconnect();
  memoState_.disconnect();
  taskSubscription_.reset();
  auto& flush = container_.controller(editorFlushProvider);
  // target() gives null for an empty function or one of another type, and the panel pointer tells
  // two panels apart. A hook that a newer panel has published in the meantime is therefore left
  // alone.
  if (const PanelFlush* own = flush.value().target<PanelFlush>(); own && own->panel == this) flush.value(EditorFlush());
  auto& discard = container_.controller(editorDiscardProvider);
  if (const PanelDiscard* own = discard.value().target<PanelDiscard>(); own && own->panel == this) {
    discard.value(EditorDiscard());
  }
  if (hooksPublished_) container_.controller(editorModifiedProvider).value(false);
  auto& focus = container_.controller(editorFocusProvider);
  if (editor_ && focus.value() == GTK_WIDGET(editor_->editor().gobj())) focus.value(nullptr);
  // The editor is still alive here: its unreported last keystrokes are read.
  disposing_ = true;
  saveCurrentContent(/*notifyErrors=*/false);
  autoSaveTimer_.disconnect();
}

// Gives an empty title when the service is missing or fails; the message then says "The task"
// instead.
std::string TaskEditorPanel::titleOf(std::int64_t id) {
  try {
    if (std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider)) {
      return writes->taskTitle(id);
    }
  } catch (const std::exception&) {
    // Only a message's wording depends on it.
  }
  return {};
}

void TaskEditorPanel::show(View view, const std::string& text) {
  view_ = view;
  emptyState_.set_visible(view == View::empty);
  message_.set_text(text);
  message_.set_visible(view == View::message);
  spinner_.set_visible(view == View::loading);
  // The spinner is stopped as well as hidden, so it does not go on animating out of sight.
  if (view == View::loading) spinner_.start(); else spinner_.stop();
  if (editor_) editor_->set_visible(view == View::editor);
  // Depends on view_, so it runs after the new view is recorded.
  updateAttachmentsSection();
}

void TaskEditorPanel::updateAttachmentsSection() {
  std::optional<std::int64_t> wanted;
  if (view_ == View::editor && loadedTaskId_ && container_.read(attachmentsSectionExpandedProvider) &&
      !isCompactLayout(*this)) {
    wanted = loadedTaskId_;
  }
  // This runs on each change of view, so an unchanged answer has to leave the existing panel
  // alone; otherwise it would be rebuilt with every delivery of the same task.
  if (wanted == attachmentsTaskId_) return;
  attachmentsTaskId_ = wanted;
  // get_children() returns a separate list, so removing children while walking it is fine.
  for (Gtk::Widget* child : attachmentsSlot_.get_children()) attachmentsSlot_.remove(*child);
  if (!wanted) {
    attachmentsSlot_.hide();
    return;
  }
  auto* attachments = Gtk::make_managed<AttachmentsPanel>(container_, *wanted, /*fill=*/false);
  attachmentsSlot_.pack_start(*attachments, Gtk::PACK_EXPAND_WIDGET);
  attachmentsSlot_.show_all();
}

// A missing service counts as "not gone", like a failing one, so doubt never closes a note.
bool TaskEditorPanel::taskIsGone(std::int64_t id) {
  try {
    if (std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider)) {
      return !writes->isTaskLive(id);
    }
  } catch (const std::exception&) {
    // A store that cannot answer removed nothing.
  }
  return false;
}

void TaskEditorPanel::onSelectionChanged(std::optional<std::int64_t> id) {
  // Selecting the same task again changes nothing. A repeated "none" is ignored only if the empty
  // view is already showing.
  if (id == lastSelectedId_ && (id || view_ == View::empty)) return;
  // The open task deleted elsewhere (an agent, a sync, another view) moves
  // the selection on; keys still coming must not land in the note of a
  // task the user did not choose.
  struct LetGo {
    TaskEditorPanel& panel;
    std::optional<std::int64_t> goneId;
    std::string title;
    bool byUser = false;
    // Runs as the function returns, after the old note was saved below. A save that failed has
    // parked its text by then, which is how failedSave can tell.
    ~LetGo() {
      if (!goneId) return;
      // A failed save has said already that the task was deleted.
      const bool failedSave = panel.container_.read(unsavedNotesProvider).contains(*goneId);
      panel.stopTakingKeys(title, !byUser && !failedSave);
    }
  } letGo{*this, std::nullopt, {}};
  // Noted before the save and the load, since loading the next task replaces loadedTaskId_ and
  // clears userDeletedId_, and the focus may move as well.
  if (loadedTaskId_ && loadedTaskId_ != id && editor_ && editor_->editor().has_focus() && taskIsGone(*loadedTaskId_)) {
    letGo.goneId = loadedTaskId_;
    letGo.title = titleOf(*loadedTaskId_);
    letGo.byUser = userDeletedId_ == loadedTaskId_;
  }
  // Must come before any of the note's fields change: the save takes its task id, its base text
  // and its new text from them.
  saveCurrentContent(/*notifyErrors=*/true);
  lastSelectedId_ = id;
  autoSaveTimer_.disconnect();
  taskSubscription_.reset();
  if (!id) {
    loadedTaskId_.reset();
    currentContent_.reset();
    savedContent_.reset();
    editorContent_.reset();
    modified_ = false;
    publishModified();
    // The hidden editor lets go of the note, so that whichever task comes
    // next, the same one too, is loaded into it afresh.
    if (editor_) buildEditor();
    show(View::empty);
    return;
  }
  taskSubscription_ = container_.watch(taskByIdProvider, *id, [this] { onTaskDelivered(); });
  // The watch reports later changes, so whatever is known by now, even just "loading", is shown at
  // once.
  onTaskDelivered();
}

// Acts on lastSelectedId_, the task the user wants, which differs from loadedTaskId_ until its
// content has arrived.
void TaskEditorPanel::onTaskDelivered() {
  if (!lastSelectedId_) return;
  const std::int64_t id = *lastSelectedId_;
  const AsyncValue<std::optional<domain::Task>> value = container_.read(taskByIdProvider, id);
  if (value.isLoading()) {
    // The previous note stays visible while the next one loads.
    show(loadedTaskId_ && editor_ ? View::editor : View::loading);
  } else if (value.hasError()) {
    show(View::message, "Error: " + value.errorMessage());
  } else if (!value.value()) {
    show(View::message, "Task not found");
  } else if (taskIsGone(id)) {
    // Hiding the editor also takes the keyboard focus from it.
    const bool typing = editor_ && editor_->editor().has_focus();
    show(View::message, "This task was deleted");
    if (typing) stopTakingKeys(value.value()->title, userDeletedId_ != id);
  } else {
    // The order matters: buildEditor() takes its content and task id from the fields set here, and
    // show() can only reveal an editor that has been built.
    handleTaskLoaded(id, value.value()->content);
    buildEditor();
    show(View::editor);
  }
}

void TaskEditorPanel::handleTaskLoaded(std::int64_t id, const std::optional<std::string>& content) {
  // Keystrokes the editor has not reported yet must set modified_ first, or the checks below would
  // take the note for unchanged and replace it.
  takeEditorChanges();
  if (loadedTaskId_ != id) {
    // What was typed into the previous note while this one loaded (the
    // editor keeps showing it meanwhile) is that note's.
    saveCurrentContent(/*notifyErrors=*/true);
    loadedTaskId_ = id;
    userDeletedId_.reset();
    // A write still running holds newer text than the store; a write that
    // failed earlier holds text the store never got.
    std::optional<std::string> text = content;
    bool modified = false;
    // A write in progress goes before parked text, and parked text before the store.
    if (auto pending = pendingSaves_.find(id); pending != pendingSaves_.end()) {
      text = pending->second;
    } else if (auto unsaved = container_.read(unsavedNotesProvider).find(id);
               unsaved != container_.read(unsavedNotesProvider).end()) {
      text = unsaved->second;
      modified = true;
    }
    currentContent_ = savedContent_ = editorContent_ = text;
    // With "A" in the store and "AB" parked, the editor shows "AB" while savedContent_ is "A" and
    // modified_ is true, so the next save writes "AB" over "A".
    if (modified) savedContent_ = content;
    modified_ = modified;
    publishModified();
    return;
  }
  // Adopt a change made elsewhere only while the editor holds nothing unsaved.
  if (!modified_ && !pendingSaves_.contains(id) && content != savedContent_) {
    // A delivery that merely echoes the panel's own save equals savedContent_ and does not get
    // this far.
    currentContent_ = savedContent_ = editorContent_ = content;
  }
}

void TaskEditorPanel::stopTakingKeys(const std::string& title, bool announce) {
  // Clearing the window's focus keeps further keys from reaching the editor, whichever note it
  // shows next.
  if (auto* window = dynamic_cast<Gtk::Window*>(get_toplevel())) window->unset_focus();
  if (!announce || !ViewContext(*this).mounted()) return;
  const std::string named = title.empty() ? std::string("The task") : "\u201c" + title + "\u201d";
  MessageBar::show(*this, named + " was deleted while you were typing in it", MessageKind::information);
}

void TaskEditorPanel::buildEditor() {
  const AppSettings& settings = *container_.read(settingsProvider).settings();
  QuillEditorWrapperConfig config;
  // This is the text last handed to the editor, not the text as typed: typing changes only
  // currentContent_. Rebuilding after a delivery that brought nothing new therefore passes the
  // same content again.
  config.content = editorContent_;
  config.onChanged = [this](const std::string& json) { onContentChanged(json); };
  config.placeholder = "Start typing...";
  config.taskId = loadedTaskId_.value_or(0);
  config.attachmentTaskId = loadedTaskId_.value_or(0);
  readEditorSettings(settings, config);
  config.container = &container_;
  ProviderContainer& container = container_;
  config.pasteImages = [&container](EditorController& controller, std::int64_t taskId) {
    return pasteImagesFromClipboard(container, controller, taskId);
  };
  config.insertImagesFromPicker = [&container](EditorController& controller, std::int64_t taskId) {
    spawn(insertImagesFromPicker(container, controller, taskId));
  };
  config.toggleVoiceMemo = [this](EditorController&, std::int64_t) {
    spawn(toggleVoiceMemo(*this, container_, openNote()));
  };
  if (editor_) {
    // A living editor is updated in place. The memo bar, the recording listener and the packing
    // below are set up once, with the first note.
    editor_->update(std::move(config));
    return;
  }
  editor_ = std::make_unique<QuillEditorWrapper>(std::move(config));
  editor_->setMemoBar(std::make_unique<VoiceMemoBar>(container_, openNote()));
  memoState_.disconnect();
  memoState_ = container_.listen(voiceMemoProvider, [this] {
    if (editor_) editor_->toolbar().setRecording(container_.read(voiceMemoProvider).value().status == VoiceMemoStatus::recording);
  });
  pack_start(*editor_, Gtk::PACK_EXPAND_WIDGET);
  editor_->show_all();
  // Before the hooks are out, the first-frame timer does this instead.
  if (hooksPublished_) container_.controller(editorFocusProvider).value(GTK_WIDGET(editor_->editor().gobj()));
}

// The returned function looks at the panel each time it is called, so it answers with the note
// open at that moment and not the one open when it was made. It gives an empty result once the
// panel is gone or shows something other than the editor.
OpenNoteSource TaskEditorPanel::openNote() {
  LifetimeToken alive = lifetime_.token();
  return [this, alive]() -> OpenNote {
    if (!alive.alive() || !editor_ || view_ != View::editor) return {};
    return {.controller = &editor_->controller(), .taskId = loadedTaskId_};
  };
}

void TaskEditorPanel::onContentChanged(const std::string& json) {
  currentContent_ = json;
  const bool wasModified = std::exchange(modified_, true);
  // A panel on its way out still owes this text to its last save.
  if (!ViewContext(*this).mounted()) return;
  // Only the step from saved to modified is published, not each keystroke.
  if (!wasModified) publishModified();
  // Each change restarts the wait, so the save comes after a pause. With an interval of 5 seconds,
  // changes at 0, 3 and 4 seconds lead to one save at 9.
  scheduleAutoSave();
}

// Delivering a change can run onContentChanged(), which sets modified_ and starts the timer again.
// Callers that want the timer stopped therefore stop it after this call.
void TaskEditorPanel::takeEditorChanges() {
  if (editor_) editor_->deliverPendingChange();
}

void TaskEditorPanel::discardEdits(const std::vector<std::int64_t>& taskIds) {
  if (!loadedTaskId_ || std::find(taskIds.begin(), taskIds.end(), *loadedTaskId_) == taskIds.end()) return;
  // Remembered so that the panel does not announce a deletion the user asked for.
  userDeletedId_ = loadedTaskId_;
  // Taken before the reset, since a change delivered later would mark the discarded text as
  // modified again.
  takeEditorChanges();
  autoSaveTimer_.disconnect();
  currentContent_ = savedContent_;
  if (std::exchange(modified_, false)) publishModified();
}

void TaskEditorPanel::scheduleAutoSave() {
  // At least one second, so a setting of 0 or less does not save on every keystroke.
  const std::int64_t seconds = std::max<std::int64_t>(1, container_.read(settingsProvider).settings()->autoSaveIntervalSeconds);
  startAutoSaveTimer(std::chrono::seconds(seconds));
}

void TaskEditorPanel::startAutoSaveTimer(std::chrono::milliseconds delay) {
  // At most one timer is pending: a new change also replaces a waiting retry.
  autoSaveTimer_.disconnect();
  LifetimeToken alive = lifetime_.token();
  autoSaveTimer_ = startTimer(delay, [this, alive] {
    if (!alive.alive()) return false;
    spawn([this, alive]() -> Task<void> {
      std::optional<std::string> failed;
      try {
        co_await saveTask();
      } catch (const std::exception& failure) {
        failed = failure.what();
      }
      // The panel may have been destroyed during the wait, so this test comes before any member is
      // touched.
      if (!alive.alive()) co_return;
      if (!failed) {
        nextAutoSaveRetry_ = kFirstAutoSaveRetry;
        co_return;
      }
      // The note stays modified: a flush, the next change or the retry
      // writes it again.
      if (nextAutoSaveRetry_ == kFirstAutoSaveRetry) {
        MessageBar::show(*this, "Failed to save task: " + *failed, MessageKind::failure);
      }
      const std::chrono::milliseconds delay = nextAutoSaveRetry_;
      // The waits double, so they run 1, 2, 4 times the first one until kLastAutoSaveRetry caps
      // them.
      nextAutoSaveRetry_ = std::min(nextAutoSaveRetry_ * 2, kLastAutoSaveRetry);
      if (modified_) startAutoSaveTimer(delay);
    });
    return false;
  });
}

// Hands the save to the caller to await, so a failure reaches the caller as an exception and not
// as a message from here.
Task<void> TaskEditorPanel::flushPendingSave() {
  autoSaveTimer_.disconnect();
  return saveTask();
}

// Throws NoteSaveException when the write fails and leaves modified_ set, so the text stays in the
// editor for another try. Having nothing to save, or no service, counts as success.
Task<void> TaskEditorPanel::saveTask() {
  takeEditorChanges();
  autoSaveTimer_.disconnect();
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  if (!loadedTaskId_ || !modified_ || !writes) co_return;
  const std::int64_t id = *loadedTaskId_;
  const std::string text = currentContent_.value_or("");
  // Lets handleTaskLoaded() prefer this text to the store's older one for as long as the write has
  // not ended.
  pendingSaves_[id] = text;
  TaskWriteService::NoteSave save;
  try {
    save = writes->saveNoteOver(id, savedContent_, text);
  } catch (const std::exception& failure) {
    // Removes the entry only if it still holds this text, so that one made by a newer save of the
    // same note survives.
    if (auto entry = pendingSaves_.find(id); entry != pendingSaves_.end() && entry->second == text) pendingSaves_.erase(entry);
    throw NoteSaveException(titleOf(id), reasonOf(failure));
  }
  if (auto entry = pendingSaves_.find(id); entry != pendingSaves_.end() && entry->second == text) pendingSaves_.erase(entry);
  forgetUnsaved(id);
  // The stored text can differ from the typed one after a merge, and it is the base the next save
  // has to be compared with.
  savedContent_ = save.content;
  // If newer text has come in, the note stays modified and the merged text is not put over it.
  if (currentContent_ == text) {
    modified_ = false;
    adoptMerge(text, save.content);
  }
  publishModified();
  reportSave(ViewContext(*this), save);
  co_return;
}

// The save for a note that is about to be left. It does not throw: a failure parks the text under
// its task id, because the panel's fields will soon belong to another note.
void TaskEditorPanel::saveCurrentContent(bool notifyErrors) {
  takeEditorChanges();
  autoSaveTimer_.disconnect();
  std::shared_ptr<TaskWriteService> writes = container_.read(taskWriteServiceProvider);
  if (!loadedTaskId_ || !modified_ || !writes) return;
  const std::int64_t id = *loadedTaskId_;
  const std::string text = currentContent_.value_or("");
  // Disposal has no page to report on: the application window takes it.
  ViewContext context = notifyErrors && ViewContext(*this).mounted() ? ViewContext(*this) : ViewContext::ofRootWindow();
  // The base is copied before the fields are marked as saved, since the write still needs the text
  // that was loaded and not the new one.
  const std::optional<std::string> loaded = savedContent_;
  savedContent_ = text;
  modified_ = false;
  publishModified();
  try {
    // The note already counts as unmodified here, so whatever the write sets off finds nothing
    // left to save.
    const TaskWriteService::NoteSave save = writes->saveNoteOver(id, loaded, text);
    forgetUnsaved(id);
    savedContent_ = save.content;
    adoptMerge(text, save.content);
    reportSave(context, save);
  } catch (const std::exception& failure) {
    // Kept for the next editor of this task, which writes it again.
    rememberUnsaved(id, text);
    MessageBar::show(context, "Failed to save task: " + reasonOf(failure), MessageKind::failure);
  }
}

void TaskEditorPanel::adoptMerge(const std::string& typed, const std::string& stored) {
  if (stored == typed) return;
  // Both fields take the merged text: editorContent_ so that the rebuilt editor shows it,
  // currentContent_ so that a later save does not bring the old text back.
  currentContent_ = editorContent_ = stored;
  // A panel on its way out shows nothing more; its next editor loads the
  // stored note anyway.
  if (!disposing_ && editor_) buildEditor();
}

void TaskEditorPanel::reportSave(ViewContext context, const TaskWriteService::NoteSave& save) {
  // An ordinary write is silent. The other outcomes are journalled, if there is a journal, and
  // told to the user.
  if (save.kind == TaskWriteService::NoteSave::Kind::written) return;
  const bool merged = save.kind == TaskWriteService::NoteSave::Kind::merged;
  if (std::shared_ptr<SyncJournal> journal = container_.read(syncJournalProvider)) {
    spawn(journalNoteSaveOverChange(std::move(journal),
                                    container_.read(settingsProvider).settings()->syncDeviceId.value_or(""),
                                    save.taskWorldId, merged, save.copy));
  }
  if (merged) {
    MessageBar::show(context, "The note was changed elsewhere while you typed: both changes were kept together",
                     MessageKind::information);
  } else {
    // The copy may be absent from the result, and the message then names it in general words.
    const std::string copy = save.copy ? "\u201c" + save.copy->title + "\u201d" : std::string("a conflict copy");
    MessageBar::show(context,
                     "The note was changed elsewhere while you typed: the other text was kept as " + copy,
                     MessageKind::information);
  }
}

// The map is copied, changed and set again as a whole, so that the change passes through the
// provider. A later failure for the same task replaces the earlier text.
void TaskEditorPanel::rememberUnsaved(std::int64_t id, const std::string& text) {
  auto& controller = container_.controller(unsavedNotesProvider);
  std::map<std::int64_t, std::string> notes = controller.value();
  notes[id] = text;
  controller.value(std::move(notes));
}

void TaskEditorPanel::forgetUnsaved(std::int64_t id) {
  auto& controller = container_.controller(unsavedNotesProvider);
  // Runs after each successful save, so it returns early to avoid publishing an unchanged map.
  if (!controller.value().contains(id)) return;
  std::map<std::int64_t, std::string> notes = controller.value();
  notes.erase(id);
  controller.value(std::move(notes));
}

void TaskEditorPanel::publishModified() {
  if (!hooksPublished_) return;
  LifetimeToken alive = lifetime_.token();
  // Put off until the main loop is idle, and modified_ is read only then, so several quick changes
  // all publish the final state. The token covers a panel destroyed in between.
  connectIdleOnce([this, alive] {
    if (alive.alive()) container_.controller(editorModifiedProvider).value(modified_);
  });
}

}  // namespace qiv
