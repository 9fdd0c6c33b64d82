// The speech library's requests outside a session. Main loop only.
#pragma once

#include <string>

#include "core/async/task.h"

namespace qiv::murmel {

struct ReleaseModelRequest {
  bool operator==(const ReleaseModelRequest&) const { return true; }
  static std::string toRequestString() { return R"({"@type":"releaseModel"})"; }
  std::string toString() const { return "ReleaseModelRequest()"; }
};

class Whisper {
 public:
  // Unloads the model the library keeps between sessions, on a short-lived
  // thread. Throws WhisperException with the library's message.
  [[nodiscard]] static Task<void> releaseModel();
};

}  // namespace qiv::murmel
