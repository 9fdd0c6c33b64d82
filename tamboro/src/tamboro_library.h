// The process's one handle on libtamboro.so. Main loop only, except the
// event entry point, which any thread may call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "tamboro/src/tamboro_bindings.h"
#include "tamboro/src/tamboro_exception.h"

namespace qiv::tamboro {

class TamboroLibrary {
 public:
  // Opens the library at $TAMBORO_LIBRARY when set and not empty, else
  // "libtamboro.so" through the loader's search, at the first call. A failed
  // open throws TamboroLoadError with the loader's text and is tried again by
  // the next call. The instance is never released.
  static TamboroLibrary& instance();

  TamboroBindings& bindings() { return *bindings_; }

  // Nothing for status 0; otherwise throws TamboroException with `kind`, or
  // without one invalidArgument for status 1 and failed for any other, the
  // library's message ("the native layer gave no detail" when it has none)
  // and its last error code.
  void checkResult(std::int32_t status, std::optional<TamboroErrorKind> kind = std::nullopt);

  // Runs `function` by the two-call protocol: measure with a null buffer,
  // then fill a buffer of that size. nullopt when either call fails; empty
  // when fewer than `minimum` bytes were measured (2 for texts, whose size
  // counts the NUL). A library that reports a larger size on the second call
  // than it measured is held to the buffer it was given.
  using SizedFunction = std::function<std::int32_t(std::uint8_t* out, std::int32_t* len)>;
  static std::optional<std::vector<std::uint8_t>> sizedCall(const SizedFunction& function,
                                                             std::int32_t minimum = 1);

  // The C entry point handed to tb_set_event_callback: it only posts the
  // event to the main loop, where the handler set here runs, in order.
  static TbEventEntry eventEntry();
  static void setEventHandler(std::function<void(std::int32_t type, std::int32_t a, std::int32_t b)> handler);

  // A library over a lookup of one's own, replacing the process's instance.
  static TamboroLibrary& installForTesting(TamboroBindings::Lookup lookup);
  // Forgets the instance, so the next instance() opens the library again.
  static void resetForTesting();

 private:
  explicit TamboroLibrary(TamboroBindings::Lookup lookup);
  std::unique_ptr<TamboroBindings> bindings_;
};

}  // namespace qiv::tamboro
