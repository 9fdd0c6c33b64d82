// The file selector plug-in over GtkFileChooserNative (the desktop portal
// where there is one). Main loop only.
#pragma once

#include <gtk/gtk.h>

#include "qiv/engine/plugins/file_selector.h"

namespace qiv::plugins {

class GtkFileSelector final : public engine::FileSelector {
 public:
  // Dialogs are modal to `view`'s window (not owned; may be destroyed first).
  explicit GtkFileSelector(GtkWidget* view);
  ~GtkFileSelector() override;
  GtkFileSelector(const GtkFileSelector&) = delete;
  GtkFileSelector& operator=(const GtkFileSelector&) = delete;

  void openFiles(std::string title, bool allowMultiple,
                 std::function<void(std::vector<std::string> paths)> done) override;
  void saveFile(std::string title, std::string suggestedName,
                std::function<void(std::optional<std::string> path)> done) override;
  void selectFolder(std::string title, std::function<void(std::optional<std::string> path)> done) override;

 private:
  GtkWindow* parentWindow();

  GtkWidget* view_;  // weak: cleared when the view is finalised
};

}  // namespace qiv::plugins
