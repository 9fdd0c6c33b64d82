// A fixture for dialog tests: an 800x600 window at the screen's corner,
// shown and set as the application window for the length of each test.
// Main loop only. Header-only.
#pragma once

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <chrono>
#include <optional>

#include "presentation/widgets/root_window.h"
#include "support/ui_driver.h"

namespace qiv::test {

class RootWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(initGtkForTests()) << "needs an X display"; }
  void SetUp() override {
    window_.emplace();
    window_->set_default_size(800, 600);
    window_->move(0, 0);
    window_->show();
    setRootWindow(&*window_);
    ASSERT_TRUE(waitFor([&] { return window_->get_mapped(); }));
  }
  void TearDown() override {
    closeDialogs();  // one left open by a failed test would hold the next test's input
    setRootWindow(nullptr);
    window_.reset();
  }

  std::optional<Gtk::Window> window_;
};

}  // namespace qiv::test
