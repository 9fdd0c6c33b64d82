/*
 * Checks the password rules as plain functions and then the dialog as a user meets it, with key
 * presses and clicks. The tables call validate() and estimateStrength() without a window. For the
 * rest, open() starts a coroutine that awaits the dialog's answer, waits until the dialog is drawn
 * and gives it the focus, which the typed keys need. The coroutine stores the result in `answer_`
 * and then sets `answered_`. Tests wait for that flag first, because a cancelled dialog also
 * leaves `answer_` empty.
 */
#include "presentation/widgets/dialogs/password_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/levelbar.h>
#include <gtkmm/window.h>

#include <optional>
#include <string>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/password_field.h"
#include "presentation/widgets/dialogs/password_strength_indicator.h"
#include "support/root_window_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using test::click;
using test::findButton;
using test::findLabel;
using test::findWidget;
using test::findWindow;
using test::pressKey;
using test::typeText;
using test::waitFor;

TEST(PasswordValidationTest, ChecksLengthInUtf16UnitsAndTheConfirmation) {
  constexpr const char* kEmpty = "Please enter a password";
  constexpr const char* kShort = "Password must be at least 4 characters";
  constexpr const char* kMismatch = "Passwords do not match";
  struct Case {
    bool create;
    std::string password, confirmation;
    std::optional<std::string> passwordError, confirmationError;
  };
  // The two fields are judged separately: "abc" against "abd" reports both the length and the
  // mismatch. Two empty texts match each other, so just the empty password is reported. Open mode
  // accepts a single character and ignores the confirmation.
  const Case cases[] = {
      {false, "x", "", std::nullopt, std::nullopt},
      {false, "", "", kEmpty, std::nullopt},
      {true, "", "", kEmpty, std::nullopt},
      {true, "abc", "abd", kShort, kMismatch},
      {true, "abcd", "", std::nullopt, kMismatch},
      {true, " pw ", " pw ", std::nullopt, std::nullopt},   // kept as typed
      {true, "a\U0001F600", "a\U0001F600", kShort, std::nullopt},  // 3 units: a and a surrogate pair
      {true, "\U0001F600\U0001F600", "\U0001F600\U0001F600", std::nullopt, std::nullopt},  // 4 units, 2 code points
      {true, "\u00e9\u00e9\u00e9", "\u00e9\u00e9\u00e9", kShort, std::nullopt},  // 6 bytes, 3 units
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    PasswordValidation v = PasswordDialog::validate(c.create, c.password, c.confirmation);
    EXPECT_EQ(v.password, c.passwordError);
    EXPECT_EQ(v.confirmation, c.confirmationError);
  }
}

TEST(PasswordStrengthTest, ScoresLengthInUtf16UnitsAndCharacterClasses) {
  struct Case {
    std::string text;
    int score;
  };
  // The rows fit a sum of length points and one point for each character class beyond the first.
  // Eight units earn one length point and 14 earn two, so "aaaa aaaa aaaa" with letters and spaces
  // gets 2 + 1 = 3. Sixteen units in four classes give 2 + 3 = 5, which is cut.
  const Case cases[] = {
      {"", 0},
      {"a", 0},
      {"aaaaaaaa", 1},
      {"aaaaAAA11", 3},             // 9 characters, three classes
      {"aaaaAAAA1111!!!!", 4},      // the sum 5 is cut to 4
      {"p\u00e4ssw\u00f6rd", 2},    // 8 units (10 bytes), lower and other
      {"\U0001F600\U0001F600\U0001F600\U0001F600", 1},  // 8 units, 4 code points, 16 bytes
      {"aaaa aaaa aaaa", 3},        // a space is another class
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PasswordStrengthIndicator::estimateStrength(c.text), c.score) << c.text;
  }
  EXPECT_STREQ(PasswordStrengthIndicator::label(0), "Very weak");
  EXPECT_STREQ(PasswordStrengthIndicator::label(4), "Strong");
  EXPECT_EQ(PasswordStrengthIndicator::color(2), 0xFFFBC02Du);
}

class PasswordDialogTest : public test::RootWindowTest {
 protected:
  // Opens the dialog and waits until it shows.
  PasswordDialog& open(bool create, std::optional<std::string> message = std::nullopt,
                       std::string path = "") {
    // Cleared before the dialog starts, so an answer from an earlier opening cannot pass for this
    // one's.
    answered_ = false;
    answer_.reset();
    // `create` wins over the other arguments, and a path wins over a message: a call with a path
    // shows no message, and a message goes with the fixed path below.
    if (create) {
      spawn([this]() -> Task<void> {
        answer_ = co_await PasswordDialog::showCreate(*window_, "/home/someone/Documents/qiv/database.qiv");
        answered_ = true;
      });
    } else if (!path.empty()) {
      // The coroutine goes on after open() has returned, until the dialog is answered, so it needs
      // copies of the path and the message and not references to the parameters.
      spawn([this, path]() -> Task<void> {
        answer_ = co_await PasswordDialog::showOpen(*window_, path, std::nullopt);
        answered_ = true;
      });
    } else {
      spawn([this, message]() -> Task<void> {
        answer_ = co_await PasswordDialog::showOpen(*window_, "/home/someone/db.qiv", message);
        answered_ = true;
      });
    }
    EXPECT_TRUE(waitFor([] { return findWindow<PasswordDialog>() != nullptr; }));
    PasswordDialog& dialog = *findWindow<PasswordDialog>();
    EXPECT_TRUE(test::waitUntilDrawn(dialog));
    EXPECT_TRUE(test::focusWindow(dialog));
    return dialog;
  }

