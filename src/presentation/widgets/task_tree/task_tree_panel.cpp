#include "presentation/widgets/task_tree/task_tree_panel.h"

namespace qiv {

TaskTreePanel::TaskTreePanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), placeholder_("Outline") {
  (void)container_;
  get_style_context()->add_class("qiv-placeholder");
  placeholder_.get_style_context()->add_class("dim-label");
  pack_start(placeholder_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

TaskTreePanel::~TaskTreePanel() = default;

}  // namespace qiv
