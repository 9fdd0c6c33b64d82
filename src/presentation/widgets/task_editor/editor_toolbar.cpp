#include "presentation/widgets/task_editor/editor_toolbar.h"

#include <atkmm/object.h>
#include <gtkmm/colorchooserdialog.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/image.h>
#include <gtkmm/menu.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/separator.h>

#include <cstdio>

#include "core/constants/app_fonts.h"

namespace qiv {
namespace {

constexpr int kToolbarHeight = 42;
constexpr int kIconPixels = 18;

std::string hexOf(const Gdk::RGBA& c) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "#%02x%02x%02x", static_cast<int>(c.get_red() * 255 + 0.5),
                static_cast<int>(c.get_green() * 255 + 0.5), static_cast<int>(c.get_blue() * 255 + 0.5));
  return hex;
}

}  // namespace

EditorToolbar::EditorToolbar(EditorController& controller, Actions actions)
    : controller_(controller), actions_(std::move(actions)), row_(Gtk::ORIENTATION_HORIZONTAL, 2) {
  set_policy(Gtk::POLICY_AUTOMATIC, Gtk::POLICY_NEVER);
  set_size_request(-1, kToolbarHeight);
  set_overlay_scrolling(true);
  row_.set_margin_start(4);
  row_.set_margin_end(4);
  add(row_);
  get_style_context()->add_class("qiv-editor-toolbar");

  addButton("edit-undo-symbolic", "Undo", [this] { controller_.undo(); });
  addButton("edit-redo-symbolic", "Redo", [this] { controller_.redo(); });

  font_ = Gtk::manage(new Gtk::MenuButton());
  font_->set_label("Font");
  font_->set_tooltip_text("Font");
  auto* fontMenu = Gtk::manage(new Gtk::Menu());
  for (const FontMenuEntry& entry : editorFontFamilies(actions_.monospaceFontsOnly)) {
    auto* item = Gtk::manage(new Gtk::MenuItem(entry.label));
    const std::string family = entry.family;
    item->signal_activate().connect([this, family] {
      controller_.formatSelection("font", family == kClearFontFamily ? DeltaJson() : DeltaJson(family));
      if (actions_.afterAction) actions_.afterAction();
    });
    fontMenu->append(*item);
  }
  fontMenu->show_all();
  font_->set_popup(*fontMenu);
  font_->set_relief(Gtk::RELIEF_NONE);
  row_.pack_start(*font_, Gtk::PACK_SHRINK);

  size_ = Gtk::manage(new Gtk::MenuButton());
  size_->set_label("Size");
  size_->set_tooltip_text("Size");
  auto* sizeMenu = Gtk::manage(new Gtk::Menu());
  for (const char* value : {"10", "12", "14", "16", "18", "20", "24", "32", "Clear"}) {
    auto* item = Gtk::manage(new Gtk::MenuItem(value));
    const std::string size = value;
    item->signal_activate().connect([this, size] {
      controller_.formatSelection("size", size == "Clear" ? DeltaJson() : DeltaJson(size));
      if (actions_.afterAction) actions_.afterAction();
    });
    sizeMenu->append(*item);
  }
  sizeMenu->show_all();
  size_->set_popup(*sizeMenu);
  size_->set_relief(Gtk::RELIEF_NONE);
  row_.pack_start(*size_, Gtk::PACK_SHRINK);

  const std::pair<const char*, const char*> styles[] = {
      {"bold", "Bold"}, {"italic", "Italic"}, {"underline", "Underline"}, {"strike", "Strikethrough"},
      {"code", "Inline code"}};
  const char* icons[] = {"format-text-bold-symbolic", "format-text-italic-symbolic",
                         "format-text-underline-symbolic", "format-text-strikethrough-symbolic",
                         "utilities-terminal-symbolic"};
  for (std::size_t i = 0; i < std::size(styles); ++i) {
    const std::string key = styles[i].first;
    inlineToggles_[key] = &addToggle(icons[i], styles[i].second, [this, key] { controller_.toggleInline(key); });
  }
  addButton("color-select-symbolic", "Text colour", [this] { chooseColour("color", "Text colour"); });
  addButton("applications-graphics-symbolic", "Background colour",
            [this] { chooseColour("background", "Background colour"); });
  addButton("edit-clear-all-symbolic", "Clear format", [this] {
    for (const char* key : {"bold", "italic", "underline", "strike", "code", "color", "background", "font", "size", "link"}) {
      controller_.formatSelection(key, nullptr);
    }
  });
  addDivider();

  for (const char* label : {"Normal", "Heading 1", "Heading 2", "Heading 3", "Heading 4", "Heading 5", "Heading 6"}) {
    heading_.append(label);
  }
  heading_.set_tooltip_text("Heading style");
  heading_.set_active(0);
  heading_.signal_changed().connect([this] {
    if (refreshing_) return;
    const int level = heading_.get_active_row_number();
    const TextSelection s = controller_.selection();
    controller_.formatText(s.start(), s.end() - s.start(), "header", level > 0 ? DeltaJson(level) : DeltaJson());
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(heading_, Gtk::PACK_SHRINK);
  addDivider();

  const std::tuple<const char*, const char*, const char*, DeltaJson> lines[] = {
      {"list", "view-list-ordered-symbolic", "Numbered list", "ordered"},
      {"list", "view-list-bullet-symbolic", "Bullet list", "bullet"},
      {"list", "checkbox-checked-symbolic", "Checklist", "unchecked"},
      {"code-block", "text-x-generic-symbolic", "Code block", true},
  };
  auto addLineToggle = [this](const char* key, const char* icon, const char* tooltip, DeltaJson value) {
    const std::string k = key;
    lineToggles_[k + "=" + value.dump()] = &addToggle(icon, tooltip, [this, k, value] {
      // A checklist button also matches checked items.
      const DeltaJson style = controller_.selectionStyle();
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
  image.set_sensitive(static_cast<bool>(actions_.insertImage));
  memo_ = &addButton("audio-input-microphone-symbolic", "Record voice memo", [this] {
    if (actions_.toggleVoiceMemo) actions_.toggleVoiceMemo();
  });
  memo_->set_sensitive(static_cast<bool>(actions_.toggleVoiceMemo));
  memo_->get_accessible()->set_name("Record voice memo");

  connections_.push_back(controller_.signalSelectionChanged().connect(sigc::mem_fun(*this, &EditorToolbar::refresh)));
  connections_.push_back(controller_.signalChanged().connect(sigc::mem_fun(*this, &EditorToolbar::refresh)));
  show_all();
  refresh();
}

EditorToolbar::~EditorToolbar() {
  for (sigc::connection& c : connections_) c.disconnect();
}

Gtk::Button& EditorToolbar::addButton(const char* icon, const char* tooltip, std::function<void()> act) {
  auto* button = Gtk::manage(new Gtk::Button());
  auto* image = Gtk::manage(new Gtk::Image());
  image->set_from_icon_name(icon, Gtk::ICON_SIZE_BUTTON);
  image->set_pixel_size(kIconPixels);
  button->set_image(*image);
  button->set_tooltip_text(tooltip);
  button->set_relief(Gtk::RELIEF_NONE);
  button->set_can_focus(false);
  button->signal_clicked().connect([this, act] {
    act();
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(*button, Gtk::PACK_SHRINK);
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
    if (refreshing_) return;
    act();
    refresh();
    if (actions_.afterAction) actions_.afterAction();
  });
  row_.pack_start(*button, Gtk::PACK_SHRINK);
  return *button;
}

void EditorToolbar::addDivider() {
  auto* divider = Gtk::manage(new Gtk::Separator(Gtk::ORIENTATION_VERTICAL));
  divider->set_margin_top(8);
  divider->set_margin_bottom(8);
  row_.pack_start(*divider, Gtk::PACK_SHRINK, 4);
}

void EditorToolbar::refresh() {
  refreshing_ = true;
  const DeltaJson style = controller_.selectionStyle();
  auto value = [&](const std::string& key) { return style.is_object() && style.contains(key) ? style[key] : DeltaJson(); };
  for (auto& [key, button] : inlineToggles_) button->set_active(value(key) == true);
  for (auto& [keyValue, button] : lineToggles_) {
    const std::size_t equals = keyValue.find('=');
    const DeltaJson wanted = DeltaJson::parse(keyValue.substr(equals + 1));
    const DeltaJson have = value(keyValue.substr(0, equals));
    button->set_active(have == wanted || (wanted == "unchecked" && have == "checked"));
  }
  const DeltaJson font = value("font");
  font_->set_label(font.is_string() ? font.get<std::string>() : "Font");
  const DeltaJson size = value("size");
  size_->set_label(size.is_string() ? size.get<std::string>() : size.is_number() ? size.dump() : "Size");
  const DeltaJson header = value("header");
  heading_.set_active(header.is_number_integer() ? std::clamp(header.get<int>(), 0, 6) : 0);
  refreshing_ = false;
}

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
  auto* window = dynamic_cast<Gtk::Window*>(get_toplevel());
  Gtk::ColorChooserDialog dialog(title);
  if (window != nullptr) dialog.set_transient_for(*window);
  dialog.set_modal(true);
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
  if (style.is_object() && style.contains("link") && style["link"].is_string()) entry.set_text(style["link"].get<std::string>());
  entry.set_placeholder_text("https://");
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
    controller_.formatSelection("link", url.empty() ? DeltaJson() : DeltaJson(url));
  }
}

}  // namespace qiv
