#include "core/async/worker_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/async/task.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// Waits, bounded, until `flag` is set; answers whether it was.
bool waitFor(const std::atomic<bool>& flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) std::this_thread::sleep_for(1ms);
  return flag.load();
}

TEST(WorkerThreadTest, WorkRunsOffTheLoopWhichKeepsTurningUntilItAnswers) {
  const std::thread::id mainThread = std::this_thread::get_id();
  // The work can only finish once a timer of the main loop has fired, so
  // a work run on the loop's own thread would never see it.
  auto ticked = std::make_shared<std::atomic<bool>>(false);
  const guint timer = g_timeout_add(
      5, [](gpointer data) { static_cast<std::atomic<bool>*>(data)->store(true); return G_SOURCE_REMOVE; },
      ticked.get());
  const auto [sawTick, onOtherThread] = runTask(onWorkerThread([ticked, mainThread] {
    return std::pair(waitFor(*ticked), std::this_thread::get_id() != mainThread);
  }));
  if (!ticked->load()) g_source_remove(timer);
  EXPECT_TRUE(sawTick);
  EXPECT_TRUE(onOtherThread);
}

TEST(WorkerThreadTest, WhatTheWorkThrowsComesBackWithItsType) {
  try {
    runTask(onWorkerThread([]() -> int { throw std::invalid_argument("bad input"); }));
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "bad input");
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  runTask(onWorkerThread([ran] { ran->store(true); }));
  EXPECT_TRUE(ran->load());
}

TEST(WorkerThreadTest, DroppingTheAwaitingTaskLetsTheWorkFinishAndFreesIt) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<std::atomic<bool>> held = release;
  {
    Task<std::string> task = onWorkerThread([release, finished] {
      waitFor(*release);
      finished->store(true);
      return std::string("late");
    });
  }
  release->store(true);
  release.reset();
  // The work's captures go with its job once the thread and the late
  // callback are done with it.
  EXPECT_TRUE(runMainLoopUntil([&] { return finished->load() && held.expired(); }, 5000ms));
}

}  // namespace
}  // namespace qiv
