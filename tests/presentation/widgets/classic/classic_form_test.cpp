/*
 * Covers the classic form kit on two levels: its size arithmetic, called as plain functions, and
 * its checkbox, spin box and rows, placed in a real GTK window and driven with clicks, keys and
 * resizes. The fixture owns one window and one set of metrics. A test builds its widgets, hands
 * the outermost one to show(), which waits for it to be drawn, and sends input only after that.
 * Callbacks record what they were asked in locals of the test body, and the tests wait on those
 * records before they judge what a widget shows.
 */
#include "presentation/widgets/classic/classic_form.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <memory>

#include "presentation/providers/app_settings.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

TEST(ClassicMetricsTest, GrowWithTheInterfaceFont) {
  struct Case {
    double font, scale, labelWidth, controlHeight;
  };
  // At 14 the scale is 1. The scale follows the font between 1 and 1.6: 21 / 14 gives 1.5, 28 / 14
  // would give 2 but is cut to 1.6, and 10 stays at 1. The label width has no such floor, so 10
  // shrinks it to about 91. The control height runs from 30 to 64: at 35 it would be 75 and is
  // held at 64.
  for (const Case& c : {Case{14, 1.0, 128, 30}, Case{21, 1.5, 192, 45}, Case{28, 1.6, 256, 60},
                        Case{10, 1.0, 128.0 * 10 / 14, 30}, Case{35, 1.6, 320, 64}}) {
    EXPECT_DOUBLE_EQ(classicUiScale(c.font), c.scale) << c.font;
    EXPECT_DOUBLE_EQ(classicLabelWidth(c.font), c.labelWidth) << c.font;
    EXPECT_DOUBLE_EQ(classicControlHeight(c.font), c.controlHeight) << c.font;
  }
  ClassicButtonStyle wide = classicButtonStyle(21, false), compact = classicButtonStyle(21, true);
  EXPECT_DOUBLE_EQ(wide.minWidth, 144);
  EXPECT_DOUBLE_EQ(wide.minHeight, 54);
  EXPECT_DOUBLE_EQ(wide.horizontalPadding, 24);
  // The compact style drops the minimum width altogether and pads less than the wide one at the
  // same font, 18 against 24.
  EXPECT_DOUBLE_EQ(compact.minWidth, 0);
  EXPECT_DOUBLE_EQ(compact.horizontalPadding, 18);

  AppSettings settings;
  settings.chromeFontScale = 1.5;
  // Both factors multiply the base size of 14: 14 * 1.5 is 21 from the setting, and 14 * 1.25 is
  // 17.5 from the second argument with default settings.
  EXPECT_DOUBLE_EQ(classicUiFontSize(settings, 1.0), 21) << "the interface scale reaches the kit";
  EXPECT_DOUBLE_EQ(classicUiFontSize(AppSettings{}, 1.25), 17.5) << "and so does the desktop's text scaling";
}

TEST(ClassicMetricsTest, RowsStackWhenTheLabelTakesMoreThanFortyFivePercent) {
  // The comparison is strict. 128 / 0.45 is about 284.4, where the label takes exactly its share
  // and stays beside the control; one pixel less and it stacks. Without a width there is no share
  // to exceed, and compact stacks even at 2000.
  EXPECT_FALSE(classicFieldStacked(false, std::nullopt, 128)) << "unbounded";
  EXPECT_FALSE(classicFieldStacked(false, 128 / 0.45, 128)) << "exactly 45 %";
  EXPECT_TRUE(classicFieldStacked(false, 128 / 0.45 - 1, 128));
  EXPECT_TRUE(classicFieldStacked(true, 2000.0, 128)) << "compact";
}

class ClassicFormTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object exists, because the Gtk::Window member can only be
  // constructed after GTK is initialised.
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  // Returns after the window is mapped and the widget drawn, so that clicks and coordinates meet a
  // finished layout. The width is only the initial size; a test that wants another one later has
  // to resize the window.
  void show(Gtk::Widget& widget, int width = 500) {
    window_.set_default_size(width, 200);
    window_.add(widget);
    window_.show_all();
    test::waitFor([&] { return window_.get_mapped(); });
    EXPECT_TRUE(test::waitUntilDrawn(widget));
  }
  // Closed before the window goes: a closed window's controls hand
  // nothing to handlers of the test body that has ended.
  void TearDown() override { window_.hide(); }
  Gtk::Window window_;
  ClassicMetrics metrics_;
};

TEST_F(ClassicFormTest, ACheckboxShowsItsOwnersAnswerAndWithoutAHandlerIgnoresClicks) {
  std::vector<bool> asked;
  bool owner = false;
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  // Declared before it is assigned because the handler captures the pointer by reference and calls
  // setValue() through it. By the time a click runs the handler, the pointer is set.
  ClassicCheckbox* live = nullptr;
  live = Gtk::make_managed<ClassicCheckbox>(metrics_, "Live", "Described", [&](bool value) {
    asked.push_back(value);
    owner = value;
    live->setValue(owner);
  });
  auto* refusing = Gtk::make_managed<ClassicCheckbox>(metrics_, "Refusing", std::nullopt, [&](bool value) {
    asked.push_back(value);  // the owner keeps it off
  });
  // A null handler makes the whole row insensitive, as the last check shows, not merely deaf to
  // clicks.
  auto* inert = Gtk::make_managed<ClassicCheckbox>(metrics_, "Inert", "Greyed", nullptr);
  box->pack_start(*live);
  box->pack_start(*refusing);
  box->pack_start(*inert);
  show(*box);

  ASSERT_TRUE(test::click(live->box()));
  ASSERT_TRUE(test::waitFor([&] { return asked.size() == 1; }));
  EXPECT_TRUE(asked[0]);
  EXPECT_TRUE(live->box().get_active());
  ASSERT_TRUE(test::click(refusing->box()));
  ASSERT_TRUE(test::waitFor([&] { return asked.size() == 2; }));
  EXPECT_TRUE(asked[1]);
  EXPECT_FALSE(refusing->box().get_active()) << "shows the owner's value, not the click";
  // The result is not asserted, since the click lands on an insensitive box; what counts is that
  // the number of questions stays at two.
  test::click(inert->box());
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_FALSE(inert->box().get_active());
  EXPECT_FALSE(inert->is_sensitive());
}