  // Create mode has two fields of the same type, so the caption label inside a field tells them
  // apart.
  static PasswordField& field(PasswordDialog& dialog, const std::string& caption) {
    return *findWidget<PasswordField>(dialog, [&](PasswordField& f) { return findLabel(f, caption) != nullptr; });
  }
  static bool errorShown(Gtk::Widget& root, const std::string& text) {
    Gtk::Label* label = findLabel(root, text);
    // Finding the label is not enough: a hidden label is still in the widget tree, and only a
    // mapped one can be seen.
    return label != nullptr && label->get_mapped();
  }

  std::optional<PasswordDialogResult> answer_;
  bool answered_ = false;
};

TEST_F(PasswordDialogTest, OpenModeAcceptsAnyNonEmptyPasswordOnEnterAndShowsItsMessage) {
  PasswordDialog& dialog = open(false, std::string("The password is wrong, or this is not a qiv database. Please try again."));
  EXPECT_EQ(dialog.get_title(), "Enter Password");
  EXPECT_NE(findLabel(dialog, "The password is wrong, or this is not a qiv database. Please try again."), nullptr);
  EXPECT_NE(findLabel(dialog, "/home/someone/db.qiv"), nullptr);
  // Strength is rated for a new password, not for one that already exists.
  EXPECT_EQ(findWidget<PasswordStrengthIndicator>(dialog), nullptr);
  PasswordField& password = field(dialog, "Password");
  EXPECT_TRUE(password.entry().is_focus()) << "focused when the dialog opens";

  // Enter on the empty field must leave the dialog open with its error, so the same dialog can
  // take the next attempt. One character then suffices, as open mode has no minimum length.
  pressKey("Return");
  EXPECT_FALSE(answered_);
  EXPECT_TRUE(errorShown(dialog, "Please enter a password"));
  typeText("x");
  pressKey("Return");
  ASSERT_TRUE(waitFor([&] { return answered_; }));
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->password, "x");
}

TEST_F(PasswordDialogTest, CreateModeValidatesFromTheFirstSubmitOnAsTypedAndAnswersTheConfirmedPassword) {
  PasswordDialog& dialog = open(true);
  EXPECT_EQ(dialog.get_title(), "Set Database Password");
  EXPECT_NE(findLabel(dialog, "The password will be used to encrypt your database. If you forget it, the data "
                              "cannot be recovered."),
            nullptr);
  PasswordField& password = field(dialog, "Password");
  PasswordField& confirmation = field(dialog, "Confirm Password");
  auto* bar = findWidget<Gtk::LevelBar>(dialog);
  ASSERT_NE(bar, nullptr);
  EXPECT_DOUBLE_EQ(bar->get_value(), 0.0);

  // Goes into the password field, which has the focus when the dialog opens.
  typeText("abc");
  // The empty text and "abc" both score 0, yet the bar stands at 0.0 for the first and 0.2 for the
  // second, so a weak password can be told from none.
  EXPECT_DOUBLE_EQ(bar->get_value(), 0.2) << "a weak password fills one fifth";
  EXPECT_NE(findLabel(dialog, "Very weak"), nullptr);
  pressKey("Return");  // Enter in the password field neither submits nor validates
  EXPECT_FALSE(answered_);
  EXPECT_FALSE(errorShown(dialog, "Password must be at least 4 characters"));

  // The first real submit: both errors appear together and the dialog stays open. From here on,
  // the messages are updated with the text.
  ASSERT_TRUE(click(*findButton(dialog, "Create")));
  EXPECT_FALSE(answered_);
  EXPECT_TRUE(errorShown(dialog, "Password must be at least 4 characters"));
  EXPECT_TRUE(errorShown(dialog, "Passwords do not match"));

  ASSERT_TRUE(click(password.entry()));
  // Has to land behind the "abc" already there, since the confirmation typed later matches only
  // the joined text.
  typeText("D3fg");  // "abcD3fg": 7 characters, three classes
  EXPECT_NE(findLabel(dialog, "Fair"), nullptr);
  // Once shown, the messages follow the text: none stays beside a strength
  // that contradicts it.
  EXPECT_TRUE(waitFor([&] { return !errorShown(dialog, "Password must be at least 4 characters"); }));
  // The confirmation is still empty, so correcting the length clears one message and leaves the
  // other.
  EXPECT_TRUE(errorShown(dialog, "Passwords do not match"));
  ASSERT_TRUE(click(confirmation.entry()));
  typeText("abcD3fg");
  EXPECT_TRUE(waitFor([&] { return !errorShown(dialog, "Passwords do not match"); }));
  EXPECT_FALSE(answered_) << "typing never submits";
  // In the confirmation field Enter submits, unlike in the password field above.
  pressKey("Return");
  ASSERT_TRUE(waitFor([&] { return answered_; }));
  ASSERT_TRUE(answer_);
  EXPECT_EQ(answer_->password, "abcD3fg");
}

