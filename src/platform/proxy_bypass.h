// Keeps GIO's proxy lookup away from loopback audio streams. Main loop
// only, before any GIO network object exists.
#pragma once

namespace qiv {

// Sets GIO_USE_PROXY_RESOLVER to "dummy" unless the environment already
// names a resolver; the media player reaches our own loopback server and a
// desktop proxy would otherwise be consulted (and may refuse) for it. When
// the value cannot be read back as set, prints one diagnostic line to
// standard error and carries on. Never throws.
void bypassProxyForLocalPlayback();

}  // namespace qiv
