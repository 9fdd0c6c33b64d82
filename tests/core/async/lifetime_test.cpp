#include "core/async/lifetime.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/async/spawn.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using test::ManualEvent;

TEST(LifetimeTest, TokensReportTheirGuardsLife) {
  EXPECT_FALSE(LifetimeToken().alive());

  LifetimeToken kept;
  {
    LifetimeGuard guard;
    kept = guard.token();
    LifetimeToken copy = kept;
    EXPECT_TRUE(kept.alive());
    EXPECT_TRUE(copy.alive());
  }
  EXPECT_FALSE(kept.alive());
}

// Owned by the test; its coroutine comes back after the owner may be gone.
class Owner {
 public:
  explicit Owner(int& touched) : touched_(touched) {}

  void startWaiting(ManualEvent& event) {
    spawn([this, &event, alive = lifetime_.token()]() -> Task<void> {
      co_await event;
      if (!alive.alive()) {
        co_return;
      }
      ++touched_;
    });
  }

 private:
  int& touched_;
  LifetimeGuard lifetime_;
};

TEST(LifetimeTest, CoroutineSkipsItsOwnerOnceTheOwnerIsGone) {
  int touched = 0;
  ManualEvent kept;
  ManualEvent dropped;
  auto owner = std::make_unique<Owner>(touched);
  owner->startWaiting(kept);
  kept.set();
  EXPECT_EQ(touched, 1);

  owner->startWaiting(dropped);
  owner.reset();
  dropped.set();  // ASan reports a use after free if the check is missed
  EXPECT_EQ(touched, 1);
}

}  // namespace
}  // namespace qiv
