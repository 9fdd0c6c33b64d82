// How far a vault export or import has come, for the progress dialog.
#pragma once

#include <cstdint>
#include <functional>

namespace qiv {

struct VaultProgress {
  enum class Stage {
    writingNotes,  // export: `done` of `total` notes written
    readingNotes,  // import: `done` notes read so far (`total` unknown, 0)
    storing,       // import: `done` of `total` tasks stored
  };
  Stage stage = Stage::writingNotes;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// Called on the main loop as the work moves on; must not throw.
using VaultProgressListener = std::function<void(const VaultProgress&)>;

}  // namespace qiv
