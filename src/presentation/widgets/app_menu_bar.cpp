#include "presentation/widgets/app_menu_bar.h"

namespace qiv {

AppMenuBar::AppMenuBar(ProviderContainer& container) : container_(container) { (void)container_; }

AppMenuBar::~AppMenuBar() = default;

Task<bool> AppMenuBar::runExitSequence(ProviderContainer& container) { co_return true; }

}  // namespace qiv
