/*
 * Shows one task's attachments as a list of rows and runs what a row offers: preview, export,
 * rename, transcribe and delete. A watched provider drives the display: onListChanged copies its
 * value into attachments_, picks which of spinner, error text, empty box and list shows, and has
 * the rows rebuilt, a first batch at once and the rest on scrolling. Rename and delete write
 * through the repository and leave the row changes to that watch. A rebuild deletes widgets, and
 * the panel can go while an action waits, so row clicks are put off to idle and lifetime tokens
 * tell whether the panel is still there.
 */
#include "presentation/widgets/attachments/attachments_panel.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/shown_by_state.h"

#include <glibmm/main.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gdk/gdkkeysyms.h>

#include "core/async/spawn.h"
#include "data/sync/sync_service.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/media_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/attachments/attachment_previews.h"
#include "presentation/widgets/dialogs/save_dialog.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/view_context.h"
#include "presentation/widgets/voice_memo/voice_memo_ops.h"

namespace qiv {

// Tests run from top to bottom and the first match decides, so reordering them can change the icon
// of an extension that two tests accept. An unlisted extension, or none, ends at the text icon.
std::string attachmentIconName(const domain::Attachment& attachment) {
  const std::string ext = attachment.extension();
  // The match is exact: list entries are written in lower case and without the dot.
  auto any = [&](std::initializer_list<const char*> list) {
    for (const char* e : list) {
      if (ext == e) return true;
    }
    return false;
  };
  if (attachment.isImage()) return "image-x-generic";
  if (attachment.isAudio()) return "audio-x-generic";
  if (attachment.isDocument()) return "x-office-document";
  if (any({"zip", "rar", "tar", "gz", "7z"})) return "package-x-generic";
  if (any({"mp4", "avi", "mkv", "mov"})) return "video-x-generic";
  if (any({"xls", "xlsx", "csv"})) return "x-office-spreadsheet";
  return "text-x-generic";
}

AttachmentsPanel::AttachmentsPanel(ProviderContainer& container, std::int64_t taskId, bool fill)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), taskId_(taskId), fill_(fill),
      empty_(Gtk::ORIENTATION_VERTICAL, 8), addButton_("Add file") {
  get_style_context()->add_class("qiv-attachments-panel");
  auto* icon = Gtk::make_managed<Gtk::Image>();
  icon->set_from_icon_name("mail-attachment-symbolic", Gtk::ICON_SIZE_DIALOG);
  icon->set_pixel_size(48);
  empty_.pack_start(*icon, Gtk::PACK_SHRINK);
  empty_.pack_start(*Gtk::make_managed<Gtk::Label>("No attachments"), Gtk::PACK_SHRINK);
  addButton_.set_image_from_icon_name("list-add-symbolic", Gtk::ICON_SIZE_BUTTON);
  addButton_.set_always_show_image(true);
  addButton_.get_style_context()->add_class("suggested-action");
  addButton_.set_halign(Gtk::ALIGN_CENTER);
  // Adding gets the container and the task id, not the panel; the panel learns of new files only
  // through the watch set up below.
  addButton_.signal_clicked().connect([this] { spawn(addAttachments(container_, taskId_)); });
  empty_.pack_start(addButton_, Gtk::PACK_SHRINK);
  empty_.set_border_width(12);
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  // Embedded, the list is as high as its rows until it reaches kMaxEmbeddedHeight, and scrolls
  // from there on. With fill_ the packing below hands it the spare height instead.
  if (!fill_) {
    scroller_.set_propagate_natural_height(true);
    scroller_.set_max_content_height(kMaxEmbeddedHeight);
  }
  list_.set_activate_on_single_click(true);
  scroller_.add(list_);
  pack_start(spinner_, Gtk::PACK_SHRINK);
  pack_start(message_, Gtk::PACK_SHRINK);
  pack_start(empty_, fill_ ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
  pack_start(scroller_, fill_ ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
  // Shows everything, the spinner, message and empty box too. The closing onListChanged() then
  // hides what does not fit the current state, so it has to come later.
  show_all_children();
  list_.signal_row_activated().connect([this](Gtk::ListBoxRow* row) {
    // Rows are appended in the order of attachments_, so a row's index is also its attachment's
    // index. The check covers a row that is no longer in the list (-1) and a list that has become
    // shorter.
    const int index = row->get_index();
    if (index < 0 || static_cast<std::size_t>(index) >= attachments_.size()) return;
    // A copy, because attachments_ may be replaced before the idle call runs.
    const domain::Attachment attachment = attachments_[index];
    // After the click: opening a preview rebuilds the rows.
    LifetimeToken alive = lifetime_.token();
    connectIdleOnce([this, alive, attachment] {
      if (alive.alive()) activate(attachment);
    });
  });
  // Two signals feed the same check: the value changes when the user scrolls, the bounds change
  // when rows are laid out or the panel is resized. The second lets a list too short to scroll go
  // on filling itself.
  scroller_.get_vadjustment()->signal_value_changed().connect([this] { onScrolled(); });
  scroller_.get_vadjustment()->signal_changed().connect([this] { onScrolled(); });
  subscription_ = container_.watch(taskAttachmentsProvider, taskId_, [this] { onListChanged(); });
  // "Transcribe" comes and goes with the model.
  modelReady_ = container_.watch(voiceMemoModelReadyProvider, std::int64_t{0}, [this] {
    // Rows are rebuilt only when the answer differs from the one they were built with. While the
    // provider has no value they stay as they are.
    const AsyncValue<bool> ready = container_.read(voiceMemoModelReadyProvider, std::int64_t{0});
    if (ready.hasValue() && ready.value() != transcribable_) buildRows();
  });
  // The watches report later changes; this call brings in the state that is already there.
  onListChanged();
}

// The waiting batch captures this, so it is dropped before any member goes.
AttachmentsPanel::~AttachmentsPanel() { moreRows_.disconnect(); }

// Brings the panel in line with the provider. Without a value, as during a first load or after an
// error, attachments_ is emptied, and the empty box stays hidden because nothing is known about
// the task yet.
void AttachmentsPanel::onListChanged() {
  const AsyncValue<std::vector<domain::Attachment>> value = container_.read(taskAttachmentsProvider, taskId_);
  // Has to run before the scroller may be hidden below, while the window still knows which row
  // holds the focus.
  noteFocusInList();
  showWhen(spinner_, value.isLoading());
  if (value.isLoading()) spinner_.start(); else spinner_.stop();
  showWhen(message_, value.hasError());
  if (value.hasError()) message_.set_text("Failed to load attachments: " + value.errorMessage());
  attachments_ = value.hasValue() ? value.value() : std::vector<domain::Attachment>{};
  showWhen(empty_, value.hasValue() && attachments_.empty());
  showWhen(scroller_, !attachments_.empty());
  buildRows();
}

// Throws away all rows and makes the first ones anew. Called for a changed list, a toggled preview
// and a changed model state, so it notes and restores the focus itself.
void AttachmentsPanel::buildRows() {
  const AsyncValue<bool> ready = container_.read(voiceMemoModelReadyProvider, std::int64_t{0});
  // Kept in a member: buildRowMenu reads it for each row, and the model watch compares the next
  // answer with it.
  transcribable_ = ready.hasValue() && ready.value();
  // A task can hold thousands of files, and the list lays out every row it
  // holds: rows are made as they scroll into view, a batch at a time.
  moreRows_.disconnect();
  noteFocusInList();
  // buildRow makes rows with plain new, so taking one out of the list does not free it; the delete
  // does, and takes the row's contents along.
  for (Gtk::Widget* child : list_.get_children()) {
    list_.remove(*child);
    delete child;
  }
  builtRows_ = 0;
  // Enough rows to include the one that had the focus. With lostFocusRow_ at -1 this is max(30, 0)
  // = 30; with row 45 focused it is max(30, 46) = 46.
  appendRows(std::max(kFirstRows, static_cast<std::size_t>(lostFocusRow_ + 1)));
  placeLostFocus();
}

// Only records the row's index; placeLostFocus gives the focus back. When the focus is not inside
// the list, an index noted earlier is kept, so it lasts through a reload that shows no rows for a
// while.
void AttachmentsPanel::noteFocusInList() {
  // A focus inside a row that goes, or in the list as it is hidden, would
  // leave the window with none, and the window's shortcuts reach only what
  // is inside the focus: it moves to the row then at that place, else to
  // the "Add file" of the empty list, once the list has loaded again.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Widget* focus = window != nullptr ? window->get_focus() : nullptr;
  if (focus == nullptr || !focus->is_ancestor(list_)) return;
  // The focus usually sits on a button inside the row, so the walk goes up through the parents to
  // find the row itself.
  for (Gtk::Widget* at = focus; at != nullptr && at != &list_; at = at->get_parent()) {
    if (auto* row = dynamic_cast<Gtk::ListBoxRow*>(at)) lostFocusRow_ = row->get_index();
  }
}

// Does nothing while there is neither a row nor a visible empty box, and keeps the index for the
// next rebuild. Otherwise the index is used once and reset to -1.
void AttachmentsPanel::placeLostFocus() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  if (lostFocusRow_ < 0 || window == nullptr) return;
  if (window->get_focus() != nullptr) {
    lostFocusRow_ = -1;  // the user put it elsewhere meanwhile
  } else if (builtRows_ > 0) {
    // The list may have become shorter: if row 4 was focused and four rows are left, min(4, 3)
    // picks row 3, the last one.
    list_.get_row_at_index(std::min(lostFocusRow_, static_cast<int>(builtRows_) - 1))->grab_focus();
    lostFocusRow_ = -1;
  } else if (empty_.is_visible()) {
    addButton_.grab_focus();
    lostFocusRow_ = -1;
  }
}

// Looks the row up by id, as the list may have changed while the dialog was open. If the id is
// gone, an index noted before still applies. A window that already has a focus keeps it.
void AttachmentsPanel::refocusAfterDialog(std::int64_t attachmentId) {
  // A modal dialog can leave the window without a focus; the window's
  // shortcuts reach only what is inside it.
  for (std::size_t i = 0; i < attachments_.size(); ++i) {
    if (attachments_[i].id == attachmentId) lostFocusRow_ = static_cast<int>(i);
  }
  placeLostFocus();
}

// Adds up to count rows after those already built and stops at the end of the list: 70 attachments
// come as 30, 60 and then 70 rows. builtRows_ is both the number of rows and the index of the next
// attachment.
void AttachmentsPanel::appendRows(std::size_t count) {
  const std::size_t end = std::min(attachments_.size(), builtRows_ + count);
  for (; builtRows_ < end; ++builtRows_) list_.append(*buildRow(attachments_[builtRows_]));
}

// Runs on each scroll step and layout change, so it leaves early when all rows exist or a batch is
// already waiting.
void AttachmentsPanel::onScrolled() {
  if (builtRows_ >= attachments_.size() || moreRows_.connected()) return;
  // With a page of 300 and an upper bound of 1200, the next batch is asked for from value 600 on:
  // 600 + 2 * 300 reaches 1200, and the visible part ends 300 before the end.
  Glib::RefPtr<Gtk::Adjustment> scroll = scroller_.get_vadjustment();
  // Within a page of the end: the next batch, after this frame.
  if (scroll->get_value() + 2 * scroll->get_page_size() < scroll->get_upper()) return;
  moreRows_ = connectIdle([this] {
    appendRows(kRowBatch);
    // Only after the layout: a batch that still leaves the end in view
    // asks for the next one itself.
    return false;
  });
}

// Builds one row from the attachment's present state. An open preview or a menu entry is not
// updated in place; a change of either needs buildRows. The caller takes ownership of the row.
Gtk::ListBoxRow* AttachmentsPanel::buildRow(const domain::Attachment& attachment) {
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
  line->set_border_width(4);
  if (attachment.isImage()) {
    auto* thumbnail = Gtk::make_managed<AttachmentThumbnail>(container_, attachment, 32);
    line->pack_start(*thumbnail, Gtk::PACK_SHRINK);
  } else {
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(attachmentIconName(attachment), Gtk::ICON_SIZE_LARGE_TOOLBAR);
    icon->set_pixel_size(24);
    line->pack_start(*icon, Gtk::PACK_SHRINK);
  }
  auto* name = Gtk::make_managed<Gtk::Label>(attachment.filename);
  name->set_xalign(0);
  name->set_ellipsize(Pango::ELLIPSIZE_END);
  line->pack_start(*name, Gtk::PACK_EXPAND_WIDGET);
  LifetimeToken alive = lifetime_.token();
  if (attachment.isImage()) {
    // Read from expanded_, which is keyed by attachment id, so a preview stays open when rows are
    // rebuilt or change places.
    const bool open = expanded(attachment.id);
    auto* toggle = Gtk::make_managed<Gtk::Button>();
    toggle->set_image_from_icon_name(open ? "pan-up-symbolic" : "pan-down-symbolic", Gtk::ICON_SIZE_BUTTON);
    toggle->set_relief(Gtk::RELIEF_NONE);
    toggle->set_tooltip_text(open ? "Hide preview" : "Show preview");
    // The click handler keeps the id alone, not the reference, which may point into a list that
    // has been replaced by then.
    const std::int64_t id = attachment.id;
    toggle->signal_clicked().connect([this, alive, id] {
      // After the click: the rebuild deletes the button.
      connectIdleOnce([this, alive, id] {
        if (alive.alive()) toggleExpanded(id);
      });
    });
    line->pack_start(*toggle, Gtk::PACK_SHRINK);
  }
  auto* menuButton = Gtk::make_managed<Gtk::MenuButton>();
  menuButton->set_image_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  menuButton->set_relief(Gtk::RELIEF_NONE);
  menuButton->set_tooltip_text("More");
  menuButton->get_accessible()->set_name("More");
  menuButton->set_popup(*buildRowMenu(attachment));
  line->pack_start(*menuButton, Gtk::PACK_SHRINK);
  auto* column = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  column->pack_start(*line, Gtk::PACK_SHRINK);
  if (attachment.isImage() && expanded(attachment.id)) {
    column->pack_start(*Gtk::make_managed<AttachmentImagePreview>(container_, attachment), Gtk::PACK_SHRINK);
  }
  if (attachment.isAudio()) {
    column->pack_start(*Gtk::make_managed<AttachmentAudioBar>(container_, attachment), Gtk::PACK_SHRINK);
  }
  // Not managed, unlike its contents, because buildRows deletes rows by hand.
  auto* row = new Gtk::ListBoxRow();
  row->get_accessible()->set_name(attachment.filename);
  row->add(*column);
  row->show_all();
  return row;
}

// Each entry carries its own copy of the attachment and the action to run with it. The menu is
// fixed when the row is built.
Gtk::Menu* AttachmentsPanel::buildRowMenu(const domain::Attachment& attachment) {
  LifetimeToken alive = lifetime_.token();
  auto* menu = Gtk::make_managed<Gtk::Menu>();
  // The action is an ordinary function that starts a member coroutine and returns its task. The
  // coroutine holds its own attachment, so the lambda need not outlive the call. The actions
  // capture this and may run only behind the token check.
  auto item = [&](const char* label, const char* iconName, std::function<Task<void>(domain::Attachment)> action) {
    auto* entry = Gtk::make_managed<Gtk::MenuItem>();
    auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 8);
    auto* icon = Gtk::make_managed<Gtk::Image>();
    icon->set_from_icon_name(iconName, Gtk::ICON_SIZE_MENU);
    box->pack_start(*icon, Gtk::PACK_SHRINK);
    box->pack_start(*Gtk::make_managed<Gtk::Label>(label), Gtk::PACK_SHRINK);
    entry->add(*box);
    entry->get_accessible()->set_name(label);
    entry->signal_activate().connect([alive, action, attachment] {
      // After the menu closed: the action's refresh rebuilds the rows, the
      // menu with them.
      connectIdleOnce([alive, action, attachment] {
        if (alive.alive()) spawn(action(attachment));
      });
    });
    menu->append(*entry);
  };
  item("Export", "document-save-as-symbolic", [this](domain::Attachment a) { return exportAttachment(std::move(a)); });
  item("Rename", "document-edit-symbolic", [this](domain::Attachment a) { return renameAttachment(std::move(a)); });
  // Depends on transcribable_ at build time, which is why the model watch rebuilds the rows.
  if (attachment.isAudio() && transcribable_) {
    item("Transcribe", "audio-input-microphone-symbolic",
         [this](domain::Attachment a) { return transcribeAttachment(std::move(a)); });
  }
  item("Delete", "user-trash-symbolic", [this](domain::Attachment a) { return deleteAttachment(std::move(a)); });
  menu->show_all();
  return menu;
}

