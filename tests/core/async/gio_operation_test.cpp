/*
 * Runs coroutines that await GIO asynchronous calls and checks their results, their errors and
 * both ways of stopping them, by token and by destroying the task. The coroutines follow one
 * pattern: a lambda starts the GIO call with the cancellable, callback and data it is handed, and
 * the matching finish function unpacks the result after the co_await. Real files cover success and
 * failure, an empty pipe gives a read that stays pending, and a hand-driven GTask lets a test
 * choose when the completion comes. Completions arrive through the main loop, so a test has to run
 * it before a started operation can end.
 */
#include "core/async/gio_operation.h"

#include <gio/gio.h>
#include <gio/gunixinputstream.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "core/async/task.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::Counted;
using test::runMainLoopFor;
using test::runMainLoopUntil;
using test::runTask;

// Throws the GError a _finish function left, freeing it.
void throwIfError(GError* error) {
  if (error) {
    // The text belongs to the GError, so it is copied before the error is freed.
    std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
  }
}

// Opens the file and does a single read, so it returns at most the first 64 bytes; the test's text
// is 17 bytes long.
Task<std::string> readFile(std::string path, CancelToken cancel) {
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  AsyncResultPtr opened = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_file_read_async(file.get(), G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      cancel);
  GError* error = nullptr;
  GObjectPtr<GInputStream> stream(G_INPUT_STREAM(g_file_read_finish(file.get(), opened.get(), &error)));
  throwIfError(error);

  // Lives in the coroutine frame, because GIO fills it while the coroutine is suspended.
  std::array<char, 64> buffer{};
  AsyncResultPtr read = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        g_input_stream_read_async(stream.get(), buffer.data(), buffer.size(), G_PRIORITY_DEFAULT, cancellable,
                                  callback, data);
      },
      cancel);
  const gssize length = g_input_stream_read_finish(stream.get(), read.get(), &error);
  // Has to come before the length is used: a failed read gives -1, which the cast would turn into
  // a huge size.
  throwIfError(error);
  co_return std::string(buffer.data(), static_cast<std::size_t>(length));
}

TEST(GioOperationTest, ReadsAFileThroughRealOperations) {
  const std::filesystem::path path = std::filesystem::path(testing::TempDir()) / "gio_operation_test.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "notes on the loop";
  EXPECT_EQ(runTask(readFile(path.string(), {})), "notes on the loop");
  EXPECT_THROW(runTask(readFile((path.parent_path() / "missing.txt").string(), {})), std::runtime_error);
  std::filesystem::remove(path);
}

// An empty pipe: reading from it waits until cancelled.
class EmptyPipe {
 public:
  EmptyPipe() {
    int fds[2];
    if (pipe(fds) != 0) {
      throw std::runtime_error("pipe failed");
    }
    // The write end stays open for the object's whole life, since closing it would end the read
    // with end-of-file instead of leaving it waiting.
    writeEnd_ = fds[1];
    // TRUE hands the read descriptor to the stream, which closes it; the destructor has only the
    // write end left to close.
    stream_.reset(g_unix_input_stream_new(fds[0], TRUE));
  }
  ~EmptyPipe() { close(writeEnd_); }

  GInputStream* stream() const { return stream_.get(); }

 private:
  GObjectPtr<GInputStream> stream_;
  int writeEnd_ = -1;
};

// `held` is taken by value and so lives in the coroutine frame, which lets a test tell from the
// counts when the frame is gone. `started` is set by the starting lambda, so it stays false if the
// operation is never begun.
Task<void> readOnce(GInputStream* stream, CancelToken cancel, bool& started, Counted held) {
  char byte = 0;
  AsyncResultPtr result = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        started = true;
        g_input_stream_read_async(stream, &byte, 1, G_PRIORITY_DEFAULT, cancellable, callback, data);
      },
      cancel);
  ADD_FAILURE() << "read returned though it was cancelled";
}

