// The attachments of one task: every file stored with it, with add,
// export, rename, delete, playback and transcription of audio. Shown below the note on wide layouts and on
// the compact task page's Files tab. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/listbox.h>
#include <gtkmm/menu.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/spinner.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "domain/entities/attachment.h"
#include "presentation/providers/provider_container.h"

namespace qiv {

// The icon name for a file of that name, by its extension.
std::string attachmentIconName(const domain::Attachment& attachment);

class AttachmentsPanel : public Gtk::Box {
 public:
  static constexpr int kMaxEmbeddedHeight = 320;
  // Rows made when the list changes; more, kRowBatch at a time, as the
  // list is scrolled towards its end.
  static constexpr std::size_t kFirstRows = 30;
  static constexpr std::size_t kRowBatch = 30;

  // `fill`: the list takes all the height given (Files tab); else it is at
  // most kMaxEmbeddedHeight high. `container` outlives the panel.
  AttachmentsPanel(ProviderContainer& container, std::int64_t taskId, bool fill);
  ~AttachmentsPanel() override;

  // The row actions; each asks what it needs and reports as it goes.
  [[nodiscard]] Task<void> exportAttachment(domain::Attachment attachment);
  [[nodiscard]] Task<void> renameAttachment(domain::Attachment attachment);
  [[nodiscard]] Task<void> deleteAttachment(domain::Attachment attachment);
  // Offered for audio rows once the transcription model is ready; the text
  // goes into the open note when it is this attachment's task.
  [[nodiscard]] Task<void> transcribeAttachment(domain::Attachment attachment);
  // The bytes, loaded when needed; none (after telling the user) when the
  // store has none.
  [[nodiscard]] Task<std::optional<std::vector<std::uint8_t>>> loadContent(domain::Attachment attachment);
  // Fetches missing bytes through sync now, behind a modal "Downloading
  // attachment…"; false without a sync service or when they cannot be had.
  [[nodiscard]] Task<bool> downloadNow(domain::Attachment attachment);
  // Opens or closes an image's preview.
  void toggleExpanded(std::int64_t attachmentId);
  bool expanded(std::int64_t attachmentId) const { return expanded_.contains(attachmentId); }
  // The row's tap: an image's preview opens or closes, any other file is
  // exported.
  void activate(const domain::Attachment& attachment);

  const std::vector<domain::Attachment>& attachmentsForTesting() const { return attachments_; }
  // How many of the listed attachments have a row yet.
  std::size_t builtRowsForTesting() const { return builtRows_; }

 private:
  void onListChanged();
  void buildRows();
  void appendRows(std::size_t count);
  void onScrolled();
  void noteFocusInList();
  void placeLostFocus();
  void refocusAfterDialog(std::int64_t attachmentId);
  Gtk::ListBoxRow* buildRow(const domain::Attachment& attachment);
  Gtk::Menu* buildRowMenu(const domain::Attachment& attachment);

  ProviderContainer& container_;
  std::int64_t taskId_;
  bool fill_;
  std::vector<domain::Attachment> attachments_;
  std::set<std::int64_t> expanded_;
  std::size_t builtRows_ = 0;
  int lostFocusRow_ = -1;  // the row that held the focus before a rebuild
  ScopedConnection moreRows_;
  Gtk::Spinner spinner_;
  Gtk::Label message_;
  Gtk::Box empty_;
  Gtk::Button addButton_;
  Gtk::ScrolledWindow scroller_;
  Gtk::ListBox list_;
  FamilySubscription subscription_;
  FamilySubscription modelReady_;
  bool transcribable_ = false;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
