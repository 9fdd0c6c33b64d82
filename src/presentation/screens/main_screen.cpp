#include "presentation/screens/main_screen.h"

namespace qiv {

MainScreen::MainScreen(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container) { (void)container_; }

MainScreen::~MainScreen() = default;

}  // namespace qiv
