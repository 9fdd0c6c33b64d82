/*
 * Provides the building blocks of a settings form: titled groups, labelled fields, check boxes,
 * radio rows, dropdowns, text fields and number boxes, all styled by one sheet that is installed
 * on first use. Fields and indents compare their width with the metrics at each allocation and put
 * off any change of layout to idle. The input controls report the user's wish through a callback,
 * and the owner answers with setValue or setText. Check boxes and radio rows go back to the
 * owner's last value before they report, and a showing_ flag keeps values set from code from being
 * reported as the user's.
 */
#include "presentation/widgets/classic/classic_form.h"
#include "core/async/next_idle.h"
#include "presentation/widgets/shown_by_state.h"

#include <gdkmm/screen.h>
#include <glibmm/main.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/separator.h>
#include <gtkmm/stylecontext.h>
#include <sigc++/adaptors/track_obj.h>

#include <algorithm>
#include <cmath>

namespace qiv {
namespace {

// The @ names are GTK named colours that this sheet uses but does not define. Disabled looks come
// in two forms, the :disabled state and a class, because a disabled number box stays sensitive
// itself and only its parts are not. The invalid rule stands last so that it wins over the equally
// specific disabled border.
constexpr const char* kCss =
    "frame.qiv-classic-group > border { border: 1px solid @qiv_outline_variant; border-radius: 3px; }\n"
    "frame.qiv-classic-group > label { margin: 0 4px; padding: 0 4px; background-color: @qiv_surface_container_high; }\n"
    ".qiv-classic-title { font-weight: 600; }\n"
    ".qiv-classic-box { border: 1px solid @qiv_outline_variant; border-radius: 3px; }\n"
    ".qiv-classic-box:disabled, .qiv-classic-box.qiv-classic-disabled { border-color: alpha(@qiv_on_surface, 0.38); }\n"
    ".qiv-classic-hint { color: @qiv_on_surface_variant; }\n"
    ".qiv-classic-hint:disabled, .qiv-classic-disabled .qiv-classic-hint { color: alpha(@qiv_on_surface, 0.38); }\n"
    ".qiv-classic-box combobox button, .qiv-classic-box entry { border: none; box-shadow: none; background: none;"
    " min-height: 0; padding-top: 0; padding-bottom: 0; }\n"
    ".qiv-classic-arrow { min-width: 18px; min-height: 0; padding: 0; margin: 0; border: none; border-radius: 0;"
    " box-shadow: none; background: none; }\n"
    ".qiv-classic-arrow:hover { background-color: alpha(@qiv_on_surface, 0.08); }\n"
    ".qiv-classic-separator { background-color: @qiv_outline_variant; min-width: 1px; }\n"
    ".qiv-classic-separator.qiv-classic-disabled { background-color: alpha(@qiv_on_surface, 0.38); }\n"
    "entry.qiv-classic-text { min-height: 0; padding-top: 2px; padding-bottom: 2px; border-radius: 3px; }\n"
    ".qiv-classic-box.qiv-classic-invalid { border-color: @qiv_error; }\n";

// Rounds to the nearest pixel, where a plain cast would cut off: 27.5 becomes 28, not 27.
int px(double value) { return static_cast<int>(std::lround(value)); }

void addClasses(Gtk::Widget& widget, std::initializer_list<const char*> classes) {
  for (const char* name : classes) widget.get_style_context()->add_class(name);
}

// Turns a label into small wrapping text and returns it. It sets the text too, so calling it again
// replaces what was there.
Gtk::Label& hintLabel(Gtk::Label& label, const std::string& text) {
  label.set_text(text);
  label.set_xalign(0);
  label.set_line_wrap(true);
  // Keeps the natural width tiny, so a long text wraps in the width the form has instead of
  // widening the form.
  label.set_max_width_chars(1);
  addClasses(label, {"qiv-body-small", "qiv-classic-hint"});
  return label;
}

}  // namespace

// Called by the constructor of each widget that uses these classes; after the first success it
// does nothing.
void ensureClassicStyles() {
  static bool installed = false;
  if (installed) return;
  Glib::RefPtr<Gdk::Screen> screen = Gdk::Screen::get_default();
  // installed stays false without a screen, so a later widget tries again.
  if (!screen) return;
  auto css = Gtk::CssProvider::create();
  css->load_from_data(kCss);
  // Above the theme's sheet, which is installed at application priority.
  Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
  installed = true;
}

// The child is passed by reference and gets its margins overwritten here, so margins set by the
// caller beforehand are lost.
ClassicGroupBox::ClassicGroupBox(const std::string& title, Gtk::Widget& child) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-group"});
  auto* label = Gtk::make_managed<Gtk::Label>(title);
  label->set_ellipsize(Pango::ELLIPSIZE_END);
  addClasses(*label, {"qiv-label-large", "qiv-classic-title"});
  set_label_widget(*label);
  // Starts the title at the left and sets it halfway across the top border; the label rule in kCss
  // gives it a background over that line.
  set_label_align(0.0, 0.5);
  set_margin_top(0);
  child.set_margin_top(18 - 9);
  child.set_margin_bottom(14);
  child.set_margin_start(14);
  child.set_margin_end(14);
  add(child);
  show_all();
}

