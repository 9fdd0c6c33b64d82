#include "presentation/widgets/app_menu_bar.h"

namespace qiv {

AppMenuBar::AppMenuBar(ProviderContainer& container) : container_(container) { (void)container_; }

AppMenuBar::~AppMenuBar() = default;

Task<bool> AppMenuBar::runExitSequence(ProviderContainer& container) { co_return true; }

Task<void> AppMenuBar::syncNow(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::showTimeline(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::showTimeReport(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::showPreferences(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::checkForUpdate(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::showAbout(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::exitApp(ProviderContainer&) { co_return; }
Task<void> AppMenuBar::openDatabase(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::newDatabase(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::exportObsidian(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::importObsidian(Gtk::Widget&, ProviderContainer&) { co_return; }
Task<void> AppMenuBar::compactDatabase(Gtk::Widget&, ProviderContainer&) { co_return; }

}  // namespace qiv
