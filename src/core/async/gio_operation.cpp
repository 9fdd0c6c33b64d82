#include "core/async/gio_operation.h"

namespace qiv::detail {

GioOperationBase::~GioOperationBase() {
  if (pending_) {
    // The awaiting coroutine is being destroyed mid-operation. The callback
    // will still come; it finds no awaiter and only frees `pending_`.
    pending_->awaiter = nullptr;
    g_cancellable_cancel(pending_->cancellable);
  }
}

GCancellable* GioOperationBase::prepare(std::coroutine_handle<> awaiting) {
  awaiting_ = awaiting;
  pending_ = new Pending{this, g_cancellable_new()};
  starting_ = true;
  return pending_->cancellable;
}

bool GioOperationBase::started() {
  starting_ = false;
  if (!pending_) {
    return false;  // called back inside start()
  }
  registration_ = CancelRegistration(cancel_, [this] {
    if (pending_) {
      g_cancellable_cancel(pending_->cancellable);
    }
  });
  return true;
}

void GioOperationBase::abandon() noexcept {
  starting_ = false;
  if (pending_) {
    g_object_unref(pending_->cancellable);
    delete pending_;
    pending_ = nullptr;
  }
}

AsyncResultPtr GioOperationBase::resume() {
  registration_.reset();
  cancel_.throwIfCancelled();
  return std::move(result_);
}

void GioOperationBase::onReady(GObject* /*sourceObject*/, GAsyncResult* result, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GioOperationBase* awaiter = pending->awaiter;
  g_object_unref(pending->cancellable);
  delete pending;
  if (!awaiter) {
    return;
  }
  awaiter->pending_ = nullptr;
  awaiter->result_.reset(G_ASYNC_RESULT(g_object_ref(result)));
  if (!awaiter->starting_) {
    // Resuming may destroy the awaiter: nothing touches it afterwards.
    awaiter->awaiting_.resume();
  }
}

}  // namespace qiv::detail
