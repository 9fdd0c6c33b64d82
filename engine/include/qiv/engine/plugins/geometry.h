// Plain geometry values shared by the window-manager and screen-retriever
// plug-ins. All values are logical pixels of the desktop (device pixels
// divided by the display's scale factor), as GTK reports them.
#pragma once

namespace qiv::engine {

struct LogicalPoint {
  double x = 0;
  double y = 0;

  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

// A rectangle whose top-left corner is (x, y).
struct LogicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const LogicalRect&, const LogicalRect&) = default;
};

}  // namespace qiv::engine
