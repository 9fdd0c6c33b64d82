/*
 * Returns the build's version macro as a string, directly or after a wait, and refuses to compile
 * without it.
 */
#include "presentation/widgets/app_info.h"

#include "core/async/next_idle.h"

#ifndef QIV_VERSION
#error "QIV_VERSION is set by the build"
#endif

namespace qiv {

std::string appVersion() { return QIV_VERSION; }

Task<std::string> loadAppVersion() {
  co_await nextIdle();
  co_return appVersion();
}

}  // namespace qiv
