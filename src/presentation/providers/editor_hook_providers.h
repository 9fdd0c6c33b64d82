// Hooks that the outline and the editor publish for the global shortcuts,
// the exit sequence, sync and the agent server. Each publisher sets its
// hook after its first frame and sets it back to none on disposal when it
// still holds its own value.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/async/task.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/task_creation_actions.h"
#include "presentation/providers/task_move.h"

namespace qiv {

class EditorController;  // the rich-text editor's controller

using EditorFlush = std::function<Task<void>()>;
// Forgets, without writing, what the editor holds unsaved of any of
// `taskIds`: the user is deleting those tasks.
using EditorDiscard = std::function<void(const std::vector<std::int64_t>& taskIds)>;
using TaskMoveAction = std::function<Task<void>(TaskMove)>;

// Saves the pending note content at once; awaited before exit, relay
// syncs and agent writes. Empty when no editor is shown. Fails with
// NoteSaveException when the note could not be written.
extern const ValueProvider<EditorFlush> editorFlushProvider;
// Empty when no editor is shown.
extern const ValueProvider<EditorDiscard> editorDiscardProvider;
extern const ValueProvider<TaskMoveAction> taskMoveProvider;
extern const ValueProvider<std::optional<TaskCreationActions>> taskCreationProvider;
// The editor's focus widget, or null. Not owned: the editor clears it
// before the widget goes.
extern const ValueProvider<GtkWidget*> editorFocusProvider;
// The editor's live controller, or null. Not owned, as above.
extern const ValueProvider<EditorController*> editorControllerProvider;

// The editor flush's failure: the note of the task titled `taskTitle`
// was not written; what() is the store's reason.
class NoteSaveException : public std::runtime_error {
 public:
  NoteSaveException(std::string taskTitle, const std::string& reason)
      : std::runtime_error(reason), taskTitle_(std::move(taskTitle)) {}
  const std::string& taskTitle() const { return taskTitle_; }

 private:
  std::string taskTitle_;
};

// After the next frame, gives the keyboard focus to the published editor
// focus widget, when there is one and it can take the focus then.
void restoreEditorFocus(ProviderContainer& container);

}  // namespace qiv
