// The desktop's save dialog for a file of one kind, the file filter of the
// open dialogs, and the conversion of a chosen file's URI to a local path.
// Main loop only.
#pragma once

#include <glibmm/refptr.h>
#include <gtkmm/filefilter.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/task.h"

namespace qiv {

// Asks the desktop's save dialog (titled `title`, proposing
// `suggestedName`, opening in `initialDirectory` when given and present)
// for the path of a file ending in `extension` (with its leading dot, as
// ".qiv"). Resumes on the main loop with:
// - the chosen path as chosen (case kept) when it ends in the extension in
//   any case;
// - else the chosen path with `extension` appended, as passed; when a file
//   already stands at that longer path the user is asked first whether to
//   replace it, and declining answers none;
// - none when the dialog was cancelled or the choice is not a local file.
// Writes and deletes nothing: the caller makes the file. Throws nothing.
[[nodiscard]] Task<std::optional<std::string>> pickSavePath(std::string title, std::string suggestedName,
                                                            std::string extension,
                                                            std::optional<std::string> initialDirectory = std::nullopt);

// A filter named "<kind> (.a, .b)" showing the files that end in one of
// `extensions` (given without their dot) in any letter case.
Glib::RefPtr<Gtk::FileFilter> extensionFilter(const std::string& kind, const std::vector<std::string>& extensions);

// The local path of a "file" URI (percent escapes decoded); none for any
// other scheme or a URI that names no local file. Pure.
std::optional<std::string> savedFilePath(std::string_view uri);

}  // namespace qiv
