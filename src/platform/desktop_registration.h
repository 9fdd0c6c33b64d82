// Desktop registration: the per-user desktop entry "io.zelvar.qiv.desktop"
// (which declares the database MIME type), the shared-mime-info package that
// describes that type, and the icon in the user's icon theme, checked at
// every start. Main loop only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"

namespace qiv {

// What the registration reads from the outside world. The production entry
// fills it from the running process; tests build one by hand.
struct RegistrationEnvironment {
  // $HOME; none when unset. Registration touches nothing without it.
  std::optional<std::string> home;
  // $APPIMAGE; none or empty when the program does not run as an image file.
  std::optional<std::string> appImage;
  // The link target of the running executable; empty when unknown.
  std::string executablePath;

  // The values of this process: HOME, APPIMAGE and /proc/self/exe.
  // APPIMAGE is any process's to set: it counts only when it names an
  // existing regular file that this user may execute.
  static RegistrationEnvironment fromProcess();
};

// Name of the desktop entry file in the applications folder.
inline constexpr std::string_view kDesktopEntryFileName = "io.zelvar.qiv.desktop";
// The database files' MIME type and the name of its package in the user's
// mime/packages folder.
inline constexpr std::string_view kDatabaseMimeType = "application/x-qiv-database";
inline constexpr std::string_view kMimePackageFileName = "io.zelvar.qiv.xml";
// Name of the icon file in the hicolor 256x256 apps folder.
inline constexpr std::string_view kDesktopIconFileName = "io.zelvar.qiv.png";

// The program path the entry starts: `appImage` when set and not empty,
// else `executablePath` when not empty; none otherwise.
std::optional<std::string> resolveExecPath(const RegistrationEnvironment& environment);

// `path` as one argument of an Exec line: unchanged when it holds no
// character the Exec syntax reserves, otherwise in double quotes with
// `"`, `` ` ``, `$` and `\` escaped; then the file format's string escapes
// applied (a backslash doubled) and every `%` doubled. None when the path
// cannot stand in a desktop entry at all: empty, not UTF-8, or holding a
// control character.
std::optional<std::string> execArgument(std::string_view path);

// The whole desktop entry for `programPath`, every line ended by a line
// feed; none when execArgument(programPath) is none.
std::optional<std::string> desktopEntryText(std::string_view programPath);

// The shared-mime-info package of the database type: its comment, icon and
// the "*.qiv" glob, weighted above the generic types a file's content may
// also match (an unencrypted file reads as SQLite).
std::string mimePackageText();

// Makes sure the desktop knows the program: writes the entry when it is
// missing or its Exec line is not exactly the one for this program path
// (atomically: a temporary file renamed over the entry), then refreshes the
// desktop database with `update-desktop-database <applications folder>`
// (looked up on PATH, awaited, its outcome ignored); installs the icon once
// when a source exists beside the executable; writes the MIME package when
// it is missing or differs and then runs `update-mime-database <mime
// folder>` the same way. Never throws and never
// reports: every failure ends the registration silently at that point.
// Resumes on the main loop.
[[nodiscard]] Task<void> registerApp(RegistrationEnvironment environment);

// registerApp with the environment of this process. Started by start-up
// without being awaited.
[[nodiscard]] Task<void> registerApp();

}  // namespace qiv
