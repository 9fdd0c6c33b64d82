/*
 * Lets the user choose an image width through two linked inputs, a text field and a slider, which
 * both store it through setWidth. Writing to either input fires its change signal, so updating_ is
 * raised around the dialog's own writes to keep them from being taken for user input. ask() shows
 * the dialog and passes the response to resultFor.
 */
#include "presentation/widgets/task_editor/resize_dialog.h"
#include "presentation/widgets/shown_by_state.h"

#include <glib.h>
#include <gtkmm/box.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {
namespace {

std::string rounded(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

// The whole field as a number, or none.
std::optional<double> parseNumber(const std::string& text) {
  // Spaces around the number are accepted, anything else left over is not: " 12.5 " gives 12.5,
  // while "12px" and an empty field give none.
  const char* begin = text.c_str();
  while (*begin == ' ') ++begin;
  if (*begin == '\0') return std::nullopt;
  char* end = nullptr;
  const double value = g_ascii_strtod(begin, &end);  // "12.5" whatever the desktop's locale
  while (end != nullptr && *end == ' ') ++end;
  if (end == nullptr || *end != '\0' || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

ResizeDialog::ResizeDialog(double startWidth, std::optional<double> naturalWidth)
    : Gtk::Dialog("Resize image"), natural_(naturalWidth),
      width_(std::clamp(startWidth, kMinWidth, kMaxWidth)), slider_(Gtk::ORIENTATION_HORIZONTAL) {
  add_button("Original size", originalSize);
  add_button("Cancel", Gtk::RESPONSE_CANCEL);
  add_button("Apply", apply)->get_style_context()->add_class("suggested-action");
  set_default_response(apply);

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 6);
  auto* label = Gtk::make_managed<Gtk::Label>("Width");
  field_.set_input_purpose(Gtk::INPUT_PURPOSE_NUMBER);
  field_.set_width_chars(6);
  field_.set_activates_default(true);
  field_.set_text(rounded(width_));
  label->set_mnemonic_widget(field_);
  field_.get_accessible()->set_name("Width");
  row->pack_start(*label, Gtk::PACK_SHRINK);
  row->pack_start(field_, Gtk::PACK_SHRINK);
  row->pack_start(*Gtk::make_managed<Gtk::Label>("px"), Gtk::PACK_SHRINK);
  percent_.get_style_context()->add_class("dim-label");
  row->pack_start(percent_, Gtk::PACK_SHRINK, 6);
  slider_.set_draw_value(false);
  slider_.set_size_request(280, -1);
  Gtk::Box* area = get_content_area();
  area->set_spacing(8);
  area->set_border_width(12);
  area->pack_start(*row, Gtk::PACK_SHRINK);
  area->pack_start(slider_, Gtk::PACK_SHRINK);

  field_.signal_changed().connect([this] {
    if (updating_) return;
    // The field is left alone while the user types: a 5 on the way to 500 makes width_ 40, but the
    // field still shows 5. Text that is no number keeps the last width.
    if (std::optional<double> typed = parseNumber(field_.get_text())) setWidth(*typed, false);
  });
  slider_.signal_value_changed().connect([this] {
    if (!updating_) setWidth(slider_.get_value());
  });
  refresh();
  show_all_children();
  // Comes after show_all_children(), which would show the percentage even when the natural width
  // is unknown.
  showWhen(percent_, natural_.has_value());
}

// The 80 keeps the top above kMinWidth: a natural width of 20 and a current width of 40 give a
// slider from 40 to 80.
double ResizeDialog::sliderMax() const { return std::max({natural_.value_or(1600), width_, 80.0}); }

void ResizeDialog::setWidth(double width, bool syncField) {
  width_ = std::clamp(width, kMinWidth, kMaxWidth);
  if (syncField) {
    updating_ = true;
    field_.set_text(rounded(width_));
    updating_ = false;
  }
  refresh();
}

void ResizeDialog::refresh() {
  updating_ = true;
  const double top = sliderMax();
  // The range is set before the value, because GTK limits a value to the range in force.
  slider_.set_range(kMinWidth, top);
  slider_.set_value(std::clamp(width_, kMinWidth, top));
  updating_ = false;
  // Guards the division against a zero width. A width of 300 for a picture of 1200 reads "25% of
  // 1200 px".
  if (natural_ && *natural_ > 0) {
    percent_.set_text(rounded(width_ / *natural_ * 100) + "% of " + rounded(*natural_) + " px");
  }
}

std::optional<ResizeResult> ResizeDialog::resultFor(int response) const {
  // An empty ResizeResult is still an answer, the original size; callers must tell it apart from
  // no result, which means no choice was made.
  if (response == originalSize) return ResizeResult{};
  if (response == apply) return ResizeResult{width_};
  return std::nullopt;
}

Task<std::optional<ResizeResult>> ResizeDialog::ask(double startWidth, std::optional<double> naturalWidth) {
  ResizeDialog dialog(startWidth, naturalWidth);
  const int response = co_await runDialog(dialog);
  co_return dialog.resultFor(response);
}

}  // namespace qiv
