// The note editor's toolbar: one row that scrolls sideways when it does not
// fit, in groups: history, fonts and inline styles, heading, lists and code
// block, quote and indents, link, then the image and voice-memo buttons.
// Its buttons show the style at the caret. Main loop only.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/togglebutton.h>

#include <functional>
#include <map>
#include <string>

#include "presentation/widgets/task_editor/editor_controller.h"

namespace qiv {

class EditorToolbar : public Gtk::ScrolledWindow {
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

 private:
  Gtk::Button& addButton(const char* icon, const char* tooltip, std::function<void()> act);
  Gtk::ToggleButton& addToggle(const char* icon, const char* tooltip, std::function<void()> act);
  void addDivider();
  void chooseColour(const std::string& key, const char* title);
  void editLink();

  EditorController& controller_;
  Actions actions_;
  Gtk::Box row_;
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
