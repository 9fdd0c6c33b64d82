#include "presentation/screens/task_editor_screen.h"

#include <algorithm>

namespace qiv {

namespace {

const char* tabName(int tab) {
  switch (tab) {
    case TaskEditorScreen::kTimeTab:
      return "Time";
    case TaskEditorScreen::kFilesTab:
      return "Files";
    default:
      return "Notes";
  }
}

}  // namespace

TaskEditorScreen::TaskEditorScreen(ProviderContainer& container, int initialTab)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      initialTab_(std::clamp(initialTab, kNotesTab, kFilesTab)),
      placeholder_(tabName(initialTab_)) {
  (void)container_;
  backButton_.set_image_from_icon_name("go-previous-symbolic");
  backButton_.set_tooltip_text("Back");
  backButton_.set_relief(Gtk::RELIEF_NONE);
  backButton_.set_halign(Gtk::ALIGN_START);
  backButton_.signal_clicked().connect([this] { back_.emit(); });
  placeholder_.get_style_context()->add_class("dim-label");
  pack_start(backButton_, Gtk::PACK_SHRINK);
  pack_start(placeholder_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

TaskEditorScreen::~TaskEditorScreen() = default;

}  // namespace qiv
