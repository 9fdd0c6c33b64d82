/*
 * Opens the about dialog on a container that points at the bundle directory of the build, and
 * checks its headline, its font licences and its height. The version reaches the headline some
 * turns after construction, so one test pumps the main loop for it and another destroys the dialog
 * first.
 */
#include "presentation/widgets/dialogs/about_dialog.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>
#include <gtkmm/textview.h>

#include <filesystem>
#include <memory>

#include "presentation/widgets/app_info.h"
#include "presentation/providers/engine_providers.h"
#include "presentation/providers/provider_container.h"
#include "support/async_test.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

class AboutDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }
  void SetUp() override { container_.overrideWith(bundleDirectoryProvider, std::filesystem::path(QIV_BUNDLE_DIR)); }
  // Outlives the dialogs, which are locals of the test bodies and hold on to it while their
  // version is on the way.
  ProviderContainer container_;
};

TEST_F(AboutDialogTest, ShowsQivAtOnceAndTheVersionWhenKnown) {
  QivAboutDialog dialog(container_);
  EXPECT_EQ(dialog.headlineForTesting(), "Qiv");
  ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.headlineForTesting() != "Qiv"; }, 5s));
  EXPECT_EQ(dialog.headlineForTesting(), "Qiv " + appVersion());
  // Needed beside the comparison above: with an empty version, a headline of "Qiv " would satisfy
  // both earlier checks.
  EXPECT_FALSE(appVersion().empty());
}

TEST_F(AboutDialogTest, ClosingBeforeTheVersionArrivesDropsIt) {
  { QivAboutDialog dialog(container_); }
  test::runMainLoopFor(100ms);  // the late answer finds no dialog
}

TEST_F(AboutDialogTest, ListsTheLicenceOfEveryBundledFontFamily) {
  QivAboutDialog dialog(container_);
  dialog.licencesForTesting().set_expanded(true);
  std::vector<Gtk::Widget*> rows = dialog.licenceListForTesting().get_children();
  ASSERT_EQ(rows.size(), 10u) << "a name and a text per family";
  EXPECT_EQ(dynamic_cast<Gtk::Label*>(rows[0])->get_text(), "JetBrains Mono");
  // Children alternate between name and text, so ten rows are five families and the texts sit at
  // the odd indexes. Each text view is wrapped in a single-child container.
  for (std::size_t i = 1; i < rows.size(); i += 2) {
    auto* text = dynamic_cast<Gtk::TextView*>(dynamic_cast<Gtk::Bin*>(rows[i])->get_child());
    ASSERT_NE(text, nullptr);
    EXPECT_GT(text->get_buffer()->get_text().size(), 200u) << "row " << i;
  }
}

// With every licence open the dialog still fits a 1000-pixel screen: the
// texts scroll inside it.
TEST_F(AboutDialogTest, OpenLicencesScrollWithinABoundedHeight) {
  QivAboutDialog dialog(container_);
  // The qualified name calls GTK's own show, whatever the dialog class may declare under that
  // name.
  dialog.Gtk::Dialog::show();
  dialog.licencesForTesting().set_expanded(true);
  ASSERT_TRUE(test::runMainLoopUntil([&] { return dialog.licenceListForTesting().get_mapped(); }, 5s));
  test::runMainLoopFor(300ms);
  int minimum = 0, natural = 0;
  // Asks for the height at the width the dialog really has, as wrapped text changes height with
  // width. Both the wish and the actual allocation must stay under the limit.
  dialog.get_preferred_height_for_width(dialog.get_allocated_width(), minimum, natural);
  EXPECT_LT(natural, 900);
  EXPECT_LT(dialog.get_allocated_height(), 900);
  int listMinimum = 0, listNatural = 0;
  dialog.licenceListForTesting().get_preferred_height(listMinimum, listNatural);
  EXPECT_GT(listNatural, 500) << "the list itself is longer than what shows";
  EXPECT_TRUE(test::saveScreenshot(dialog, QIV_SCREENSHOT_DIR "/about-dialog-licences.png"));
}

}  // namespace
}  // namespace qiv
