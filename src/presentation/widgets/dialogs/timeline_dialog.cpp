/*
 * Shows one task's timeline in a modal dialog and suspends in runDialog until that dialog is
 * closed. The dialog and its view are locals of the coroutine, so they stay alive across the wait
 * and are destroyed when it ends, the view before the dialog that holds it.
 */
#include "presentation/widgets/dialogs/timeline_dialog.h"

#include <gtkmm/dialog.h>

#include <algorithm>

#include "presentation/providers/database_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/root_window.h"
#include "presentation/widgets/task_tree/task_tree_row.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/time_tracking/timeline_view.h"

namespace qiv {

namespace {

constexpr int kMaxWidth = 500;
constexpr int kMaxHeight = 400;

}  // namespace

std::string timelineDialogTitle(ProviderContainer& container, std::int64_t taskId) {
  const std::shared_ptr<TaskTreeController>& tree = container.read(taskTreeControllerProvider);
  // A null tree counts as one that does not hold the task, so the title falls back to the plain
  // word.
  const std::optional<TaskTreeNodeInfo> node = tree ? tree->findNode(taskId) : std::nullopt;
  if (!node) return "Timeline";
  return "Timeline \u2014 " + (node->title.empty() ? std::string(kUntitledTitle) : node->title);
}

Task<void> TimelineDialog::show(ProviderContainer& container, std::int64_t taskId, domain::TimeLine timeLine,
                                std::function<void()> onChanged) {
  Gtk::Dialog dialog(timelineDialogTitle(container, taskId), true);
  int width = kMaxWidth, height = kMaxHeight;
  if (Gtk::Window* root = rootWindow()) {
    // Keeps 112 pixels of the root window's width free, within 200 to 500: a root 400 wide gives
    // 288, one 1000 wide gives 500. Without a root window the maximum size stands.
    width = std::clamp(root->get_width() - 112, 200, kMaxWidth);
    height = std::clamp(static_cast<int>(root->get_height() * 0.6), 160, kMaxHeight);
  }
  TimelineView view(container, taskId, std::move(timeLine), std::move(onChanged));
  view.set_size_request(width, height);
  view.set_margin_start(12);
  view.set_margin_end(12);
  view.set_margin_top(12);
  dialog.get_content_area()->pack_start(view, Gtk::PACK_EXPAND_WIDGET);
  dialog.add_button("OK", Gtk::RESPONSE_OK);
  dialog.show_all_children();
  co_await runDialog(dialog);
}

}  // namespace qiv
