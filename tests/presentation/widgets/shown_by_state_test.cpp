#include "presentation/widgets/shown_by_state.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "support/ui_driver.h"

namespace qiv {
namespace {

// What its owner's state hid stays hidden through a later show_all() of a
// parent (a layout switch, a page shown again); shown again, it brings its
// children along, except those hidden by their own state.
TEST(ShownByStateTest, AWidgetHiddenByItsStateSurvivesAParentsShowAll) {
  ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
  Gtk::Window window;
  Gtk::Box page(Gtk::ORIENTATION_VERTICAL);
  Gtk::Label always("always");
  Gtk::Box errorRow(Gtk::ORIENTATION_HORIZONTAL);
  Gtk::Label errorText("could not play");
  Gtk::Label errorDetail("detail");
  errorRow.pack_start(errorText);
  errorRow.pack_start(errorDetail);
  page.pack_start(always);
  page.pack_start(errorRow);
  window.add(page);

  showWhen(errorRow, false);
  showWhen(errorDetail, false);
  window.show_all();
  ASSERT_TRUE(test::waitFor([&] { return window.get_mapped(); }));
  EXPECT_TRUE(always.get_visible());
  EXPECT_FALSE(errorRow.get_visible());

  showWhen(errorRow, true);
  EXPECT_TRUE(errorRow.get_visible());
  EXPECT_TRUE(errorText.get_visible()) << "its children come with it";
  EXPECT_FALSE(errorDetail.get_visible()) << "except one its state hides";

  showWhen(errorRow, false);
  window.show_all();
  EXPECT_FALSE(errorRow.get_visible());
  window.remove();
}

}  // namespace
}  // namespace qiv
