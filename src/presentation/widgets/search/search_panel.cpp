#include "presentation/widgets/search/search_panel.h"

namespace qiv {

SearchPanel::SearchPanel(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container), placeholder_("Search") {
  (void)container_;
  get_style_context()->add_class("qiv-placeholder");
  placeholder_.get_style_context()->add_class("dim-label");
  pack_start(placeholder_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
}

SearchPanel::~SearchPanel() = default;

}  // namespace qiv
