/*
 * Defines the hook slots with empty initial values and carries out the delayed return of keyboard
 * focus to the editor. restoreEditorFocus() remembers the widget in a small heap record, and
 * focusWhenIdle() later uses and frees that record.
 */
#include "presentation/providers/editor_hook_providers.h"

#include "core/async/next_idle.h"

namespace qiv {

const ValueProvider<EditorFlush> editorFlushProvider("editorFlushProvider", EditorFlush());
const ValueProvider<EditorDiscard> editorDiscardProvider("editorDiscardProvider", EditorDiscard());
const ValueProvider<TaskMoveAction> taskMoveProvider("taskMoveProvider", TaskMoveAction());
const ValueProvider<std::optional<TaskCreationActions>> taskCreationProvider("taskCreationProvider", std::nullopt);
const ValueProvider<GtkWidget*> editorFocusProvider("editorFocusProvider", nullptr);
const ValueProvider<EditorController*> editorControllerProvider("editorControllerProvider", nullptr);

namespace {

struct PendingFocus {
  GtkWidget* widget;  // weak: nulled by GObject when the widget goes
};

void focusWhenIdle(PendingFocus* pending) {
  if (GtkWidget* widget = pending->widget) {
    // The registration must go before the record is deleted, or GObject would later write null
    // into freed memory. When the widget is already null, the weak pointer has fired and there is
    // nothing to remove.
    g_object_remove_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&pending->widget));
    if (gtk_widget_get_can_focus(widget) && gtk_widget_is_sensitive(widget) && gtk_widget_get_mapped(widget)) {
      gtk_widget_grab_focus(widget);
    }
  }
  delete pending;
}

}  // namespace

void restoreEditorFocus(ProviderContainer& container) {
  GtkWidget* widget = container.read(editorFocusProvider);
  if (!widget) return;
  auto* pending = new PendingFocus{widget};
  g_object_add_weak_pointer(G_OBJECT(widget), reinterpret_cast<gpointer*>(&pending->widget));
  // Below the redraw priority, so the frame being prepared is drawn first.
  connectIdleOnce([pending] { focusWhenIdle(pending); }, GDK_PRIORITY_REDRAW + 10);
}

}  // namespace qiv
