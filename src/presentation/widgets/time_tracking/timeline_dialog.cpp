/*
 * Fills a modal dialog with an OK button and a label counting the records it was given.
 */
#include "presentation/widgets/time_tracking/timeline_dialog.h"

#include <string>

namespace qiv {

// summary_ counts from the member because the parameter is already moved from; timeLine_ must stay
// declared before summary_.
TimelineDialog::TimelineDialog(std::int64_t taskId, TimeLine timeLine, std::function<void()> onChange)
    : Gtk::Dialog("Timeline", true),
      taskId_(taskId),
      timeLine_(std::move(timeLine)),
      onChange_(std::move(onChange)),
      summary_(std::to_string(timeLine_.records.size()) + " time records") {
  set_default_size(360, 200);
  add_button("OK", Gtk::RESPONSE_OK);
  get_content_area()->pack_start(summary_, Gtk::PACK_EXPAND_WIDGET);
  summary_.show();
}

TimelineDialog::~TimelineDialog() = default;

}  // namespace qiv
