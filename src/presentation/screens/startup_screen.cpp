#include "presentation/screens/startup_screen.h"

namespace qiv {

StartupScreen::StartupScreen(ProviderContainer& container)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), container_(container) { (void)container_; }

StartupScreen::~StartupScreen() = default;

}  // namespace qiv
