// Runs the desktop's file dialog (through the desktop portal where there is
// one, else GTK's own) modally over the application window and awaits its
// answer. Main loop only.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/filechoosernative.h>

#include <string>

#include "core/async/task.h"

namespace qiv {

// Makes `chooser` start in `folder` when that is an existing folder; false
// (and nothing set) otherwise.
bool startChooserIn(const Glib::RefPtr<Gtk::FileChooserNative>& chooser, const std::string& folder);

// The folder of the last choice confirmed in this process; empty before
// the first.
std::string lastChosenFolder();

// Shows `chooser` transient for and modal over rootWindow() (when there is
// one), in the folder given to startChooserIn, else the folder of the last
// choice confirmed in this process, else the home folder, and resumes, on a later main-loop turn, with its response:
// Gtk::RESPONSE_ACCEPT when the user confirmed a choice, another id when
// the dialog was cancelled or closed. Destroying the awaiting coroutine
// first hides the chooser and ignores its answer. Throws nothing.
[[nodiscard]] Task<int> runFileChooser(Glib::RefPtr<Gtk::FileChooserNative> chooser);

}  // namespace qiv
