/*
 * Puts a menu bar inside a title bar once, then keeps the title and height in step with two
 * providers. A change in either calls update, which reads both values through the same helpers the
 * constructor used for the initial ones.
 */
#include "presentation/widgets/menu_title_bar.h"

#include "presentation/providers/database_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/window_title_bar.h"

namespace qiv {

namespace {

std::string currentTitle(ProviderContainer& container) {
  return windowTitleText(container.read(currentDatabaseFileNameProvider));
}

double currentHeight(ProviderContainer& container) {
  return titleBarHeightFor(container.read(settingsProvider).settings()->chromeFontScale);
}

}  // namespace

// The title bar's initializer dereferences menuBar_, so that member must stay declared before
// titleBar_: members are initialized in declaration order.
MenuTitleBar::MenuTitleBar(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      menuBar_(Gtk::make_managed<AppMenuBar>(container)),
      titleBar_(Gtk::make_managed<WindowTitleBar>(container, *menuBar_, currentTitle(container),
                                                  currentHeight(container))) {
  pack_start(*titleBar_, Gtk::PACK_SHRINK);
  titleBar_->show();
  // The bar keeps its menus across changes (an open menu stays open), so a
  // change updates it in place rather than building another.
  watches_.push_back(container_.listen(currentDatabaseFileNameProvider, sigc::mem_fun(*this, &MenuTitleBar::update)));
  watches_.push_back(container_.listen(settingsProvider, sigc::mem_fun(*this, &MenuTitleBar::update)));
}

// The container outlives the bar, so the listeners are ended here, before the members that update
// uses are destroyed.
MenuTitleBar::~MenuTitleBar() {
  for (sigc::connection& watch : watches_) watch.disconnect();
}

// Sets both values whichever provider changed, so one handler serves both listeners.
void MenuTitleBar::update() {
  titleBar_->setTitle(currentTitle(container_));
  titleBar_->setBarHeight(currentHeight(container_));
}

}  // namespace qiv
