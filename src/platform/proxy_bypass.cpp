/*
 * Switches off GIO's proxy resolver through the process environment, leaving a variable that is
 * already set alone, even when its value is empty, and reads the value back to confirm the change.
 */
#include "platform/proxy_bypass.h"

#include <glib.h>

#include <cstring>

namespace qiv {

namespace {
constexpr const char* kVariable = "GIO_USE_PROXY_RESOLVER";
constexpr const char* kDummy = "dummy";
}  // namespace

void bypassProxyForLocalPlayback() {
  if (g_getenv(kVariable) != nullptr) return;
  g_setenv(kVariable, kDummy, TRUE);
  const char* now = g_getenv(kVariable);
  if (now == nullptr || std::strcmp(now, kDummy) != 0) {
    g_printerr("Could not disable the GIO proxy resolver; audio playback may fail behind a proxy.\n");
  }
}

}  // namespace qiv
