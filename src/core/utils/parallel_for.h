// Spreading one CPU-bound computation over the machine's cores and waiting
// for it: compressing a large packet, resolving its changes.
// Any thread may call it; the call returns when every piece has run.
#pragma once

#include <cstddef>
#include <functional>

namespace qiv {

// The most threads one call uses, the calling thread included.
inline constexpr std::size_t kMaxParallelThreads = 8;

// Runs body(0) … body(count - 1), each once, on up to min(count, cores,
// kMaxParallelThreads) threads, the calling thread one of them, and
// returns when all have ended. The pieces must be independent and must
// not touch the store, widgets or the main loop. The first exception a
// piece throws is rethrown here once the pieces already started have
// ended; the pieces not started by then are skipped.
void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

// Runs `aside` on a thread of its own while `here` runs on the calling
// thread (for work that must stay there, such as store reads), and returns
// when both have ended. When no thread can be started, runs `aside` after
// `here`. Rethrows the first failure, that of `here` first; `aside` has
// ended by then.
void runAlongside(const std::function<void()>& aside, const std::function<void()>& here);

}  // namespace qiv