// The control belongs to the caller and must stay alive as long as the field, which moves it
// between layouts.
ClassicField::ClassicField(const ClassicMetrics& metrics, Options options, Gtk::Widget& control)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), metrics_(metrics), options_(std::move(options)), control_(control),
      row_(Gtk::ORIENTATION_HORIZONTAL) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-field"});
  // The colon is added here: "Name" shows as "Name:", and an empty label gets none.
  label_.set_text(options_.label.empty() ? "" : options_.label + ":");
  label_.set_xalign(0);
  if (options_.note) hintLabel(note_, *options_.note);
  note_.set_margin_top(3);
  hintLabel(problem_, "");
  // hintLabel set the muted hint colour; the problem text swaps it for the error class and keeps
  // the size and the wrapping.
  problem_.get_style_context()->remove_class("qiv-classic-hint");
  problem_.get_style_context()->add_class("error");
  problem_.set_margin_top(3);
  // There is no width yet, so the first layout is chosen without one; on_size_allocate corrects it
  // once the real width is known.
  arrange(classicFieldStacked(metrics_.compact, std::nullopt, options_.labelWidth.value_or(metrics_.labelWidth())));
  show_all();
  // These have to follow show_all(), which would bring the hidden labels back. An empty label is
  // hidden only when stacked: beside the control it still holds the label column open.
  if (options_.label.empty() && stacked_) showWhen(label_, false);
  if (!options_.note) showWhen(note_, false);
  showWhen(problem_, false);
}

// Text, visibility and the control's invalid class change together. nullopt clears all three,
// while an empty string still counts as a problem.
void ClassicField::setProblem(const std::optional<std::string>& problem) {
  problem_.set_text(problem.value_or(""));
  showWhen(problem_, problem.has_value());
  Glib::RefPtr<Gtk::StyleContext> style = control_.get_style_context();
  if (problem) {
    style->add_class("qiv-classic-invalid");
  } else {
    style->remove_class("qiv-classic-invalid");
  }
}

std::optional<std::string> ClassicField::problem() const {
  // Asks the label's own visible flag, which does not depend on whether the field's parents are
  // shown.
  if (!problem_.get_visible()) return std::nullopt;
  return std::string(problem_.get_text());
}

