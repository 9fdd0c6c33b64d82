// What one outline row shows and offers: the document icon, the title (or
// "Untitled" in italics), the hidden-from-agents mark, the child-count
// badge, and the row's context menu. The tree view (TaskTreeView) lays
// these out in its one column, after its own expander and indent guides.
//
// Main loop only.
#pragma once

#include <gtkmm/cellrenderer.h>
#include <gtkmm/menu.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/theme/text_style.h"
#include "presentation/providers/task_move.h"

namespace qiv {

// The tooltip of the hidden-from-agents mark.
inline constexpr const char* kHiddenFromAgentsTooltip = "Hidden from AI agents, including everything under it";
// The texts of the row's tracking choice and of the running mark.
inline constexpr const char* kStartTrackingLabel = "Start tracking";
inline constexpr const char* kStopTrackingLabel = "Stop tracking";
// The title shown for a task whose title is empty.
inline constexpr const char* kUntitledTitle = "Untitled";

// A small rounded badge with a number, drawn in the row's text colour.
class ChildCountRenderer : public Gtk::CellRenderer {
 public:
  ChildCountRenderer();
  void setCount(std::size_t count) { count_ = count; }

 protected:
  void get_preferred_width_vfunc(Gtk::Widget& widget, int& minimum, int& natural) const override;
  void get_preferred_height_vfunc(Gtk::Widget& widget, int& minimum, int& natural) const override;
  void render_vfunc(const Cairo::RefPtr<Cairo::Context>& cr, Gtk::Widget& widget, const Gdk::Rectangle& background,
                    const Gdk::Rectangle& cell, Gtk::CellRendererState flags) override;

 private:
  std::string text() const { return std::to_string(count_); }
  std::size_t count_ = 0;
};

// The choices of a row's menu.
struct TaskRowMenuActions {
  std::function<void()> rename;
  std::function<void()> addChild;
  std::function<void()> remove;
  std::function<bool(TaskMove)> canMove;  // asked when the menu opens
  std::function<void(TaskMove)> move;
  std::function<void()> toggleTracking;
  bool tracked = false;  // the row's task is the one being timed
};

// The row menu: Rename, Add child task, Delete, then the four moves, each
// with its shortcut label and enabled as `canMove` answers now, then
// "Start tracking" (or "Stop tracking" while the row's task is timed).
std::unique_ptr<Gtk::Menu> makeTaskRowMenu(TaskRowMenuActions actions);

// The Pango font of the outline's text style.
std::string taskRowFontDescription(const TextStyle& style);

}  // namespace qiv