// erase() returns 0 when the id was not in the set, so one call both tests and closes; only then
// is the id inserted.
void AttachmentsPanel::toggleExpanded(std::int64_t attachmentId) {
  if (!expanded_.erase(attachmentId)) expanded_.insert(attachmentId);
  buildRows();
}

// Must not run inside a row's own signal handler, since toggling deletes that row. The row handler
// calls it from idle.
void AttachmentsPanel::activate(const domain::Attachment& attachment) {
  if (attachment.isImage()) {
    toggleExpanded(attachment.id);
  } else {
    spawn(exportAttachment(attachment));
  }
}

// The dialog and the service pointer live in the coroutine's frame and so last as long as the
// download. Failures of the fetch are thrown on to the caller.
Task<bool> AttachmentsPanel::downloadNow(domain::Attachment attachment) {
  std::shared_ptr<SyncService> sync = container_.read(syncServiceProvider);
  if (!sync) co_return false;
  Gtk::Dialog dialog("", true);
  dialog.set_deletable(false);
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 12);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  row->pack_start(*spinner, Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::make_managed<Gtk::Label>("Downloading attachment…"), Gtk::PACK_SHRINK);
  row->set_border_width(16);
  dialog.get_content_area()->pack_start(*row, Gtk::PACK_SHRINK);
  dialog.show_all_children();
  // Escape and the window's close button do nothing while it runs.
  dialog.signal_delete_event().connect([](GdkEventAny*) { return true; }, false);
  dialog.signal_key_press_event().connect([](GdkEventKey* key) { return key->keyval == GDK_KEY_Escape; }, false);
  // Without a root window the dialog is shown on its own, with no parent to stay above.
  if (Gtk::Window* root = ViewContext::ofRootWindow().window()) dialog.set_transient_for(*root);
  dialog.set_modal(true);
  dialog.show();
  bool fetched = false;
  try {
    fetched = co_await sync->fetchAttachmentNow(attachment.id);
  } catch (...) {
    // The dialog must come down on failure too, before the caller shows its message.
    dialog.hide();
    throw;
  }
  dialog.hide();
  co_return fetched;
}