// Moves the same widgets between two layouts: all below each other, or label and control side by
// side in row_ with the texts underneath.
void ClassicField::arrange(bool stacked) {
  // arranged_ lets the first call through whatever stacked_ starts as; later calls without a
  // change cost nothing.
  if (arranged_ && stacked == stacked_) return;
  if (arranged_) {
    // A widget can have only one parent, so both containers are emptied before anything is packed
    // again. In the stacked layout row_ is empty and the second loop has nothing to do.
    for (Gtk::Widget* child : get_children()) remove(*child);
    for (Gtk::Widget* child : row_.get_children()) row_.remove(*child);
  }
  arranged_ = true;
  stacked_ = stacked;
  const double labelWidth = options_.labelWidth.value_or(metrics_.labelWidth());
  control_.set_hexpand(options_.expand);
  if (stacked) {
    // Takes back the fixed width that the side-by-side layout may have requested.
    label_.set_size_request(-1, -1);
    label_.set_margin_end(0);
    label_.set_margin_bottom(4);
    pack_start(label_, Gtk::PACK_SHRINK);
    control_.set_halign(options_.expand ? Gtk::ALIGN_FILL : Gtk::ALIGN_START);
    pack_start(control_, Gtk::PACK_SHRINK);
    note_.set_margin_start(0);
    pack_start(note_, Gtk::PACK_SHRINK);
    problem_.set_margin_start(0);
    pack_start(problem_, Gtk::PACK_SHRINK);
    showWhen(label_, !options_.label.empty());
  } else {
    // Width and end margin add up to the label column: for 150 the label asks for 142 and the
    // margin adds 8, which matches the 150 that the note and problem are indented by. The max
    // keeps a narrow column from asking for a negative width.
    label_.set_size_request(px(std::max(0.0, labelWidth - 8)), -1);
    label_.set_margin_end(8);
    label_.set_margin_bottom(0);
    // Shown even when empty, so that controls without a label line up with those that have one.
    showWhen(label_, true);
    row_.pack_start(label_, Gtk::PACK_SHRINK);
    control_.set_halign(options_.expand ? Gtk::ALIGN_FILL : Gtk::ALIGN_START);
    control_.set_valign(Gtk::ALIGN_CENTER);
    row_.pack_start(control_, options_.expand ? Gtk::PACK_EXPAND_WIDGET : Gtk::PACK_SHRINK);
    pack_start(row_, Gtk::PACK_SHRINK);
    note_.set_margin_start(px(labelWidth));
    pack_start(note_, Gtk::PACK_SHRINK);
    problem_.set_margin_start(px(labelWidth));
    pack_start(problem_, Gtk::PACK_SHRINK);
    // row_ has no parent while the field is stacked, so the constructor's show_all() may not have
    // reached it.
    row_.show();
  }
  // Both layouts end here, so a field without a note keeps it hidden after each move.
  showWhen(note_, options_.note.has_value());
}

void ClassicField::on_size_allocate(Gtk::Allocation& allocation) {
  Gtk::Box::on_size_allocate(allocation);
  bool wanted = classicFieldStacked(metrics_.compact, static_cast<double>(allocation.get_width()),
                                    options_.labelWidth.value_or(metrics_.labelWidth()));
  // At most one change of layout waits at a time, however many allocations come in before it runs.
  if (wanted == stacked_ || relayout_.connected()) return;
  // Not from inside the allocation: re-parenting queues a new one.
  relayout_ = connectIdle([this] {
    bool again = classicFieldStacked(metrics_.compact, static_cast<double>(get_allocated_width()),
                                     options_.labelWidth.value_or(metrics_.labelWidth()));
    arrange(again);
    return false;
  });
}

// Lines a child up with the controls of the fields around it by a start margin as wide as the
// label column. Until the first allocation only the compact flag decides.
ClassicFieldIndent::ClassicFieldIndent(const ClassicMetrics& metrics, Gtk::Widget& child)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), metrics_(metrics) {
  child.set_margin_start(metrics_.compact ? 0 : px(metrics_.labelWidth()));
  pack_start(child, Gtk::PACK_SHRINK);
  show_all();
}

// Follows the same rule as ClassicField, so the margin goes to 0 where a field of this width would
// stack. It uses the common label width and knows nothing of a field's own labelWidth.
void ClassicFieldIndent::on_size_allocate(Gtk::Allocation& allocation) {
  if (Gtk::Widget* child = get_children().empty() ? nullptr : get_children().front()) {
    bool flush = classicFieldStacked(metrics_.compact, static_cast<double>(allocation.get_width()),
                                     metrics_.labelWidth());
    int wanted = flush ? 0 : px(metrics_.labelWidth());
    // Setting a margin queues another allocation; without this comparison the two would keep each
    // other going.
    if (child->get_margin_start() != wanted) {
      // Tied to the child by track_obj: if the child is destroyed before idle, the call is dropped
      // and does not reach a dead widget.
      connectIdleOnce(
          sigc::track_obj([child, wanted] { child->set_margin_start(wanted); }, *child));
    }
  }
  Gtk::Box::on_size_allocate(allocation);
}

