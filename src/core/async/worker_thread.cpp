/*
 * Carries a job to a worker thread as the data of a GTask and hands the finished task back to the
 * awaiting coroutine, which reaches the job through it.
 */
#include "core/async/worker_thread.h"

#include <gio/gio.h>

namespace qiv::detail {

Task<AsyncResultPtr> runWorkerJob(std::unique_ptr<WorkerJob> job) {
  co_return co_await gioOperation([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    GTask* task = g_task_new(nullptr, cancellable, callback, data);
    // The task frees the job (its last reference may go on either thread).
    g_task_set_task_data(task, job.release(), [](gpointer p) { delete static_cast<WorkerJob*>(p); });
    g_task_run_in_thread(task, [](GTask* running, gpointer, gpointer taskData, GCancellable*) {
      static_cast<WorkerJob*>(taskData)->run();
      g_task_return_boolean(running, TRUE);
    });
    // g_task_run_in_thread holds its own reference, so giving up this one does not end the task.
    g_object_unref(task);
  });
}

WorkerJob* workerJobOf(const AsyncResultPtr& result) {
  return static_cast<WorkerJob*>(g_task_get_task_data(G_TASK(result.get())));
}

}  // namespace qiv::detail
