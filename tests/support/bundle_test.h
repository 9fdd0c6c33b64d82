// The gtest fixture of the tests that drive the real bundle: the
// accessibility bus for the whole suite, the X server for each test, and
// the ways into and out of the main window they all take. Header-only.
#pragma once

#include <gtest/gtest.h>

#include "support/accessibility_tree.h"
#include "support/bundle_process.h"

namespace qiv::test {

class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new AccessibilityBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  // A suite's own SetUp calls this first and returns on a fatal failure.
  void SetUp() override {
    ASSERT_NE(x_.display(), nullptr);
    ASSERT_TRUE(bus_->ready()) << "no accessibility bus";
  }

  static inline AccessibilityBus* bus_ = nullptr;
  XServer x_;
};

}  // namespace qiv::test