ClassicCheckbox::ClassicCheckbox(const ClassicMetrics&, const std::string& label,
                                 std::optional<std::string> description, std::function<void(bool)> onChanged)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL), check_(label), onChanged_(std::move(onChanged)) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-checkbox"});
  // The check button makes its label itself, so wrapping can only be set on its child afterwards.
  if (auto* text = dynamic_cast<Gtk::Label*>(check_.get_child())) {
    text->set_line_wrap(true);
    text->set_xalign(0);
    text->set_margin_start(8);
  }
  check_.signal_toggled().connect(sigc::mem_fun(*this, &ClassicCheckbox::onToggled));
  pack_start(check_, Gtk::PACK_SHRINK);
  if (description) {
    hintLabel(description_, *description);
    description_.set_margin_start(32);
    description_.set_margin_top(1);
    pack_start(description_, Gtk::PACK_SHRINK);
  }
  // Without a callback nobody could answer a click, so the whole widget, description included, is
  // disabled.
  set_sensitive(static_cast<bool>(onChanged_));
  show_all();
}

// showing_ is up while the button changes, so the toggled signal this causes is not taken for a
// click.
void ClassicCheckbox::setValue(bool value) {
  value_ = value;
  showing_ = true;
  check_.set_active(value);
  showing_ = false;
}

void ClassicCheckbox::onToggled() {
  if (showing_) return;
  // Read before the next line puts the button back. With value_ false a click makes it active:
  // requested is true, the button returns to unchecked, and the callback gets true. It stays
  // checked only if the owner then calls setValue(true).
  bool requested = check_.get_active();
  setValue(value_);  // the owner's answer decides what shows
  if (onChanged_) onChanged_(requested);
}

ClassicRadioGroup::ClassicRadioGroup(const ClassicMetrics&, const std::vector<std::string>& labels,
                                     std::function<void(int)> onChanged)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL, 16), onChanged_(std::move(onChanged)) {
  ensureClassicStyles();
  Gtk::RadioButton::Group group;
  // All buttons share one group, so GTK keeps them exclusive; the callback reports a button's
  // position in labels.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    auto* radio = Gtk::make_managed<Gtk::RadioButton>(group, labels[i]);
    if (auto* text = dynamic_cast<Gtk::Label*>(radio->get_child())) text->set_margin_start(6);
    radio->signal_toggled().connect([this, radio, index = static_cast<int>(i)] {
      // A change of choice toggles two buttons, the one going off and the one coming on. Only the
      // second counts as the request.
      if (showing_ || !radio->get_active()) return;
      // Returns to the owner's choice before asking, as the check box does.
      setValue(value_);
      if (onChanged_) onChanged_(index);
    });
    radios_.push_back(radio);
    pack_start(*radio, Gtk::PACK_SHRINK);
  }
  show_all();
}

// An index out of range is remembered but leaves the buttons as they are, since there is no button
// to switch on.
void ClassicRadioGroup::setValue(int index) {
  value_ = index;
  showing_ = true;
  if (index >= 0 && index < static_cast<int>(radios_.size())) radios_[static_cast<std::size_t>(index)]->set_active(true);
  showing_ = false;
}

// Unlike the check box and radio row, the dropdown leaves the user's pick showing while the owner
// is told. The width is given unscaled: 100 at a scale of 1.5 asks for 150 pixels.
ClassicDropdown::ClassicDropdown(const ClassicMetrics& metrics, Entries entries, double width,
                                 std::function<void(const std::string&)> onChanged)
    : onChanged_(std::move(onChanged)) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-box", "qiv-classic-dropdown"});
  set_size_request(px(width * metrics.uiScale()), px(metrics.controlHeight()));
  set_halign(Gtk::ALIGN_START);
  for (const auto& [id, label] : entries) combo_.append(id, label);
  combo_.set_hexpand(true);
  combo_.set_margin_start(8 - 6);
  combo_.set_margin_end(8 - 6);
  combo_.signal_changed().connect([this] {
    // A cleared selection has row -1 and no id to report.
    if (showing_ || combo_.get_active_row_number() < 0) return;
    std::string id = combo_.get_active_id();
    if (onChanged_) onChanged_(id);
  });
  pack_start(combo_, Gtk::PACK_EXPAND_WIDGET);
  show_all();
}