// Tries three sources in turn: bytes already in the attachment, the repository, and, for content
// marked missing, a download followed by a second read. Callers need no message of their own for
// an empty result.
Task<std::optional<std::vector<std::uint8_t>>> AttachmentsPanel::loadContent(domain::Attachment attachment) {
  std::shared_ptr<domain::AttachmentRepository> repository = container_.read(attachmentRepositoryProvider);
  if (!repository) co_return std::nullopt;
  LifetimeToken alive = lifetime_.token();
  // An optional, so that an empty file counts as content: a vector of size 0 is passed on, and
  // only nullopt means there are no bytes.
  std::optional<std::vector<std::uint8_t>> bytes = attachment.content;
  std::string failure;
  // Used for both reads. It captures this frame by reference, so it has to be awaited here and not
  // spawned. A repository error is caught and leaves bytes as they were.
  auto load = [&]() -> Task<void> {
    try {
      bytes = (co_await repository->loadAttachmentContent(attachment)).content;
    } catch (const std::exception& error) {
      failure = error.what();
    }
  };
  if (!attachment.contentLoaded) co_await load();
  if (!bytes && attachment.contentMissing) {
    bool fetched = false;
    try {
      // The result only says whether the fetch worked; the bytes themselves are read from the
      // repository afterwards.
      fetched = co_await downloadNow(attachment);
    } catch (const std::exception& error) {
      if (alive.alive()) MessageBar::show(*this, std::string("Download failed: ") + error.what(), MessageKind::failure);
      co_return std::nullopt;
    }
    if (fetched && alive.alive()) co_await load();
  }
  if (bytes) co_return bytes;
  // A closed panel has nowhere to show a message, so the result is then just empty.
  if (alive.alive()) {
    MessageBar::show(*this,
                     attachment.contentMissing ? "This attachment has not been downloaded yet — sync to fetch it"
                                               : "Failed to load attachment content",
                     MessageKind::failure);
  }
  co_return std::nullopt;
}

