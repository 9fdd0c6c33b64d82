// Native open, save and folder dialogs, modal to the application window.
//
// Main loop only. Each dialog runs while the main loop goes on; its
// completion is called exactly once, when the user has chosen or cancelled.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qiv/engine/plugin_registry.h"

namespace qiv::engine {

class FileSelector : public Plugin {
 public:
  ~FileSelector() override;

  // Absolute paths of the chosen files; empty when cancelled.
  virtual void openFiles(std::string title, bool allowMultiple,
                         std::function<void(std::vector<std::string> paths)> done) = 0;
  // The chosen path to save to; nullopt when cancelled.
  virtual void saveFile(std::string title, std::string suggestedName,
                        std::function<void(std::optional<std::string> path)> done) = 0;
  // The chosen folder; nullopt when cancelled.
  virtual void selectFolder(std::string title,
                            std::function<void(std::optional<std::string> path)> done) = 0;
};

}  // namespace qiv::engine
