/*
 * Checks how a cancel source, its tokens and the callbacks registered on them behave together.
 * Copies of a source and its tokens share one cancelled state, which is set once and outlives the
 * source. Registrations tie a callback to that state for as long as they exist, even when they are
 * moved, or dropped while the callbacks are running.
 */
#include "core/async/cancellation.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qiv {
namespace {

TEST(CancellationTest, TokensFollowTheirSource) {
  CancelToken never;
  EXPECT_FALSE(never.isCancelled());
  EXPECT_NO_THROW(never.throwIfCancelled());

  CancelSource source;
  CancelSource copy = source;
  CancelToken token = source.token();
  EXPECT_FALSE(token.isCancelled());
  EXPECT_NO_THROW(token.throwIfCancelled());

  // Only the call that changes the state returns true, whichever copy makes it.
  EXPECT_TRUE(copy.cancel());
  EXPECT_FALSE(source.cancel());
  EXPECT_TRUE(source.isCancelled());
  EXPECT_TRUE(token.isCancelled());
  EXPECT_TRUE(source.token().isCancelled());
  EXPECT_THROW(token.throwIfCancelled(), OperationCancelled);
  EXPECT_FALSE(never.isCancelled());
}

TEST(CancellationTest, TokenOutlivesItsSource) {
  CancelToken token;
  {
    CancelSource source;
    token = source.token();
    source.cancel();
  }
  EXPECT_TRUE(token.isCancelled());
}

TEST(CancellationTest, CallbacksRunOnceInRegistrationOrderWhileRegistered) {
  CancelSource source;
  std::vector<std::string> log;
  CancelRegistration first(source.token(), [&] { log.push_back("first"); });
  std::optional<CancelRegistration> dropped;
  dropped.emplace(source.token(), [&] { log.push_back("dropped"); });
  CancelRegistration second(source.token(), [&] { log.push_back("second"); });
  // A default token has no source, so this callback can never run.
  CancelRegistration onDefault(CancelToken(), [&] { log.push_back("default token"); });
  dropped.reset();

  source.cancel();
  source.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));

  CancelRegistration late(source.token(), [&] { log.push_back("late"); });
  EXPECT_EQ(log.back(), "late");  // ran inside the constructor
}

TEST(CancellationTest, CallbacksMayChangeRegistrationsWhileCancelling) {
  CancelSource source;
  std::vector<std::string> log;
  // Declared before the first registration because its callback captures both by reference.
  std::optional<CancelRegistration> third;
  std::optional<CancelRegistration> added;
  CancelRegistration first(source.token(), [&] {
    log.push_back("first");
    third.reset();
    // The source is already cancelled, so the callback runs inside this call. That puts "added"
    // ahead of "second" in the log, and "third", dropped just before, never appears.
    added.emplace(source.token(), [&] { log.push_back("added"); });
  });
  std::optional<CancelRegistration> second;
  second.emplace(source.token(), [&] {
    // The log is reached through the closure after this, so the callback must stay alive although
    // its registration is gone.
    second.reset();  // its own registration; the callback goes on running
    log.push_back("second");
  });
  third.emplace(source.token(), [&] { log.push_back("third"); });

  source.cancel();
  EXPECT_EQ(log, (std::vector<std::string>{"first", "added", "second"}));
}

TEST(CancellationTest, MovedRegistrationStaysRegisteredOnce) {
  CancelSource source;
  int calls = 0;
  CancelRegistration moved;
  {
    CancelRegistration original(source.token(), [&] { ++calls; });
    // The registration passes to the outer object, so the end of the original's scope must not
    // remove the callback.
    moved = std::move(original);
  }
  source.cancel();
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace qiv
