// Geometry of the connected displays and of the pointer.
//
// Main loop only; every answer is taken from the display server at the call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qiv/engine/plugin_registry.h"
#include "qiv/engine/plugins/geometry.h"

namespace qiv::engine {

struct DisplayInfo {
  // The display's index in the display server's order, as text.
  std::string id;
  // Maker and model as the display reports them; may be empty.
  std::string name;
  LogicalRect bounds;
  // The part not covered by panels; `bounds` when the desktop tells none.
  LogicalRect visibleBounds;
  double scaleFactor = 1;
};

class ScreenRetriever : public Plugin {
 public:
  ~ScreenRetriever() override;

  // Every display, in the display server's order; empty when none is known.
  virtual std::vector<DisplayInfo> allDisplays() = 0;
  // The primary display, else the first one; nullopt when none is known.
  virtual std::optional<DisplayInfo> primaryDisplay() = 0;
  // The pointer's position on the desktop; nullopt without a pointer.
  virtual std::optional<LogicalPoint> cursorScreenPoint() = 0;
};

}  // namespace qiv::engine