// Loads the bytes first and asks for a path afterwards, so nobody picks a place for a file that
// cannot be had.
Task<void> AttachmentsPanel::exportAttachment(domain::Attachment attachment) {
  LifetimeToken alive = lifetime_.token();
  std::optional<std::vector<std::uint8_t>> bytes = co_await loadContent(attachment);
  if (!bytes) co_return;
  const std::string ext = attachment.extension();
  // The extension goes in with its dot, "pdf" as ".pdf"; a name without one passes an empty
  // string, not a lone dot.
  std::optional<std::string> path =
      co_await pickSavePath("Export attachment", attachment.filename, ext.empty() ? std::string() : "." + ext);
  // Before the path is looked at, because a cancelled dialog can take the focus away as well.
  if (alive.alive()) refocusAfterDialog(attachment.id);
  if (!path) co_return;
  std::ofstream out(*path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
  // Closed before the check: buffered bytes may reach the disk only now, and a failed open, write
  // or flush all leave the stream in a failed state. One test then covers the three.
  out.close();
  // The file is written even if the panel has gone meanwhile; only the message is dropped.
  if (!alive.alive()) co_return;
  if (!out) {
    MessageBar::show(*this, "Failed to export: cannot write " + *path, MessageKind::failure);
    co_return;
  }
  MessageBar::show(*this, "Exported: " + std::filesystem::path(*path).filename().string());
}

// Dialog and widgets are locals of the coroutine and live until it ends. The rows are not touched
// here; they follow the watched list.
Task<void> AttachmentsPanel::renameAttachment(domain::Attachment attachment) {
  Gtk::Dialog dialog("Rename attachment");
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  Gtk::Button* rename = dialog.add_button("Rename", Gtk::RESPONSE_OK);
  rename->get_style_context()->add_class("suggested-action");
  dialog.set_default_response(Gtk::RESPONSE_OK);
  Gtk::Label label("File name");
  label.set_xalign(0);
  Gtk::Entry field;
  field.set_text(attachment.filename);
  // Enter in the field answers with the default response set above, the same as pressing "Rename".
  field.set_activates_default(true);
  // Wide enough for the usual name, which it shows whole up to a point.
  field.set_width_chars(std::clamp(static_cast<int>(g_utf8_strlen(attachment.filename.c_str(), -1)) + 4, 36, 64));
  Gtk::Box* area = dialog.get_content_area();
  area->set_spacing(6);
  area->set_border_width(12);
  area->pack_start(label, Gtk::PACK_SHRINK);
  area->pack_start(field, Gtk::PACK_SHRINK);
  dialog.show_all_children();
  field.grab_focus();
  // Taken before the wait: the container outlives the panel, while container_ cannot be read once
  // the panel is gone. The rename then still goes through.
  ProviderContainer& container = container_;
  LifetimeToken alive = lifetime_.token();
  const int response = co_await runDialog(dialog);
  if (alive.alive()) refocusAfterDialog(attachment.id);
  if (response != Gtk::RESPONSE_OK) co_return;
  const std::string name = field.get_text();
  // An empty or unchanged name ends quietly without a write.
  if (name.empty() || name == attachment.filename) co_return;
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  attachment.filename = name;
  co_await repository->updateAttachment(attachment);
}

// The note source captures the container, not the panel, so asking it needs no living panel.
Task<void> AttachmentsPanel::transcribeAttachment(domain::Attachment attachment) {
  ProviderContainer& container = container_;
  // Asked again once the text is there: the user may have moved on.
  OpenNoteSource note = [&container] {
    return OpenNote{.controller = container.read(editorControllerProvider),
                    .taskId = container.read(selectedTaskIdProvider)};
  };
  co_await transcribeStoredMemo(*this, container, std::move(note), std::move(attachment));
}

// Asks first, and any answer but "Delete" keeps the file, closing the dialog included.
Task<void> AttachmentsPanel::deleteAttachment(domain::Attachment attachment) {
  Gtk::MessageDialog dialog("Delete attachment?", false, Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_NONE);
  dialog.set_secondary_text("Are you sure you want to delete \"" + attachment.filename + "\"?");
  dialog.set_title("Delete attachment?");
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Delete", Gtk::RESPONSE_OK)->get_style_context()->add_class("destructive-action");
  LifetimeToken alive = lifetime_.token();
  ProviderContainer& container = container_;
  const int response = co_await runDialog(dialog);
  if (alive.alive()) refocusAfterDialog(attachment.id);
  if (response != Gtk::RESPONSE_OK) co_return;
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  // Playback of this file is stopped, and awaited, before its stored content goes.
  co_await container.read(audioPlaybackProvider).stopIfPlaying(attachment.id);
  co_await repository->deleteAttachment(attachment.id);
  // Reached only when the repository call did not throw, so a failed delete keeps the preview
  // open.
  if (alive.alive()) expanded_.erase(attachment.id);
  // Needs no token: it is called on the class, not on this panel.
  AttachmentImage::evictWorldId(attachment.worldId.value);
}

}  // namespace qiv
