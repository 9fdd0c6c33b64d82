/*
 * Builds one row of editor commands and keeps it in line with the controller. Adding a command
 * puts a widget in the row and an entry in commands_, which pairs the widget with a function that
 * makes its menu item; a divider has none. Row order is also overflow order: on_size_allocate()
 * finds the first entry that doesn't fit, and popUpOverflow() builds a menu from there on. Clicks
 * go to the controller, whose signals call refresh() to read the style back into the widgets.
 * While it does so refreshing_ is set, and the toggle and heading handlers return at once, since
 * setting a widget fires the same signals as a click.
 */
#include "presentation/widgets/task_editor/editor_toolbar.h"

#include <atkmm/object.h>
#include <gtkmm/colorchooserdialog.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>
#include <gtkmm/separatormenuitem.h>
#include <gtkmm/checkmenuitem.h>
#include <glibmm/main.h>

#include <cstdio>

#include "core/async/next_idle.h"
#include "core/constants/app_fonts.h"

namespace qiv {
namespace {

constexpr int kToolbarHeight = 42;
constexpr int kIconPixels = 18;

// Turns channels of 0..1 into two hex digits each, rounded to the nearest: 0.5 * 255 + 0.5 is 128,
// written 80. Transparency is dropped. The buffer fits "#", six digits and the closing zero
// exactly.
std::string hexOf(const Gdk::RGBA& c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<int>(c.get_red() * 255 + 0.5),
                static_cast<int>(c.get_green() * 255 + 0.5), static_cast<int>(c.get_blue() * 255 + 0.5));
  return hex;
}

}  // namespace

