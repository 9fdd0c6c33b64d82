// The dialogs that the menu commands open but do not own: the system's file,
// folder and save pickers, the password dialog, and the dialogs of sync
// (time tracking, the preferences, the update dialog and the sync log have
// providers of their own). Each owner plugs its dialog in by overriding
// commandDialogsProvider with a subclass; the pickers open the desktop's
// native dialogs.
//
// Main loop only. A `show...` call opens its dialog and returns at once; the
// dialog is dismissible by a click outside unless said otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "presentation/providers/provider_container.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

class CommandDialogs {
 public:
  virtual ~CommandDialogs();

  // The first chosen file with one of `extensions` (without the dot, any
  // letter case; the filter reads "Databases (.a, .b)", as every file the
  // shell opens is one), starting in `startFolder`; none when cancelled or
  // not a local file.
  [[nodiscard]] virtual Task<std::optional<std::string>> pickFileToOpen(ViewContext context, std::string title,
                                                                        std::vector<std::string> extensions,
                                                                        std::string startFolder);
  // A path to save to, ending in `extension` (".qiv"); asks before a path
  // whose added extension names an existing file; none when cancelled.
  [[nodiscard]] virtual Task<std::optional<std::string>> pickSavePath(ViewContext context, std::string title,
                                                                      std::string suggestedName,
                                                                      std::string extension,
                                                                      std::string startFolder);
  // A chosen folder, the chooser starting in `startFolder` when that is an
  // existing folder (else in the last folder chosen); none when cancelled.
  [[nodiscard]] virtual Task<std::optional<std::string>> pickFolder(ViewContext context, std::string title,
                                                                    std::string startFolder);
  // Whether to go on with a change that replaces files: `question`, with
  // `detail` below it, answered by "Cancel" (false, also when closed) or
  // "Replace".
  [[nodiscard]] virtual Task<bool> confirmReplace(ViewContext context, std::string question, std::string detail);

  // The password entered for the file at `path` ("Enter Password", not
  // closed by a click outside), showing `message` when given; none when
  // cancelled. A secret: never logged.
  [[nodiscard]] virtual Task<std::optional<std::string>> askOpenPassword(ViewContext context, std::string path,
                                                                         std::optional<std::string> message);
  // The password chosen for a new file at `path` ("Set Database
  // Password"); none when cancelled.
  [[nodiscard]] virtual Task<std::optional<std::string>> askCreatePassword(ViewContext context, std::string path);

};

// The dialogs of the process; the plain CommandDialogs unless overridden.
extern const Provider<std::shared_ptr<CommandDialogs>> commandDialogsProvider;

}  // namespace qiv
