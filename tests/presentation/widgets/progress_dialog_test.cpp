/*
 * Opens a modal progress dialog over the root window and tries to dismiss it in three ways before
 * closing it through its own object. The outside click is a real pointer click, while Escape and
 * the close request are built as GDK events and handed straight to GTK, so they depend on neither
 * keyboard focus nor a window manager.
 */
#include "presentation/widgets/dialogs/progress_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <optional>

#include "presentation/widgets/root_window.h"
#include "support/async_test.h"
#include "support/root_window_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

class ProgressDialogTest : public test::RootWindowTest {};

// Only the command that opened it may end it: a click on the window
// outside, Escape and a close request all leave it up.
TEST_F(ProgressDialogTest, StaysOpenUntilClosedByItsCommand) {
  ProgressDialog progress("Compacting database...");
  progress.open();
  Gtk::Dialog& dialog = progress.dialog();
  ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.get_mapped(); }));
  EXPECT_TRUE(dialog.get_modal());
  EXPECT_EQ(dialog.get_transient_for(), &*window_);
  ASSERT_TRUE(test::waitUntilDrawn(dialog));

  ASSERT_TRUE(test::xdotool("mousemove 20 20 click 1"));  // returns with the click delivered
  EXPECT_TRUE(dialog.get_visible()) << "a click outside";

  GdkEvent* escape = gdk_event_new(GDK_KEY_PRESS);
  // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
  escape->key.window = GDK_WINDOW(g_object_ref(dialog.get_window()->gobj()));
  escape->key.keyval = GDK_KEY_Escape;
  gdk_event_set_device(escape, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  gtk_main_do_event(escape);
  gdk_event_free(escape);
  GdkEvent* close = gdk_event_new(GDK_DELETE);
  close->any.window = GDK_WINDOW(g_object_ref(dialog.get_window()->gobj()));
  gtk_main_do_event(close);
  gdk_event_free(close);
  // Lets handlers queued by the two events run, so a delayed close would show in the checks below.
  test::runWhatIsDue();
  EXPECT_TRUE(dialog.get_visible()) << "Escape or a close request";
  EXPECT_TRUE(progress.isOpen());

  progress.close();
  EXPECT_FALSE(dialog.get_visible());
  EXPECT_FALSE(progress.isOpen());
}

}  // namespace
}  // namespace qiv
