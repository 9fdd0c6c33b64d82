// One picture in a note: shown from its attachment, a data URI or a local
// file (network addresses are never fetched), at its stored width within
// the editor's width, or as a broken box; a press opens the image menu
// (resize, replace, save, remove, delete). Main loop only.
#pragma once

#include <gdkmm/pixbuf.h>
#include <gtkmm/box.h>
#include <gtkmm/eventbox.h>
#include <gtkmm/image.h>
#include <gtkmm/menu.h>
#include <gtkmm/textview.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/lifetime.h"
#include "core/async/scoped_connection.h"
#include "core/async/task.h"
#include "presentation/widgets/task_editor/editor_controller.h"
#include "presentation/widgets/task_editor/image_operations.h"

namespace qiv {

class ProviderContainer;

// The image menu's entries, in menu order.
enum class ImageAction { resize, replace, save, remove, erase };

// What inline images need of the editor they sit in; the container may be
// null (attachment images then show as broken and the menu acts on the
// text only).
struct ImageViewHost {
  ProviderContainer* container = nullptr;
  std::function<std::int64_t()> attachmentTaskId;
};

// The bytes of a data URI (base64 or percent-encoded), or none.
std::optional<std::vector<std::uint8_t>> dataUriBytes(const std::string& uri);

class AttachmentImageView : public Gtk::EventBox {
 public:
  AttachmentImageView(EditorController& controller, Gtk::TextView& view, Glib::RefPtr<Gtk::TextChildAnchor> anchor,
                      ImageViewHost host);
  ~AttachmentImageView() override;

  const std::string& source() const { return source_; }
  // Width and height of the decoded picture, once it arrived.
  std::optional<std::pair<int, int>> naturalSize() const;
  bool broken() const { return failed_; }
  bool loading() const { return !failed_ && !picture_; }
  // The width the picture is shown at (0 while none is shown).
  int shownWidth() const;

  // The entries the menu offers for this source.
  std::vector<ImageAction> menuActions() const;
  void showMenu(const GdkEvent* event);
  // Runs a menu entry.
  [[nodiscard]] Task<void> run(ImageAction action);
  [[nodiscard]] Task<void> resize();

 protected:
  void on_realize() override;
  bool on_button_press_event(GdkEventButton* event) override;

 private:
  void startLoading();
  void render();
  int availableWidth() const;

  EditorController& controller_;
  Gtk::TextView& view_;
  ImageEmbed embed_;
  ImageViewHost host_;
  std::string source_;
  Glib::RefPtr<Gdk::Pixbuf> picture_;
  bool failed_ = false;
  Gtk::Image image_;
  Gtk::Box broken_;
  std::unique_ptr<Gtk::Menu> menu_;
  int shownAt_ = -1;  // the width rendered last, -1: none
  std::vector<sigc::connection> connections_;
  ScopedConnection rerender_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
