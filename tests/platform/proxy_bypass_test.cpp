/*
 * Checks that an environment variable read by GIO is filled in only while unset, so a resolver
 * named beforehand survives the call.
 */
#include "platform/proxy_bypass.h"

#include <glib.h>
#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(ProxyBypassTest, SetsTheDummyResolverOnlyWhenNoneIsNamed) {
  g_unsetenv("GIO_USE_PROXY_RESOLVER");
  bypassProxyForLocalPlayback();
  EXPECT_STREQ(g_getenv("GIO_USE_PROXY_RESOLVER"), "dummy");

  g_setenv("GIO_USE_PROXY_RESOLVER", "libproxy", TRUE);
  bypassProxyForLocalPlayback();
  EXPECT_STREQ(g_getenv("GIO_USE_PROXY_RESOLVER"), "libproxy") << "the user's choice stays";
}

}  // namespace
}  // namespace qiv
