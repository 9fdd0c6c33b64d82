// The note editor's toolbar in a real window under Xvfb: at any width every
// command is either in the row or in the "More" menu, and the menu's items
// act as the row's buttons do.
#include "presentation/widgets/task_editor/editor_toolbar.h"

#include <gtest/gtest.h>
#include <gtkmm/checkmenuitem.h>
#include <gtkmm/window.h>

#include <algorithm>

#include "support/ui_driver.h"

namespace qiv {
namespace {

bool holds(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class EditorToolbarTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(test::initGtkForTests()) << "needs an X display"; }

  void SetUp() override {
    EditorToolbar::Actions actions;
    actions.insertImage = [this] { ++imagesAsked_; };
    actions.toggleVoiceMemo = [] {};
    toolbar_ = std::make_unique<EditorToolbar>(controller_, actions);
    window_.add(*toolbar_);
    window_.show_all();
  }

  // Gives the window `width` and waits until the toolbar has taken it and
  // settled whether "More" shows.
  void resize(int width) {
    window_.resize(width, 60);
    ASSERT_TRUE(test::waitFor([&] {
      return toolbar_->get_allocated_width() == width &&
             more().get_visible() == !toolbar_->overflowNamesForTesting().empty();
    })) << width;
  }

  // The "More" button, shown or not.
  Gtk::Button& more() {
    return *dynamic_cast<Gtk::Button*>(
        test::findWidgets(*toolbar_, [](Gtk::Widget& w) { return w.get_tooltip_text() == "More commands"; }).at(0));
  }

  PendingStyleQuillController controller_;
  Gtk::Window window_;
  std::unique_ptr<EditorToolbar> toolbar_;
  int imagesAsked_ = 0;
};

TEST_F(EditorToolbarTest, WhatDoesNotFitIsReachedThroughTheMoreMenu) {
  resize(1600);
  EXPECT_TRUE(toolbar_->overflowNamesForTesting().empty());
  EXPECT_FALSE(more().get_visible());

  // About the room the editor has beside the outline in a 1280-pixel window,
  // and the narrowest compact window.
  for (int width : {760, 360}) {
    SCOPED_TRACE(width);
    resize(width);
    const std::vector<std::string> hidden = toolbar_->overflowNamesForTesting();
    EXPECT_TRUE(holds(hidden, "Insert image"));
    EXPECT_TRUE(holds(hidden, "Record voice memo"));
    EXPECT_TRUE(more().get_visible());
    // Everything in the row is drawn whole.
    for (Gtk::Widget* button : test::findByTooltip(*toolbar_, "Undo")) EXPECT_TRUE(button->get_child_visible());
    for (Gtk::Widget* button : test::findByTooltip(*toolbar_, "Insert image")) {
      EXPECT_FALSE(button->get_child_visible());
    }
  }

  ASSERT_TRUE(test::click(more()));
  Gtk::MenuItem* item = nullptr;
  ASSERT_TRUE(test::waitFor([&] {
    Gtk::Window* menu = nullptr;
    for (Gtk::Window* shown : Gtk::Window::list_toplevels()) {
      if (shown->get_visible() && shown != &window_) menu = shown;
    }
    if (menu == nullptr) return false;
    item = test::findWidget<Gtk::MenuItem>(*menu, [](Gtk::MenuItem& candidate) {
      return candidate.get_label() == "Insert image";
    });
    return item != nullptr;
  })) << "the menu offers Insert image";
  item->activate();
  EXPECT_EQ(imagesAsked_, 1);
  test::closeDialogs();

  resize(1600);
  EXPECT_TRUE(toolbar_->overflowNamesForTesting().empty());
  for (Gtk::Widget* button : test::findByTooltip(*toolbar_, "Insert image")) EXPECT_TRUE(button->get_child_visible());
}

}  // namespace
}  // namespace qiv