TEST(GioOperationTest, CancellingARealReadThrowsAndLeavesTheStreamFree) {
  Counted::Counts counts;
  EmptyPipe pipe;
  CancelSource source;
  bool started = false;
  Task<void> task = readOnce(pipe.stream(), source.token(), started, Counted(counts));
  EXPECT_TRUE(started);
  ASSERT_TRUE(g_input_stream_has_pending(pipe.stream()));

  source.cancel();
  EXPECT_FALSE(task.isDone());  // not resumed inside cancel()
  EXPECT_THROW(runTask(std::move(task)), OperationCancelled);
  // The stream reported back before the coroutine went on.
  EXPECT_FALSE(g_input_stream_has_pending(pipe.stream()));

  // The source is still cancelled, so this second read must throw before its starting lambda runs.
  started = false;
  EXPECT_THROW(runTask(readOnce(pipe.stream(), source.token(), started, Counted(counts))), OperationCancelled);
  EXPECT_FALSE(started);
  EXPECT_EQ(counts.alive(), 0);
}

// An operation that reports back only when the test says so.
class HeldOperation {
 public:
  ~HeldOperation() { EXPECT_EQ(task_, nullptr) << "operation never reported back"; }

  void start(GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    // The GTask stands in for a real operation: it carries the callback and the cancellable, and
    // nothing completes it until succeed() is called.
    task_ = g_task_new(nullptr, cancellable, callback, data);
  }
  bool cancelled() const { return g_cancellable_is_cancelled(g_task_get_cancellable(task_)); }
  void succeed() {
    g_task_return_boolean(task_, TRUE);
    // GTask keeps its own reference until the callback has run, so this one can go now; the null
    // pointer is what the destructor checks for.
    g_object_unref(std::exchange(task_, nullptr));
  }

 private:
  GTask* task_ = nullptr;
};

Task<bool> awaitHeld(HeldOperation& operation, CancelToken cancel) {
  AsyncResultPtr result = co_await gioOperation(
      [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
        operation.start(cancellable, callback, data);
      },
      cancel);
  // Reached only if the co_await did not throw, so a cancelled operation never gets as far as its
  // value.
  co_return g_task_propagate_boolean(G_TASK(result.get()), nullptr);
}

TEST(GioOperationTest, CancelledOperationResumesOnlyWhenItReportsBack) {
  HeldOperation operation;
  CancelSource source;
  Task<bool> task = awaitHeld(operation, source.token());
  source.cancel();
  EXPECT_TRUE(operation.cancelled());
  runMainLoopFor(20ms);
  EXPECT_FALSE(task.isDone());

  operation.succeed();  // too late: the caller no longer wants the result
  EXPECT_THROW(runTask(std::move(task)), OperationCancelled);

  HeldOperation uncancelled;
  Task<bool> finished = awaitHeld(uncancelled, {});
  // Completed before the loop runs; runTask then turns the loop, which delivers the callback and
  // resumes the coroutine.
  uncancelled.succeed();
  EXPECT_TRUE(runTask(std::move(finished)));
}

TEST(GioOperationTest, DestroyingTheAwaitingTaskCancelsTheOperationAndIgnoresItsCallback) {
  Counted::Counts counts;
  EmptyPipe pipe;
  bool started = false;
  {
    // The token is empty, so only the destruction of the task at the end of this block can cancel
    // the read.
    Task<void> task = readOnce(pipe.stream(), {}, started, Counted(counts));
    ASSERT_TRUE(g_input_stream_has_pending(pipe.stream()));
  }
  EXPECT_EQ(counts.alive(), 0);
  // The cancelled read still calls back, into bookkeeping that outlived the
  // frame; LeakSanitizer checks that the callback freed it.
  EXPECT_TRUE(runMainLoopUntil([&] { return !g_input_stream_has_pending(pipe.stream()); }));
  runMainLoopFor(10ms);
}

}  // namespace
}  // namespace qiv
