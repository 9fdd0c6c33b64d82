// "Resize image": the width of an inline image, typed in pixels or set
// with a slider, or the picture's original size. Main loop only.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/scale.h>

#include <optional>

#include "core/async/task.h"

namespace qiv {

// What the dialog answered: a width, or none for the original size.
struct ResizeResult {
  std::optional<double> width;
};

class ResizeDialog : public Gtk::Dialog {
 public:
  static constexpr double kMinWidth = 40;
  static constexpr double kMaxWidth = 4000;
  enum Response { originalSize = 1, apply = 2 };

  ResizeDialog(double startWidth, std::optional<double> naturalWidth);

  double width() const { return width_; }
  // The slider's top: the largest of the natural width (1600 when
  // unknown), the current width and 80.
  double sliderMax() const;
  // Clamps into kMinWidth..kMaxWidth; rewrites the field (rounded) unless
  // the change came from it.
  void setWidth(double width, bool syncField = true);

  // The answer for a response id: none for Cancel and a dismissal.
  std::optional<ResizeResult> resultFor(int response) const;

  // Runs the dialog modally over the application window.
  [[nodiscard]] static Task<std::optional<ResizeResult>> ask(double startWidth, std::optional<double> naturalWidth);

  Gtk::Entry& fieldForTesting() { return field_; }
  Gtk::Scale& sliderForTesting() { return slider_; }
  const Gtk::Label& percentForTesting() const { return percent_; }

 private:
  void refresh();

  std::optional<double> natural_;
  double width_;
  Gtk::Entry field_;
  Gtk::Label percent_;
  Gtk::Scale slider_;
  bool updating_ = false;
};

}  // namespace qiv
