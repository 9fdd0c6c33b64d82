// The bytes the process's heap holds in live allocations now: what memory
// bounds in tests compare. The resident size is no measure under the
// address sanitiser, which keeps freed blocks in its quarantine (up to
// 256 MiB) and so grows with every allocation a test makes, freed or not.
#pragma once

#include <malloc.h>

#include <cstdint>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QIV_TEST_LIVE_HEAP_FROM_ASAN 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace qiv::test {

inline std::int64_t liveHeapBytes() {
#ifdef QIV_TEST_LIVE_HEAP_FROM_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

}  // namespace qiv::test
