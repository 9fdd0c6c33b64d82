#include "presentation/widgets/task_editor/task_editor_panel.h"

namespace qiv {

TaskEditorPanel::TaskEditorPanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), placeholder_("Note") {
  (void)container_;
  get_style_context()->add_class("qiv-placeholder");
  placeholder_.get_style_context()->add_class("dim-label");
  pack_start(placeholder_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

TaskEditorPanel::~TaskEditorPanel() = default;

}  // namespace qiv
