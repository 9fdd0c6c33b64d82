// The note editor's toolbar: one row in groups: history, fonts and inline
// styles, heading, lists and code block, quote and indents, link, then the
// image and voice-memo buttons. What does not fit the width is hidden from
// the end and reached through a "More" button's menu, so every command stays
// reachable at any width. Its buttons show the style at the caret. Main loop
// only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/async/scoped_connection.h"
#include "presentation/widgets/task_editor/editor_controller.h"

namespace qiv {

class EditorToolbar : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> insertImage;      // "Insert image"; insensitive when empty
    std::function<void()> toggleVoiceMemo;  // the memo button; insensitive when empty
    std::function<void()> afterAction;      // after any button acted
    bool monospaceFontsOnly = false;
  };

  // `controller` outlives the toolbar.
  EditorToolbar(EditorController& controller, Actions actions);
  ~EditorToolbar() override;

  // The memo button's look: a stop button while recording.
  void setRecording(bool recording);
  // Follows the controller's selection and style now.
  void refresh();

  // The commands the "More" menu holds at the current width, by name; empty
  // while everything fits.
  std::vector<std::string> overflowNamesForTesting() const;

 protected:
  void on_size_allocate(Gtk::Allocation& allocation) override;

 private:
  // One widget of the row and, for a command, how the "More" menu offers it
  // (none for a divider).
  struct Command {
    Gtk::Widget* widget;
    std::function<Gtk::MenuItem*()> menuItem;
  };

  Gtk::Menu* fontMenu();
  Gtk::Menu* sizeMenu();
  Gtk::Menu* headingMenu();
  void popUpOverflow();
  Gtk::Button& addButton(const char* icon, const char* tooltip, std::function<void()> act);
  Gtk::ToggleButton& addToggle(const char* icon, const char* tooltip, std::function<void()> act);
  void addDivider();
  void chooseColour(const std::string& key, const char* title);
  void editLink();

  EditorController& controller_;
  Actions actions_;
  Gtk::ScrolledWindow viewport_;
  Gtk::Box row_;
  Gtk::Button more_;
  std::vector<Command> commands_;  // in row order
  std::size_t firstHidden_;        // commands_.size(): all fit
  std::unique_ptr<Gtk::Menu> overflow_;
  ScopedConnection overflowChanged_;
  std::map<std::string, Gtk::ToggleButton*> inlineToggles_;  // by attribute
  std::map<std::string, Gtk::ToggleButton*> lineToggles_;    // by "key=value"
  Gtk::MenuButton* font_ = nullptr;
  Gtk::MenuButton* size_ = nullptr;
  Gtk::ComboBoxText heading_;
  Gtk::Button* memo_ = nullptr;
  bool refreshing_ = false;
  std::vector<sigc::connection> connections_;
};

}  // namespace qiv
