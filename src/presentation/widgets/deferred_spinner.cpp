/*
 * Holds back painting with a timer that starts at each map and is cancelled at unmap, so every
 * showing waits the full delay again.
 */
#include "presentation/widgets/deferred_spinner.h"

#include "core/async/timer_source.h"

namespace qiv {

DeferredSpinner::DeferredSpinner() = default;

// The timer's callback captures this, so it must not outlive the spinner.
DeferredSpinner::~DeferredSpinner() { reveal_.disconnect(); }

void DeferredSpinner::on_map() {
  Gtk::Spinner::on_map();
  reveal_.disconnect();
  reveal_ = startTimer(std::chrono::milliseconds(kRevealDelayMs), [this] {
    revealed_ = true;
    queue_draw();
    return false;
  });
}

void DeferredSpinner::on_unmap() {
  reveal_.disconnect();
  revealed_ = false;
  Gtk::Spinner::on_unmap();
}

bool DeferredSpinner::on_draw(const Cairo::RefPtr<Cairo::Context>& cr) {
  if (!revealed_) return false;
  return Gtk::Spinner::on_draw(cr);
}

}  // namespace qiv
