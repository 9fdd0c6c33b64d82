// The screen retriever plug-in over the monitors of a GdkDisplay. Main loop
// only.
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugins/screen_retriever.h"

namespace qiv::plugins {

class GdkScreenRetriever final : public engine::ScreenRetriever {
 public:
  // `view` (not owned) only names the display; the default display when null.
  explicit GdkScreenRetriever(GtkWidget* view);

  std::vector<engine::DisplayInfo> allDisplays() override;
  std::optional<engine::DisplayInfo> primaryDisplay() override;
  std::optional<engine::LogicalPoint> cursorScreenPoint() override;

 private:
  GdkDisplay* display_;  // lives for the process
};

}  // namespace qiv::plugins
