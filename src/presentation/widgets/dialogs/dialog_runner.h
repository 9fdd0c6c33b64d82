// Runs a dialog modally over the application window and awaits its answer.
// Main loop only.
#pragma once

#include <gtkmm/dialog.h>
#include <gtkmm/label.h>

#include "core/async/task.h"

namespace qiv {

struct DialogOptions {
  // A click anywhere in the application window outside the dialog closes it
  // as Escape does.
  bool closeOnClickOutside = true;
};

// Shows `dialog` transient for and modal over rootWindow() (when there is
// one) and resumes, on a later main-loop turn, with the first response id:
// a button's id, or Gtk::RESPONSE_DELETE_EVENT for Escape, the window's
// close button or a click outside. The dialog is hidden before the
// coroutine resumes. Destroying the awaiting coroutine first hides the
// dialog and ignores its answer. `dialog` must outlive the await.
[[nodiscard]] Task<int> runDialog(Gtk::Dialog& dialog, DialogOptions options = {});

// Puts `label` into the content area of `dialog` as its message: wrapped,
// aligned to the start, with the margins of the program's prompts, and
// shown. `label` must outlive the dialog's use of it.
void packDialogMessage(Gtk::Dialog& dialog, Gtk::Label& label);

}  // namespace qiv
