/*
 * Drives a provider container through plain values, values derived from them, overrides and
 * asynchronous families keyed by an integer. The providers are constants shared by the tests,
 * while their state lives in the container, so a test that makes its own container starts from the
 * initial values again. A change goes in through a controller, reaches what watches it, and comes
 * out through a callback or a later read. Family results need the main loop, so tests pump it
 * before they expect a value.
 */
#include "presentation/providers/provider_container.h"

#include <gtest/gtest.h>

#include <string>

#include "support/main_loop_pump.h"
#include "support/manual_event.h"
#include "support/slow_frames.h"

namespace qiv {
namespace {

const ValueProvider<int> counterProvider("counterProvider", 0);
const ValueProvider<std::string> textProvider("textProvider", "");
// Counts builds across the whole program, so a test that checks it must zero it first.
int doubledBuilds = 0;
// The watch inside the builder is what ties the result to the counter: after the counter changes,
// a read has to see a new build.
const Provider<int> doubledProvider("doubledProvider", [](ProviderRef& ref) {
  ++doubledBuilds;
  return ref.watch(counterProvider) * 2;
});
const Provider<bool> evenProvider("evenProvider",
                                  [](ProviderRef& ref) { return ref.watch(counterProvider) % 2 == 0; });

int loads = 0;
const FamilyProvider<std::string> lengthFamily("lengthFamily", /*autoDispose=*/true,
                                               [](ProviderRef ref, std::int64_t key) -> Task<std::string> {
                                                 ++loads;
                                                 co_return ref.watch(textProvider) + "#" + std::to_string(key);
                                               });
const FamilyProvider<int> keptFamily("keptFamily", /*autoDispose=*/false,
                                     [](ProviderRef ref, std::int64_t key) -> Task<int> {
                                       // Thrown inside the coroutine, so it ends up in the entry's
                                       // state and not at the caller that asked for the entry.
                                       if (key < 0) throw std::runtime_error("negative");
                                       co_return static_cast<int>(key) + ref.watch(counterProvider);
                                     });

TEST(ProviderContainerTest, AValueSetToAnEqualValueNotifiesNobody) {
  ProviderContainer container;
  int told = 0;
  sigc::connection c = container.listen(counterProvider, [&] { ++told; });
  ValueController<int>& counter = container.controller(counterProvider);
  // Zero is already the initial value, so nothing changed and the listener stays silent.
  counter.value(0);
  EXPECT_EQ(told, 0);
  counter.value(3);
  counter.value(3);
  EXPECT_EQ(told, 1);
  EXPECT_EQ(container.read(counterProvider), 3);
  c.disconnect();
}

TEST(ProviderContainerTest, DerivedProvidersRebuildAndTellOnlyWhenTheirValueChanges) {
  ProviderContainer container;
  doubledBuilds = 0;
  EXPECT_EQ(container.read(doubledProvider), 0);
  int evenTold = 0;
  sigc::connection c = container.listen(evenProvider, [&] { ++evenTold; });
  // Going from 0 to 2 turns the doubled value from 0 into 4 but leaves evenness true, so the
  // listener on evenness must hear nothing although its source changed.
  container.controller(counterProvider).value(2);
  EXPECT_EQ(container.read(doubledProvider), 4);
  EXPECT_EQ(doubledBuilds, 2);
  EXPECT_EQ(evenTold, 0);  // still even
  container.controller(counterProvider).value(3);
  EXPECT_EQ(evenTold, 1);
  c.disconnect();
}

TEST(ProviderContainerTest, OverridesAnswerTheirValueWithoutBuilding) {
  ProviderContainer container;
  container.overrideWith(doubledProvider, 42);
  doubledBuilds = 0;
  EXPECT_EQ(container.read(doubledProvider), 42);
  EXPECT_EQ(doubledBuilds, 0);
}

TEST(ProviderContainerTest, FamilyEntriesLoadAsynchronouslyAndReloadWithWhatTheyWatch) {
  ProviderContainer container;
  loads = 0;
  int told = 0;
  // The subscription has to stay in scope: this family drops entries nobody watches.
  FamilySubscription watch = container.watch(lengthFamily, std::int64_t{7}, [&] { ++told; });
  EXPECT_TRUE(container.read(lengthFamily, std::int64_t{7}).isLoading());
  ASSERT_TRUE(test::pumpUntil([&] { return container.read(lengthFamily, std::int64_t{7}).hasValue(); }));
  EXPECT_EQ(container.read(lengthFamily, std::int64_t{7}).value(), "#7");
  container.controller(textProvider).value("x");
  ASSERT_TRUE(test::pumpUntil([&] {
    auto v = container.read(lengthFamily, std::int64_t{7});
    return v.hasValue() && v.value() == "x#7";
  }));
  EXPECT_EQ(loads, 2);
  EXPECT_GE(told, 3);  // loaded, loading again, reloaded
}

// A value is handed over from the loop, and the loop is never idle while an
// animation's frames take longer to draw than the refresh interval: the
// value arrives all the same, and so does the sweep of what nobody watches.
TEST(ProviderContainerTest, ValuesArriveAndUnwatchedEntriesGoWhileFramesAreSlow) {
  ProviderContainer container;
  test::SlowFrames frames;
  // Key 9 is held by a subscription while key 10 below is merely read, which lets one test check
  // both delivery and sweep.
  FamilySubscription watch = container.watch(lengthFamily, std::int64_t{9}, [] {});
  EXPECT_TRUE(test::pumpUntil([&] { return container.read(lengthFamily, std::int64_t{9}).hasValue(); }));
  (void)container.read(lengthFamily, std::int64_t{10});
  EXPECT_TRUE(test::pumpUntil([&] { return !container.containsEntry(lengthFamily, std::int64_t{10}); }));
}

// A load that waits: what it watched changes meanwhile, so its answer is
// dropped and only the newer run's answer is seen.
test::ManualEvent* firstLoadGate = nullptr;
// The builder captures nothing and reaches the gate through the global pointer, so a test has to
// set the pointer before its first watch.
const FamilyProvider<std::string> slowFamily("slowFamily", /*autoDispose=*/false,
                                             [](ProviderRef ref, std::int64_t key) -> Task<std::string> {
                                               // Watched before the wait, so a text change can
                                               // overtake a run that is still suspended.
                                               std::string text = ref.watch(textProvider);
                                               if (text.empty()) co_await *firstLoadGate;
                                               co_return text + "#" + std::to_string(key);
                                             });

TEST(ProviderContainerTest, ALoadOvertakenByAChangeIsDropped) {
  ProviderContainer container;
  test::ManualEvent gate;
  firstLoadGate = &gate;
  std::vector<std::string> seen;
  FamilySubscription watch = container.watch(slowFamily, std::int64_t{1}, [&] {
    auto v = container.read(slowFamily, std::int64_t{1});
    if (v.hasValue()) seen.push_back(v.value());
  });
  // Gives the first run time to reach the gate; it must still be loading afterwards.
  test::pumpFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(container.read(slowFamily, std::int64_t{1}).isLoading());
  container.controller(textProvider).value("new");
  ASSERT_TRUE(test::pumpUntil([&] { return !seen.empty(); }));
  gate.set();  // the first run's frame is gone; nothing resumes it
  test::pumpFor(std::chrono::milliseconds(20));
  // A single element proves that the overtaken run added no answer of its own, even after its gate
  // opened.
  EXPECT_EQ(seen, std::vector<std::string>{"new#1"});
  // The gate is a local of this test, so the pointer must not outlive it.
  firstLoadGate = nullptr;
}

TEST(ProviderContainerTest, AnUnwatchedAutoDisposeEntryIsDropped) {
  ProviderContainer container;
  {
    FamilySubscription a = container.watch(lengthFamily, std::int64_t{1}, [] {});
    FamilySubscription b = container.watch(lengthFamily, std::int64_t{1}, [] {});
    // Two subscriptions share one entry, so it survives the first release and goes with the
    // second, at once and without a turn of the loop.
    a.reset();
    EXPECT_TRUE(container.containsEntry(lengthFamily, std::int64_t{1}));
  }
  EXPECT_FALSE(container.containsEntry(lengthFamily, std::int64_t{1}));

  // A plain read makes an entry that goes at the next turn unless watched.
  (void)container.read(lengthFamily, std::int64_t{2});
  EXPECT_TRUE(container.containsEntry(lengthFamily, std::int64_t{2}));
  test::pumpUntil([&] { return !container.containsEntry(lengthFamily, std::int64_t{2}); });
  EXPECT_FALSE(container.containsEntry(lengthFamily, std::int64_t{2}));

  // Entries of kept families stay, and failures show as errors.
  (void)container.read(keptFamily, std::int64_t{-1});
  ASSERT_TRUE(test::pumpUntil([&] { return !container.read(keptFamily, std::int64_t{-1}).isLoading(); }));
  EXPECT_TRUE(container.containsEntry(keptFamily, std::int64_t{-1}));
  EXPECT_EQ(container.read(keptFamily, std::int64_t{-1}).errorMessage(), "negative");
}

TEST(ProviderContainerTest, InvalidatingAFamilyDropsUnwatchedEntriesAndReloadsWatchedOnes) {
  ProviderContainer container;
  loads = 0;
  FamilySubscription watched = container.watch(lengthFamily, std::int64_t{1}, [] {});
  (void)container.read(lengthFamily, std::int64_t{2});
  container.invalidate(lengthFamily);
  EXPECT_FALSE(container.containsEntry(lengthFamily, std::int64_t{2}));
  EXPECT_TRUE(container.read(lengthFamily, std::int64_t{1}).isLoading());
  // Keys 1 and 2 load once each and key 1 loads again after the invalidation: 2 + 1 = 3.
  EXPECT_EQ(loads, 3);
}

}  // namespace
}  // namespace qiv