EditorToolbar::EditorToolbar(EditorController& controller, Actions actions)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 0),
      controller_(controller),
      actions_(std::move(actions)),
      row_(Gtk::ORIENTATION_HORIZONTAL, 2) {
  set_size_request(-1, kToolbarHeight);
  // The row is cut at the toolbar's width rather than scrolled: what does
  // not fit goes into the "More" menu, and the wheel never shifts the row.
  viewport_.set_policy(Gtk::POLICY_EXTERNAL, Gtk::POLICY_NEVER);
  viewport_.set_shadow_type(Gtk::SHADOW_NONE);
  // Connected ahead of the widget's own handler; returning true ends the event here.
  viewport_.signal_scroll_event().connect([](GdkEventScroll*) { return true; }, false);
  row_.set_margin_start(4);
  row_.set_margin_end(4);
  viewport_.add(row_);
  pack_start(viewport_, Gtk::PACK_EXPAND_WIDGET);
  auto* moreImage = Gtk::manage(new Gtk::Image());
  moreImage->set_from_icon_name("view-more-symbolic", Gtk::ICON_SIZE_BUTTON);
  moreImage->set_pixel_size(kIconPixels);
  more_.set_image(*moreImage);
  more_.set_relief(Gtk::RELIEF_NONE);
  more_.set_can_focus(false);
  more_.set_tooltip_text("More commands");
  more_.get_accessible()->set_name("More commands");
  more_.set_margin_end(4);
  more_.signal_clicked().connect(sigc::mem_fun(*this, &EditorToolbar::popUpOverflow));
  // Packed beside the viewport and not in the row, so the button isn't cut off with the commands
  // it stands for.
  pack_end(more_, Gtk::PACK_SHRINK);
  get_style_context()->add_class("qiv-editor-toolbar");

  addButton("edit-undo-symbolic", "Undo", [this] { controller_.undo(); });
  addButton("edit-redo-symbolic", "Redo", [this] { controller_.redo(); });

  font_ = Gtk::manage(new Gtk::MenuButton());
  font_->set_label("Font");
  font_->set_tooltip_text("Font");
  font_->set_popup(*fontMenu());
  font_->set_relief(Gtk::RELIEF_NONE);
  row_.pack_start(*font_, Gtk::PACK_SHRINK);
  // The overflow entry builds a menu of its own, because a GTK menu can be attached to only one
  // widget at a time and the first one belongs to the button.
  commands_.push_back({font_, [this] {
                         auto* item = Gtk::manage(new Gtk::MenuItem("Font"));
                         item->set_submenu(*fontMenu());
                         return item;
                       }});

  size_ = Gtk::manage(new Gtk::MenuButton());
  size_->set_label("Size");
  size_->set_tooltip_text("Size");
  size_->set_popup(*sizeMenu());
  size_->set_relief(Gtk::RELIEF_NONE);
  row_.pack_start(*size_, Gtk::PACK_SHRINK);
  commands_.push_back({size_, [this] {
                         auto* item = Gtk::manage(new Gtk::MenuItem("Size"));
                         item->set_submenu(*sizeMenu());
                         return item;
                       }});

  const std::pair<const char*, const char*> styles[] = {
      {"bold", "Bold"}, {"italic", "Italic"}, {"underline", "Underline"}, {"strike", "Strikethrough"},
      {"code", "Inline code"}};
  const char* icons[] = {"format-text-bold-symbolic", "format-text-italic-symbolic",
                         "format-text-underline-symbolic", "format-text-strikethrough-symbolic",
                         "utilities-terminal-symbolic"};
  // The two arrays run in parallel: the icon at i belongs to the style at i, so add to both at the
  // same place.
  for (std::size_t i = 0; i < std::size(styles); ++i) {
    const std::string key = styles[i].first;
    // Kept by attribute key, which refresh() uses to look up the state to show.
    inlineToggles_[key] = &addToggle(icons[i], styles[i].second, [this, key] { controller_.toggleInline(key); });
  }
  addButton("color-select-symbolic", "Text colour", [this] { chooseColour("color", "Text colour"); });
  addButton("applications-graphics-symbolic", "Background colour",
            [this] { chooseColour("background", "Background colour"); });
  addButton("edit-clear-all-symbolic", "Clear format", [this] {
    // Headings, lists, quotes and indents are not named here and stay. With only a caret, the
    // nulls for inline keys gather in the pending style, so the next typed text comes out plain.
    for (const char* key : {"bold", "italic", "underline", "strike", "code", "color", "background", "font", "size", "link"}) {
      controller_.formatSelection(key, nullptr);
    }
  });
  addDivider();

  for (const char* label : {"Normal", "Heading 1", "Heading 2", "Heading 3", "Heading 4", "Heading 5", "Heading 6"}) {
    heading_.append(label);
  }
  heading_.set_tooltip_text("Heading style");
  // Set before the handler is connected, so choosing the first row formats nothing.
  heading_.set_active(0);
  heading_.signal_changed().connect([this] {
    if (refreshing_) return;
    // The row number is the heading level, which ties this to the order of the labels above. Row
    // 0, "Normal", removes the attribute.
    const int level = heading_.get_active_row_number();
    const TextSelection s = controller_.selection();
    controller_.formatText(s.start(), s.end() - s.start(), "header", level > 0 ? DeltaJson(level) : DeltaJson());
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(heading_, Gtk::PACK_SHRINK);
  commands_.push_back({&heading_, [this] {
                         auto* item = Gtk::manage(new Gtk::MenuItem("Heading style"));
                         item->set_submenu(*headingMenu());
                         return item;
                       }});
  addDivider();

  const std::tuple<const char*, const char*, const char*, DeltaJson> lines[] = {
      {"list", "view-list-ordered-symbolic", "Numbered list", "ordered"},
      {"list", "view-list-bullet-symbolic", "Bullet list", "bullet"},
      {"list", "checkbox-checked-symbolic", "Checklist", "unchecked"},
      {"code-block", "text-x-generic-symbolic", "Code block", true},
  };
  auto addLineToggle = [this](const char* key, const char* icon, const char* tooltip, DeltaJson value) {
    const std::string k = key;
    // Three buttons share the key "list", so the map key includes the value as JSON, as in
    // list="bullet". refresh() takes it apart again.
    lineToggles_[k + "=" + value.dump()] = &addToggle(icon, tooltip, [this, k, value] {
      // A checklist button also matches checked items.
      const DeltaJson style = controller_.selectionStyle();
      // toggleLine() would compare "checked" with "unchecked", take the list for off and set it to
      // unchecked. Removing it here lets one click end a checklist whose items are ticked.
      if (value == "unchecked" && style.is_object() && style.value("list", DeltaJson()) == "checked") {
        const TextSelection s = controller_.selection();
        controller_.formatText(s.start(), s.end() - s.start(), "list", nullptr);
        return;
      }
      controller_.toggleLine(k, value);
    });
  };
  for (const auto& [key, icon, tooltip, value] : lines) addLineToggle(key, icon, tooltip, value);
  addDivider();
  addLineToggle("blockquote", "format-indent-more-symbolic", "Quote", true);
  addButton("format-indent-more-symbolic", "Increase indent", [this] { controller_.indentSelection(+1); });
  addButton("format-indent-less-symbolic", "Decrease indent", [this] { controller_.indentSelection(-1); });
  addDivider();
  addButton("insert-link-symbolic", "Link", [this] { editLink(); });
  addDivider();
  Gtk::Button& image = addButton("image-x-generic-symbolic", "Insert image", [this] {
    if (actions_.insertImage) actions_.insertImage();
  });
  // Without a callback the button is greyed out, and popUpOverflow() passes that on to the menu
  // entry.
  image.set_sensitive(static_cast<bool>(actions_.insertImage));
  // Kept in a member because setRecording() changes its look later.
  memo_ = &addButton("audio-input-microphone-symbolic", "Record voice memo", [this] {
    if (actions_.toggleVoiceMemo) actions_.toggleVoiceMemo();
  });
  memo_->set_sensitive(static_cast<bool>(actions_.toggleVoiceMemo));
  memo_->get_accessible()->set_name("Record voice memo");

  // Both signals are needed: an edit can change the style under a caret that hasn't moved, and a
  // move can change it without an edit.
  connections_.push_back(controller_.signalSelectionChanged().connect(sigc::mem_fun(*this, &EditorToolbar::refresh)));
  connections_.push_back(controller_.signalChanged().connect(sigc::mem_fun(*this, &EditorToolbar::refresh)));
  // Equal to the size means nothing is hidden. It has to follow the last command added.
  firstHidden_ = commands_.size();
  show_all();
  // Comes after show_all(), which has shown the button's icon by then. From here on a show_all()
  // on a parent passes "More" by, and its visibility is left to the idle call in
  // on_size_allocate().
  more_.set_no_show_all(true);
  more_.hide();
  refresh();
}

EditorToolbar::~EditorToolbar() {
  // An idle call may still be waiting, and it captures this toolbar.
  overflowChanged_.disconnect();
  for (sigc::connection& c : connections_) c.disconnect();
}

// Makes a new menu on each call, one for the button and one whenever the overflow menu needs it.
// The entry that stands for no font sends null, which removes the attribute.
Gtk::Menu* EditorToolbar::fontMenu() {
  auto* menu = Gtk::manage(new Gtk::Menu());
  for (const FontMenuEntry& entry : editorFontFamilies(actions_.monospaceFontsOnly)) {
    auto* item = Gtk::manage(new Gtk::MenuItem(entry.label));
    const std::string family = entry.family;
    item->signal_activate().connect([this, family] {
      controller_.formatSelection("font", family == kClearFontFamily ? DeltaJson() : DeltaJson(family));
      if (actions_.afterAction) actions_.afterAction();
    });
    menu->append(*item);
  }
  menu->show_all();
  return menu;
}

Gtk::Menu* EditorToolbar::sizeMenu() {
  auto* menu = Gtk::manage(new Gtk::Menu());
  for (const char* value : {"10", "12", "14", "16", "18", "20", "24", "32", "Clear"}) {
    auto* item = Gtk::manage(new Gtk::MenuItem(value));
    const std::string size = value;
    item->signal_activate().connect([this, size] {
      // Sizes are stored as strings, such as "12"; "Clear" sends null and removes the attribute.
      controller_.formatSelection("size", size == "Clear" ? DeltaJson() : DeltaJson(size));
      if (actions_.afterAction) actions_.afterAction();
    });
    menu->append(*item);
  }
  menu->show_all();
  return menu;
}

Gtk::Menu* EditorToolbar::headingMenu() {
  auto* menu = Gtk::manage(new Gtk::Menu());
  for (int level = 0; level <= 6; ++level) {
    auto* item = Gtk::manage(new Gtk::MenuItem(level == 0 ? std::string("Normal") : "Heading " + std::to_string(level)));
    // Formats nothing itself: it moves the combo box, whose handler does the work, so both ways in
    // behave alike.
    item->signal_activate().connect([this, level] { heading_.set_active(level); });
    menu->append(*item);
  }
  menu->show_all();
  return menu;
}

// Finds how many commands fit, after the base class has given them their places. With 300 pixels
// of room and the row starting at 4, a button at x 278 that is 32 wide ends at 278 - 4 + 32 = 306
// and is the first to be hidden.
void EditorToolbar::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  // The row lies in the viewport's own window, so its children's
  // allocations are measured from the row's left edge.
  const int room = viewport_.get_allocated_width();
  const int origin = row_.get_allocation().get_x();
  std::size_t first = commands_.size();
  for (std::size_t i = 0; i < commands_.size(); ++i) {
    const Gtk::Allocation a = commands_[i].widget->get_allocation();
    if (a.get_x() - origin + a.get_width() > room) {
      first = i;
      // Stops at the first that doesn't fit, even if a narrower one further on would, so the menu
      // continues the row in order.
      break;
    }
  }
  // A divider left at the end of what shows divides nothing.
  while (first > 0 && first < commands_.size() && !commands_[first - 1].menuItem) --first;
  // Unlike hide(), this keeps the widget's place in the row, so the next allocation can still
  // measure it and bring it back when there is room.
  for (std::size_t i = 0; i < commands_.size(); ++i) commands_[i].widget->set_child_visible(i < first);
  // An allocation that changes nothing ends here, so the resize caused by "More" doesn't schedule
  // another one without end.
  if (first == firstHidden_) return;
  firstHidden_ = first;
  // Showing or hiding "More" resizes the toolbar: not from inside its own
  // allocation.
  overflowChanged_.disconnect();
  // Replaces a call still waiting, so at most one is due; it reads firstHidden_ when it runs and
  // so uses the latest value.
  overflowChanged_ = connectIdle([this] {
    more_.set_visible(firstHidden_ < commands_.size());
    return false;
  });
}

std::vector<std::string> EditorToolbar::overflowNamesForTesting() const {
  std::vector<std::string> names;
  for (std::size_t i = firstHidden_; i < commands_.size(); ++i) {
    // Commands are known by their tooltips, so a command with a menu entry needs one. Dividers are
    // passed over.
    if (commands_[i].menuItem) names.push_back(commands_[i].widget->get_tooltip_text());
  }
  return names;
}

void EditorToolbar::popUpOverflow() {
  // Built anew each time, so labels, ticks and greyed-out entries match the row at this moment. It
  // is held in a member because the popup call returns while the menu is still open.
  overflow_ = std::make_unique<Gtk::Menu>();
  overflow_->attach_to_widget(more_);
  for (std::size_t i = firstHidden_; i < commands_.size(); ++i) {
    const Command& command = commands_[i];
    if (!command.menuItem) {
      // A divider is added only below an existing entry, so the menu doesn't open with a line.
      if (!overflow_->get_children().empty()) overflow_->append(*Gtk::manage(new Gtk::SeparatorMenuItem()));
      continue;
    }
    Gtk::MenuItem* item = command.menuItem();
    item->set_sensitive(command.widget->get_sensitive());
    overflow_->append(*item);
  }
  overflow_->show_all();
  overflow_->popup_at_widget(&more_, Gdk::GRAVITY_SOUTH_EAST, Gdk::GRAVITY_NORTH_EAST, nullptr);
}

// Adds a plain command. Its menu entry presses the button itself, so the action and afterAction
// run the same way from either place.
Gtk::Button& EditorToolbar::addButton(const char* icon, const char* tooltip, std::function<void()> act) {
  auto* button = Gtk::manage(new Gtk::Button());
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(kIconPixels);
  button->set_image(*image);
  button->set_tooltip_text(tooltip);
  button->set_relief(Gtk::RELIEF_NONE);
  // A click then leaves the keyboard focus where it was, so typing can go on.
  button->set_can_focus(false);
  button->signal_clicked().connect([this, act] {
    act();
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(*button, Gtk::PACK_SHRINK);
  commands_.push_back({button, [button] {
                         // The tooltip, not the label given here: the memo button's changes.
                         auto* item = Gtk::manage(new Gtk::MenuItem(button->get_tooltip_text()));
                         item->signal_activate().connect([button] { button->clicked(); });
                         return item;
                       }});
  return *button;
}

Gtk::ToggleButton& EditorToolbar::addToggle(const char* icon, const char* tooltip, std::function<void()> act) {
  auto* button = Gtk::manage(new Gtk::ToggleButton());
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(kIconPixels);
  button->set_image(*image);
  button->set_tooltip_text(tooltip);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_can_focus(false);
  button->signal_toggled().connect([this, act] {
    // refresh() sets the button too, and without this check that would apply the format again.
    if (refreshing_) return;
    act();
    // The click has already flipped the button, whatever the action did. Reading the style back
    // corrects it and its neighbours: choosing a numbered list also releases the bullet button.
    refresh();
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(*button, Gtk::PACK_SHRINK);
  commands_.push_back({button, [button] {
                         auto* item = Gtk::manage(new Gtk::CheckMenuItem(button->get_tooltip_text()));
                         // Set before the handler below is connected, or opening the menu on an
                         // active style would toggle it off.
                         item->set_active(button->get_active());
                         // Flips the button, whose own handler then runs the action.
                         item->signal_toggled().connect([button] { button->set_active(!button->get_active()); });
                         return item;
                       }});
  return *button;
}

void EditorToolbar::addDivider() {
  auto* divider = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_VERTICAL));
  divider->set_margin_top(8);
  divider->set_margin_bottom(8);
  row_.pack_start(*divider, Gtk::PACK_SHRINK, 4);
  // The missing menu function is what marks an entry as a divider for the layout and the overflow
  // menu.
  commands_.push_back({divider, nullptr});
}

void EditorToolbar::refresh() {
  refreshing_ = true;
  const DeltaJson style = controller_.selectionStyle();
  // Null for an absent attribute, which equals none of the values compared below, so those buttons
  // come out unpressed.
  auto value = [&](const std::string& key) { return style.is_object() && style.contains(key) ? style[key] : DeltaJson(); };
  for (auto& [key, button] : inlineToggles_) button->set_active(value(key) == true);
  for (auto& [keyValue, button] : lineToggles_) {
    // Splits at the first "=": list="bullet" gives the key list and the JSON text "bullet", parsed
    // back so that true and strings compare by type.
    const std::size_t equals = keyValue.find('=');
    const DeltaJson wanted = DeltaJson::parse(keyValue.substr(equals + 1));
    const DeltaJson have = value(keyValue.substr(0, equals));
    // Ticked items light the checklist button as well, matching what its click handler does.
    button->set_active(have == wanted || (wanted == "unchecked" && have == "checked"));
  }
  const DeltaJson font = value("font");
  font_->set_label(font.is_string() ? font.get<std::string>() : "Font");
  const DeltaJson size = value("size");
  // Documents may hold the size as a string or as a number, and both are shown.
  size_->set_label(size.is_string() ? size.get<std::string>() : size.is_number() ? size.dump() : "Size");
  const DeltaJson header = value("header");
  // The combo box has rows 0 to 6, so a level of 9 shows as 6, and a value that is no integer
  // shows as "Normal".
  heading_.set_active(header.is_number_integer() ? std::clamp(header.get<int>(), 0, 6) : 0);
  refreshing_ = false;
}

// Changes only how the button looks; recording is started and stopped elsewhere. The tooltip
// matters beyond hovering, because the overflow menu takes its label from it.
void EditorToolbar::setRecording(bool recording) {
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(recording ? "media-playback-stop-symbolic" : "audio-input-microphone-symbolic",
                            Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(kIconPixels);
  memo_->set_image(*image);
  memo_->set_tooltip_text(recording ? "Stop recording" : "Record voice memo");
  memo_->get_accessible()->set_name(recording ? "Stop recording" : "Record voice memo");
  if (recording) {
    memo_->get_style_context()->add_class("destructive-action");
  } else {
    memo_->get_style_context()->remove_class("destructive-action");
  }
}

void EditorToolbar::chooseColour(const std::string& key, const char* title) {
  // Outside a window get_toplevel() returns a widget that is no Gtk::Window; the cast then gives
  // null and the dialog opens without a parent.
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::ColorChooserDialog dialog(title);
  if (window != nullptr) dialog.set_transient_for(*window);
  dialog.set_modal(true);
  // run() keeps the main loop going, so the selection may change while the dialog is open. It is
  // put back before the colour is applied, clamped if the text has become shorter.
  const TextSelection kept = controller_.selection();
  if (dialog.run() == Gtk::RESPONSE_OK) {
    controller_.setSelection(kept);
    controller_.formatSelection(key, hexOf(dialog.get_rgba()));
  }
}

void EditorToolbar::editLink() {
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::Dialog dialog("Link", true);
  if (window != nullptr) dialog.set_transient_for(*window);
  Gtk::Entry entry;
  const DeltaJson style = controller_.selectionStyle();
  // Filled in only when the whole selection shares one link, since selectionStyle() leaves out
  // values that differ.
  if (style.is_object() && style.contains("link") && style["link"].is_string()) entry.set_text(style["link"].get<std::string>());
  entry.set_placeholder_text("https://");
  // Together with the default response below, this makes Enter in the field apply the link.
  entry.set_activates_default(true);
  dialog.get_content_area()->pack_start(entry, Gtk::PACK_SHRINK);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Apply", Gtk::RESPONSE_OK);
  dialog.set_default_response(Gtk::RESPONSE_OK);
  dialog.show_all();
  const TextSelection kept = controller_.selection();
  if (dialog.run() == Gtk::RESPONSE_OK) {
    controller_.setSelection(kept);
    const std::string url = entry.get_text();
    // An empty field removes the link. With only a caret, the link joins the pending style and
    // goes to the text typed next.
    controller_.formatSelection("link", url.empty() ? DeltaJson() : DeltaJson(url));
  }
}

}  // namespace qiv
