// How far a vault export or import has come, for the progress dialog.
#pragma once

#include <cstdint>
#include <functional>

namespace qiv {

struct VaultProgress {
  enum class Stage {
    writingNotes,  // export: `done` of `total` notes written
    listingFolders,  // import: the folders are being listed (`done` and `total` 0)
    storing,         // import: `done` of `total` tasks stored; `total` drops by each
                     // note found to be no text as the notes are read
  };
  Stage stage = Stage::writingNotes;
  std::int64_t done = 0;
  std::int64_t total = 0;
};

// Called on the main loop as the work moves on; must not throw.
using VaultProgressListener = std::function<void(const VaultProgress&)>;

}  // namespace qiv