TEST_F(PasswordDialogTest, EachToggleShowsOnlyItsOwnFieldAndCancelAnswersNone) {
  PasswordDialog& dialog = open(true);
  PasswordField& password = field(dialog, "Password");
  PasswordField& confirmation = field(dialog, "Confirm Password");
  EXPECT_FALSE(password.entry().get_visibility());
  EXPECT_FALSE(confirmation.entry().get_visibility());
  // The button inside a password field is its visibility toggle. Clicking the second field's
  // toggle would expose a state shared by both fields.
  ASSERT_TRUE(click(*findWidget<Gtk::Button>(confirmation)));
  EXPECT_TRUE(confirmation.entry().get_visibility());
  EXPECT_FALSE(password.entry().get_visibility());

  ASSERT_TRUE(click(*findButton(dialog, "Cancel")));
  ASSERT_TRUE(waitFor([&] { return answered_; }));
  // Cancel completes the coroutine with no value; `answered_` is what separates this from a dialog
  // still waiting.
  EXPECT_FALSE(answer_);
}

TEST_F(PasswordDialogTest, AClickOutsideDoesNotCloseIt) {
  PasswordDialog& dialog = open(false);
  // The click's events are handled when xdotool returns.
  ASSERT_TRUE(test::xdotool("mousemove 790 590 click 1"));
  EXPECT_FALSE(answered_);
  // Cancel must still be there to click, which shows that the dialog stayed open and usable. It
  // also ends the coroutine, which writes to members of this fixture and so must finish before the
  // test does.
  ASSERT_TRUE(click(*findButton(dialog, "Cancel")));
  ASSERT_TRUE(waitFor([&] { return answered_; }));
}

// A long path wraps between any two characters without an inserted hyphen
// (which would read as part of a file name), and the buttons follow the
// content with no blank band above them.
TEST_F(PasswordDialogTest, ALongPathWrapsWithoutHyphensAndTheButtonsFollowTheContent) {
  const std::string path =
      "/home/someone/Documents/some-rather-long-folder-name/another_long_folder_name/projects2026/database.qiv";
  PasswordDialog& dialog = open(false, std::nullopt, path);
  Gtk::Label* label = findLabel(dialog, path);
  ASSERT_NE(label, nullptr);
  // The line count and the attributes are read through Pango's C interface, from the layout the
  // label really draws.
  PangoLayout* layout = label->get_layout()->gobj();
  EXPECT_GT(pango_layout_get_line_count(layout), 1) << "the path wraps";
  bool hyphensOff = false;
  if (PangoAttrList* attributes = pango_layout_get_attributes(layout)) {
    // A new iterator stands at the first range of the text, so the attribute is looked up at the
    // start of the path. The iterator has to be destroyed here, while the attribute stays with the
    // list.
    PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
    PangoAttribute* hyphens = pango_attr_iterator_get(it, PANGO_ATTR_INSERT_HYPHENS);
    // The attribute must be present with the value 0. When it is missing, Pango may insert hyphens
    // at breaks, so a null result counts as a failure.
    hyphensOff = hyphens != nullptr && reinterpret_cast<PangoAttrInt*>(hyphens)->value == 0;
    pango_attr_iterator_destroy(it);
  }
  EXPECT_TRUE(hyphensOff);

  Gtk::Button* cancel = findButton(dialog, "Cancel");
  ASSERT_NE(cancel, nullptr);
  int buttonsTop = 0, unused = 0, labelBottom = 0;
  cancel->translate_coordinates(dialog, 0, 0, unused, buttonsTop);
  // Translating the point at the label's full height gives its bottom edge in dialog coordinates,
  // comparable with the top of the button.
  label->translate_coordinates(dialog, 0, label->get_allocated_height(), unused, labelBottom);
  int fieldBottom = 0;
  PasswordField& password = field(dialog, "Password");
  password.translate_coordinates(dialog, 0, password.get_allocated_height(), unused, fieldBottom);
  // The gap is measured from whichever ends lower. With content ending at 200, the buttons may
  // start at 216 at the latest.
  const int contentBottom = std::max(labelBottom, fieldBottom);
  EXPECT_LE(buttonsTop - contentBottom, 16) << "no blank band above the buttons";
  EXPECT_TRUE(test::saveScreenshot(dialog, QIV_SCREENSHOT_DIR "/password-dialog-long-path.png"));
  ASSERT_TRUE(click(*cancel));
  ASSERT_TRUE(waitFor([&] { return answered_; }));
}

}  // namespace
}  // namespace qiv