TEST_F(ClassicFormTest, AnEditableSpinBoxTakesDigitsOnlyAndReportsEnter) {
  std::vector<std::string> submitted;
  int ups = 0;
  ClassicSpinBox::Options options;
  options.editable = true;
  options.unit = "pt";
  options.onUp = [&] { ++ups; };
  options.onSubmitted = [&](const std::string& text) { submitted.push_back(text); };
  auto* spin = Gtk::make_managed<ClassicSpinBox>(metrics_, options);
  show(*spin);
  ASSERT_NE(spin->field(), nullptr);
  // Typed keys go to the focused widget of the focused window, so both must have focus before the
  // typing starts.
  test::focusWindow(window_);
  spin->field()->grab_focus();
  test::typeText("1a-2.x3");
  test::pressKey("Return");
  ASSERT_TRUE(test::waitFor([&] { return !submitted.empty(); }));
  EXPECT_EQ(submitted.back(), "123");
  spin->field()->set_text("");
  // The last argument is the insertion position, which GTK takes by reference and moves on, so it
  // needs a real int. The temporary pointer lives until the end of the statement. The field was
  // emptied first, otherwise the earlier 123 would still be in the text.
  spin->field()->insert_text("4+5e6", 5, *std::make_unique<int>(0));
  EXPECT_EQ(spin->text(), "456") << "pasted text is filtered too";
  ASSERT_TRUE(test::click(spin->upArrow()));
  ASSERT_TRUE(test::waitFor([&] { return ups == 1; }));

  // Default options give a display-only box: there is no entry to reach through field(), yet
  // setText() and text() still work.
  ClassicSpinBox::Options display;
  auto* shown = Gtk::make_managed<ClassicSpinBox>(metrics_, display);
  shown->setText("10");
  EXPECT_EQ(shown->field(), nullptr);
  EXPECT_EQ(shown->text(), "10");
  EXPECT_FALSE(shown->upArrow().is_sensitive()) << "no handler, no action";
}

TEST_F(ClassicFormTest, ARowLinesItsControlUpWithTheLabelColumnOrStacksWhenNarrow) {
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  auto* first = Gtk::make_managed<Gtk::Label>("first");
  auto* second = Gtk::make_managed<Gtk::Label>("second");
  ClassicField::Options labelled;
  labelled.label = "Size";
  auto* named = Gtk::make_managed<ClassicField>(metrics_, labelled, *first);
  auto* unnamed = Gtk::make_managed<ClassicField>(metrics_, ClassicField::Options{}, *second);
  rows->pack_start(*named);
  rows->pack_start(*unnamed);
  show(*rows, 600);
  EXPECT_FALSE(named->stacked());
  EXPECT_TRUE(test::findLabel(*named, "Size:"));
  int x1 = 0, x2 = 0, y = 0;
  // Both left edges are measured in window coordinates. Equal values show that the row without a
  // label still reserves the column, and the lower bound shows that the controls start after it,
  // not at the window's edge.
  first->translate_coordinates(window_, 0, 0, x1, y);
  second->translate_coordinates(window_, 0, 0, x2, y);
  EXPECT_EQ(x1, x2) << "an empty label keeps its cell";
  EXPECT_GE(x1, 120);

  window_.resize(200, 200);  // 128 is more than 45 % of 200
  ASSERT_TRUE(test::waitFor([&] { return named->stacked(); }));
}

TEST_F(ClassicFormTest, ARowDestroyedWithItsRelayoutPendingIsNotTouchedAgain) {
  auto* label = Gtk::make_managed<Gtk::Label>("control");
  ClassicField::Options labelled;
  labelled.label = "Size";
  // Held by unique_ptr, not managed, so that the test itself picks the moment of destruction.
  auto field = std::make_unique<ClassicField>(metrics_, labelled, *label);
  auto* indented = Gtk::make_managed<Gtk::Label>("indented");
  auto indent = std::make_unique<ClassicFieldIndent>(metrics_, *indented);
  auto* rows = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL);
  rows->pack_start(*field);
  rows->pack_start(*indent);
  show(*rows, 600);
  ASSERT_FALSE(field->stacked());
  // Narrow allocations ask both for a relayout on the next idle turn; the
  // widgets go before it comes.
  for (Gtk::Widget* widget : {static_cast<Gtk::Widget*>(field.get()), static_cast<Gtk::Widget*>(indent.get())}) {
    int minimum = 0, natural = 0;
    // GTK expects a widget to be asked for its preferred size before it is given an allocation,
    // and warns otherwise.
    widget->get_preferred_width(minimum, natural);
    widget->get_preferred_height(minimum, natural);
    Gtk::Allocation narrow(0, 0, 100, natural);
    widget->size_allocate(narrow);
  }
  rows->remove(*field);
  rows->remove(*indent);
  field.reset();
  indent.reset();
  // Runs the idle turn that the narrow allocations asked for. A callback still bound to either row
  // would now reach a destroyed widget.
  test::runWhatIsDue();
}

}  // namespace
}  // namespace qiv