void ClassicDropdown::setValue(const std::optional<std::string>& id) {
  showing_ = true;
  // No id and an unknown id both end with nothing selected. showing_ covers both calls, as either
  // can emit the changed signal.
  if (!id || !combo_.set_active_id(*id)) combo_.set_active(-1);
  showing_ = false;
}

// The height is the control height, but at most 28 times the scale: at 1.5 the limit is 42.
ClassicTextField::ClassicTextField(const ClassicMetrics& metrics, Options options)
    : onEditingComplete_(std::move(options.onEditingComplete)) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-text"});
  set_size_request(-1, px(std::min(metrics.controlHeight(), 28.0 * metrics.uiScale())));
  if (options.hint) set_placeholder_text(*options.hint);
  if (options.obscure) {
    set_visibility(false);
    set_invisible_char(U'\u2022');
  }
  // Disabled and read-only differ: a disabled field takes no input or focus, while a read-only one
  // can still be focused and its text selected.
  set_sensitive(options.enabled);
  set_editable(!options.readOnly);
  // Enter goes to onEditingComplete_ and does not press the window's default button.
  set_activates_default(false);
  signal_activate().connect([this] {
    if (onEditingComplete_) onEditingComplete_();
  });
}

// A number box that holds text and does no arithmetic: the arrows and the entry only call the
// owner, who works out the new value, checks its range and sends it back through setText.
ClassicSpinBox::ClassicSpinBox(const ClassicMetrics& metrics, Options options)
    : Gtk::Box(Gtk::ORIENTATION_HORIZONTAL), options_(std::move(options)) {
  ensureClassicStyles();
  addClasses(*this, {"qiv-classic-box", "qiv-classic-spin"});
  if (!options_.enabled) addClasses(*this, {"qiv-classic-disabled"});
  const int height = px(metrics.controlHeight());
  set_size_request(px(options_.width * metrics.uiScale()), height);
  set_halign(Gtk::ALIGN_START);
  if (options_.editable) {
    entry_.set_has_frame(false);
    // A small natural width, so that the size requested for the whole box decides and not the
    // entry's default.
    entry_.set_width_chars(1);
    entry_.set_hexpand(true);
    entry_.set_input_purpose(Gtk::INPUT_PURPOSE_DIGITS);
    entry_.set_sensitive(options_.enabled);
    // Digits only, typed or pasted: everything else is dropped on the way in.
    entry_.signal_insert_text().connect(
        [this](const Glib::ustring& text, int* position) {
          // The insert further down emits this same signal again; the flag lets that inner call
          // through untouched.
          if (filtering_) return;
          Glib::ustring digits;
          for (gunichar c : text) {
            if (c >= '0' && c <= '9') digits += c;
          }
          if (digits == text) return;
          // Runs before the entry's own handler, so stopping here keeps the original text out.
          // Pasting "1a2" stops that text and inserts "12" instead; "ab" leaves no digits and
          // inserts nothing. A minus sign is dropped like any other character.
          entry_.signal_insert_text().emission_stop();
          filtering_ = true;
          // Takes position by reference, so the place after the inserted digits gets back to the
          // caller and the caret ends up there.
          if (!digits.empty()) entry_.insert_text(digits, static_cast<int>(digits.bytes()), *position);
          filtering_ = false;
        },
        false);
    entry_.signal_activate().connect([this] {
      // The raw text is handed over, which may be empty. Leaving the field after Enter hands it
      // over once more, changed or not, so the owner has to cope with repeats.
      if (options_.onSubmitted) options_.onSubmitted(entry_.get_text());
    });
    entry_.signal_focus_out_event().connect(
        [this](GdkEventFocus*) {
          // The window losing the keyboard keeps the field focused: only a
          // move of the focus inside the window hands the text over. A
          // window that is closed (hidden) or destroyed drops its focus
          // too, after its owner may have gone: that hands nothing over.
          Gtk::Widget* window = entry_.get_toplevel();
          if (entry_.is_focus() || window == nullptr || !window->get_visible()) return false;
          if (options_.onSubmitted) options_.onSubmitted(entry_.get_text());
          return false;
        },
        false);
    pack_start(entry_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    // Without editing the value is a plain label, and only the arrows can ask for a change.
    display_.set_xalign(0);
    display_.set_margin_start(8);
    display_.set_hexpand(true);
    display_.set_sensitive(options_.enabled);
    pack_start(display_, Gtk::PACK_EXPAND_WIDGET);
  }
  if (options_.unit) {
    hintLabel(unit_, *options_.unit);
    // Undoes the wrapping that hintLabel sets, so the unit stays on one line and keeps its full
    // width.
    unit_.set_line_wrap(false);
    unit_.set_max_width_chars(-1);
    unit_.set_margin_end(6);
    unit_.set_sensitive(options_.enabled);
    pack_start(unit_, Gtk::PACK_SHRINK);
  }
  auto* line = Gtk::make_managed<Gtk::Separator>(Gtk::ORIENTATION_VERTICAL);
  addClasses(*line, {"qiv-classic-separator"});
  if (!options_.enabled) addClasses(*line, {"qiv-classic-disabled"});
  pack_start(*line, Gtk::PACK_SHRINK);
  auto* arrows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  // The 2 leaves room for the one-pixel border above and below: a height of 28 gives 26 / 2 = 13
  // for each arrow, and the icon is cut to min(13, 16) = 13.
  const int arrowHeight = (height - 2) / 2;
  auto setUp = [&](Gtk::Button& button, const char* icon, const std::function<void()>& handler) {
    button.set_image_from_icon_name(icon, Gtk::ICON_SIZE_MENU);
    if (auto* image = dynamic_cast<Gtk::Image*>(button.get_image())) image->set_pixel_size(std::min(arrowHeight, 16));
    button.set_size_request(18, arrowHeight);
    button.set_relief(Gtk::RELIEF_NONE);
    // A click on an arrow leaves the focus in the entry, so it does not set off the hand-over that
    // a focus move would.
    button.set_can_focus(false);
    addClasses(button, {"qiv-classic-arrow"});
    // An arrow without a handler is disabled even when the box is enabled. This is settled once,
    // at construction.
    button.set_sensitive(options_.enabled && static_cast<bool>(handler));
    arrows->pack_start(button, Gtk::PACK_EXPAND_WIDGET);
  };
  setUp(up_, "pan-up-symbolic", options_.onUp);
  setUp(down_, "pan-down-symbolic", options_.onDown);
  up_.signal_clicked().connect([this] {
    if (options_.onUp) options_.onUp();
  });
  down_.signal_clicked().connect([this] {
    if (options_.onDown) options_.onDown();
  });
  pack_start(*arrows, Gtk::PACK_SHRINK);
  show_all();
}

// Hands over the text of the number box being edited without moving the focus, for callers that
// need the typed value right away. It does nothing when no editable number box holds the focus.
void ClassicSpinBox::commitFocused(Gtk::Window& window) {
  // The focus is on the entry inside the box, so the walk goes up through the parents to the first
  // number box and stops there.
  for (Gtk::Widget* widget = window.get_focus(); widget != nullptr; widget = widget->get_parent()) {
    if (auto* box = dynamic_cast<ClassicSpinBox*>(widget)) {
      if (box->options_.editable && box->options_.onSubmitted) box->options_.onSubmitted(box->entry_.get_text());
      return;
    }
  }
}

void ClassicSpinBox::setText(const std::string& text) {
  if (options_.editable) {
    // Equal text is not set again, since that would move the caret while the user types. Setting
    // text does not call onSubmitted.
    if (entry_.get_text() != text) entry_.set_text(text);
  } else {
    display_.set_text(text);
  }
}

// The text as it stands, not yet submitted or checked; in an editable box it can be empty.
std::string ClassicSpinBox::text() const {
  return options_.editable ? std::string(entry_.get_text()) : std::string(display_.get_text());
}

}  // namespace qiv
