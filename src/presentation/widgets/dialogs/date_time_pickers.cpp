/*
 * Each picker builds its widgets as locals of a coroutine, waits in runDialog and reads the
 * widgets after an OK. They live in the coroutine frame, so they are still there to read once the
 * dialog is hidden. Any other response, including closing the window, gives no value.
 */
#include "presentation/widgets/dialogs/date_time_pickers.h"

#include <gtkmm/box.h>
#include <gtkmm/calendar.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/spinbutton.h>

#include <algorithm>

#include "presentation/widgets/dialogs/dialog_runner.h"

namespace qiv {

Task<std::optional<LocalDateTime>> pickDate(LocalDateTime initial, LocalDateTime first, LocalDateTime last) {
  Gtk::Dialog dialog("Select date", true);
  Gtk::Calendar calendar;
  // The bounds are compared as whole days, so a time of day in them plays no part. `first` must
  // not be after `last`, which std::clamp requires.
  const LocalDateTime shown = std::clamp(initial.startOfDay(), first.startOfDay(), last.startOfDay());
  // Gtk::Calendar counts months from 0: March, month 3, is selected as 2 and read back below as 2
  // + 1.
  calendar.select_month(static_cast<guint>(shown.month - 1), static_cast<guint>(shown.year));
  calendar.select_day(static_cast<guint>(shown.day));
  calendar.set_margin_start(12);
  calendar.set_margin_end(12);
  calendar.set_margin_top(12);
  dialog.get_content_area()->pack_start(calendar);
  calendar.signal_day_selected_double_click().connect([&dialog] { dialog.response(Gtk::RESPONSE_OK); });
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("OK", Gtk::RESPONSE_OK)->get_style_context()->add_class("suggested-action");
  dialog.set_default_response(Gtk::RESPONSE_OK);
  dialog.show_all_children();
  if (co_await runDialog(dialog) != Gtk::RESPONSE_OK) co_return std::nullopt;
  guint year = 0, month = 0, day = 0;
  calendar.get_date(year, month, day);
  const LocalDateTime chosen = LocalDateTime::date(static_cast<int>(year), static_cast<int>(month) + 1,
                                                   static_cast<int>(day));
  // The calendar itself lets the user pick a day outside the bounds, so they are applied here:
  // with `first` on the 10th, the 5th of that month becomes the 10th.
  co_return std::clamp(chosen, first.startOfDay(), last.startOfDay());
}

Task<std::optional<std::pair<int, int>>> pickTime(int hour, int minute) {
  Gtk::Dialog dialog("Select time", true);
  Gtk::Box row(Gtk::ORIENTATION_HORIZONTAL, 6);
  row.set_margin_start(16);
  row.set_margin_end(16);
  row.set_margin_top(16);
  row.set_margin_bottom(8);
  row.set_halign(Gtk::ALIGN_CENTER);
  Gtk::SpinButton hours(Gtk::Adjustment::create(hour, 0, 23, 1, 5), 1, 0);
  Gtk::SpinButton minutes(Gtk::Adjustment::create(minute, 0, 59, 1, 10), 1, 0);
  for (Gtk::SpinButton* spin : {&hours, &minutes}) {
    spin->set_wrap(true);
    spin->set_numeric(true);
    spin->set_activates_default(true);
    spin->set_width_chars(2);
  }
  hours.set_tooltip_text("Hour");
  minutes.set_tooltip_text("Minute");
  Gtk::Label colon(":");
  row.pack_start(hours, Gtk::PACK_SHRINK);
  row.pack_start(colon, Gtk::PACK_SHRINK);
  row.pack_start(minutes, Gtk::PACK_SHRINK);
  dialog.get_content_area()->pack_start(row);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("OK", Gtk::RESPONSE_OK)->get_style_context()->add_class("suggested-action");
  dialog.set_default_response(Gtk::RESPONSE_OK);
  dialog.show_all_children();
  if (co_await runDialog(dialog) != Gtk::RESPONSE_OK) co_return std::nullopt;
  // Takes over text that was typed but not yet turned into the value; a number out of range moves
  // to the nearer limit, such as 75 minutes to 59.
  hours.update();
  minutes.update();
  co_return std::make_pair(hours.get_value_as_int(), minutes.get_value_as_int());
}

}  // namespace qiv
