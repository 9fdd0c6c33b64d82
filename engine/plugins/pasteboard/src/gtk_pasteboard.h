// The pasteboard plug-in over the GTK clipboard (the CLIPBOARD selection of
// the view's display). Main loop only.
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugins/pasteboard.h"

namespace qiv::plugins {

class GtkPasteboard final : public engine::Pasteboard {
 public:
  // `view` (not owned) only names the display; the default display when null.
  explicit GtkPasteboard(GtkWidget* view);

  void readImage(std::function<void(std::optional<engine::PasteboardImage> image)> done) override;
  bool writeImage(std::vector<std::uint8_t> png) override;
  void readFiles(std::function<void(std::vector<std::string> files)> done) override;
  bool writeFiles(std::vector<std::string> files) override;

 private:
  GtkClipboard* clipboard_;  // owned by GTK for the life of the display
};

}  // namespace qiv::plugins
