/*
 * Checks the ways a dialog run by the runDialog() coroutine can end: by a response, by a click
 * outside it, or by dropping the task that waits for it. Each test pumps the main loop until the
 * dialog is mapped before acting on it. An answer resumes the coroutine on a later turn, so the
 * loop is pumped again before the answer is read.
 */
#include "presentation/widgets/dialogs/dialog_runner.h"

#include <gtest/gtest.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>
#include <gtkmm/window.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "support/async_test.h"
#include "support/root_window_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

class DialogRunnerTest : public test::RootWindowTest {};

TEST_F(DialogRunnerTest, AnswersTheButtonsResponseAndHidesTheDialog) {
  Gtk::Dialog dialog("Question", true);
  dialog.add_button("OK", Gtk::RESPONSE_OK);
  std::optional<int> answer;
  spawn([&]() -> Task<void> { answer = co_await runDialog(dialog); });
  ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.get_mapped(); }, std::chrono::seconds(5)));
  // The test never set a parent; runDialog() attached the dialog to the application window.
  EXPECT_EQ(dialog.get_transient_for(), &*window_);
  EXPECT_TRUE(dialog.get_modal());
  dialog.response(Gtk::RESPONSE_OK);
  dialog.response(Gtk::RESPONSE_CANCEL);  // only the first answer counts
  EXPECT_FALSE(answer) << "resumes on a later turn, not inside the signal";
  ASSERT_TRUE(test::runMainLoopUntil([&] { return answer.has_value(); }, std::chrono::seconds(5)));
  EXPECT_EQ(*answer, Gtk::RESPONSE_OK);
  EXPECT_FALSE(dialog.get_visible());
}

// A real pointer click on the application window, outside the dialog.
TEST_F(DialogRunnerTest, AClickOutsideClosesOnlyWhenAsked) {
  for (bool closeOnClickOutside : {true, false}) {
    SCOPED_TRACE(closeOnClickOutside);
    Gtk::Dialog dialog("Question", true);
    dialog.set_default_size(200, 100);
    std::optional<int> answer;
    spawn([&]() -> Task<void> {
      answer = co_await runDialog(dialog, DialogOptions{.closeOnClickOutside = closeOnClickOutside});
    });
    ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.get_mapped(); }, std::chrono::seconds(5)));
    test::runMainLoopFor(std::chrono::milliseconds(200));
    // The click comes from another process through the X server, and the main loop stands still
    // while the command runs. The pump that follows is what delivers it.
    ASSERT_EQ(std::system("xdotool mousemove 20 20 click 1"), 0);
    test::runMainLoopFor(std::chrono::milliseconds(500));
    if (closeOnClickOutside) {
      ASSERT_TRUE(answer);
      // A click outside is reported with the response GTK uses for a dialog closed through its
      // window.
      EXPECT_EQ(*answer, Gtk::RESPONSE_DELETE_EVENT);
    } else {
      EXPECT_FALSE(answer);
      // The dialog is still open and the coroutine refers to locals of this pass, so it is
      // answered before they go out of scope.
      dialog.response(Gtk::RESPONSE_CANCEL);
      ASSERT_TRUE(test::runMainLoopUntil([&] { return answer.has_value(); }, std::chrono::seconds(5)));
    }
  }
}

TEST_F(DialogRunnerTest, DroppingTheAwaitingTaskHidesTheDialog) {
  Gtk::Dialog dialog("Question", true);
  {
    // Nothing awaits this task, yet the dialog appears: the call itself starts it. Leaving the
    // block destroys the task while the dialog lives on.
    Task<int> pending = runDialog(dialog);
    ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.get_mapped(); }, std::chrono::seconds(5)));
  }
  EXPECT_FALSE(dialog.get_visible());
  dialog.response(Gtk::RESPONSE_OK);  // nobody listens any more
  test::runMainLoopFor(std::chrono::milliseconds(50));
}

}  // namespace
}  // namespace qiv
