// The commands that act on the database file as a whole: open, new, vault
// export and import, compaction.
#include <gtkmm/dialog.h>
#include <glibmm/miscutils.h>
#include <gtkmm/label.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <system_error>

#include "core/async/next_idle.h"
#include "core/utils/count_text.h"
#include "core/async/sleep_for.h"
#include "core/async/spawn.h"
#include "core/utils/format_bytes.h"
#include "core/utils/uuid.h"
#include "platform/app_directories.h"
#include "data/services/database_manager.h"
#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"
#include "data/sync/sync_service.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/vault_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/dialogs/progress_dialog.h"
#include "presentation/widgets/message_bar.h"

namespace qiv {
namespace {

// Shown from the second password prompt on; the first one opens without an error text.
constexpr const char* kWrongPasswordText = "The password is wrong, or this is not a qiv database. Please try again.";
constexpr const char* kNoDatabaseForVault = "Open a database first";
constexpr const char* kCompactConfirmation =
    "Rewrites the database file so the space held by deleted tasks, attachments and old change history is "
    "returned to the disk.\n\n"
    "The contents of deleted attachments are released too, and are downloaded again from the server if you "
    "ever restore one.\n\n"
    "Nothing you can still see is removed. On a large database this takes a while, and the app cannot be used "
    "until it finishes.";

std::string fileNameOf(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// `prefix` and `cause`, without repeating the prefix when the cause already
// starts with it (the services word their own failures that way).
std::string failureText(const std::string& prefix, const std::string& cause) {
  // With the prefix "Export failed: ", the cause "disk full" becomes "Export failed: disk full",
  // while a cause already worded "Export failed: disk full" comes back unchanged. An empty cause
  // leaves the prefix alone.
  return cause.starts_with(prefix) ? cause : prefix + cause;
}

void showFailure(const ViewContext& context, const std::string& prefix, const std::string& cause) {
  MessageBar::show(context, failureText(prefix, cause), MessageKind::failure);
}

// Lets the progress dialog reach the screen before a long synchronous
// stretch of store work holds the main loop.
Task<void> letDialogAppear(ProgressDialog& progress) {
  // At most 50 waits of 10 ms, about half a second: a dialog that never gets mapped must delay the
  // work, not block it for good.
  for (int turn = 0; turn < 50 && !progress.dialog().get_mapped(); ++turn) co_await sleepFor(std::chrono::milliseconds(10));
  // Mapped does not yet mean painted, so the loop gets one more turn before the caller starts its
  // long stretch.
  co_await nextIdle();
}

// Turns one step of an export or import into the detail line of the progress dialog. Listing
// folders has no total to count towards, so its text carries no numbers.
std::string progressText(const VaultProgress& step) {
  switch (step.stage) {
    case VaultProgress::Stage::writingNotes:
      return std::to_string(step.done) + " of " + countText(step.total, "note", "notes") + " written";
    case VaultProgress::Stage::listingFolders:
      return "Listing the folders";
    case VaultProgress::Stage::storing:
      return std::to_string(step.done) + " of " + countText(step.total, "note", "notes") + " stored";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new stage is not handled.
  return {};
}

// What an import left out, after its counts: the first line, and how many
// more there were.
std::string skippedText(const std::vector<std::string>& skipped) {
  // The text is appended straight to the counts, hence the leading "; " and the empty result when
  // nothing was skipped. Three entries starting with "a.md" give "; a.md (and 2 more left out)";
  // one entry gives "; a.md".
  if (skipped.empty()) return {};
  std::string text = "; " + skipped.front();
  if (skipped.size() > 1) text += " (and " + std::to_string(skipped.size() - 1) + " more left out)";
  return text;
}

// The folders vault imports read from in this process, as absolute paths:
// an export started in one would write over the notes it came from.
std::vector<std::filesystem::path>& importedFolders() {
  // Entries are added and never removed, so the front one stays the first import of this run;
  // exportStartFolder relies on that. Nothing is stored, so a restart begins with an empty list.
  static std::vector<std::filesystem::path> folders;
  return folders;
}

// Brings a folder to one spelling, with links and dots resolved as far as the path exists, because
// isWithin compares names and would miss a second spelling of the same folder.
std::filesystem::path absoluteFolder(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::weakly_canonical(path, error);
  // The fallback works on the text alone: it removes dots but follows no links.
  if (error) absolute = std::filesystem::absolute(path, error).lexically_normal();
  return absolute;
}

// True for the folder itself and for what lies below it. The comparison goes by whole path
// components, so "/a/bc" is not within "/a/b", which a comparison of string prefixes would claim.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  const auto [inFolder, inPath] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  // A trailing slash adds an empty last component: "/v/notes/" ends in "", which mismatches the
  // "x" of "/v/notes/x". That leftover is accepted as a full match. The end test must come first,
  // since std::next may not step past the end.
  return inFolder == folder.end() || (std::next(inFolder) == folder.end() && inFolder->empty());
}

// Expects a path from absoluteFolder, or a parent of one. Subfolders of an import count as
// imported; the folder above it does not.
bool isImportedFolder(const std::filesystem::path& path) {
  return std::any_of(importedFolders().begin(), importedFolders().end(),
                     [&path](const std::filesystem::path& folder) { return isWithin(path, folder); });
}

// Where the export's chooser starts: the last folder chosen, the documents
// folder or the home folder, the first of them that exists and is not
// inside a folder an import read from; else the folder above that import's
// (none when none of them exists: the chooser's own default).
std::string exportStartFolder() {
  for (const std::string& candidate : {lastChosenFolder(), documentsDirectory(), Glib::get_home_dir()}) {
    std::error_code error;
    // The error overload answers false for a folder that cannot be examined, so such a candidate
    // is passed over instead of throwing.
    if (candidate.empty() || !std::filesystem::is_directory(candidate, error)) continue;
    const std::filesystem::path folder = absoluteFolder(candidate);
    if (!isImportedFolder(folder)) return folder.string();
  }
  // With no import on record the candidates failed only by not existing, and front() below needs a
  // non-empty list.
  if (importedFolders().empty()) return {};
  // Climbs until it is outside every import: after imports from "/home/u/vault" and "/home/u" it
  // passes "/home/u" and ends at "/home". The root is its own parent, so without the root test an
  // import of "/" would loop forever.
  std::filesystem::path above = importedFolders().front().parent_path();
  while (isImportedFolder(above) && above != above.root_path()) above = above.parent_path();
  return above.string();
}

// What a folder chosen for an export holds already. The walk stops after
// this many entries, so a huge tree cannot hold the window.
constexpr std::int64_t kEntriesLookedAt = 20'000;
struct FolderContents {
  bool empty = true;
  std::int64_t notes = 0;  // ".md" files at any depth
  bool moreNotes = false;  // the walk stopped before the end
};

FolderContents contentsOf(const std::string& folder) {
  FolderContents contents;
  std::error_code error;
  // Construction and each increment report through `error` instead of throwing, and a failure of
  // either ends the walk. Links to folders are not followed, so a link cycle cannot trap it.
  std::filesystem::recursive_directory_iterator walk(
      folder, std::filesystem::directory_options::skip_permission_denied, error);
  std::int64_t looked = 0;
  for (; !error && walk != std::filesystem::recursive_directory_iterator(); walk.increment(error)) {
    // Any entry counts here, folders and hidden files included, so a folder without notes can
    // still lead to a question.
    contents.empty = false;
    // Entries of every kind count towards the limit. Exactly 20,000 still pass as a complete walk;
    // the next one stops it, and the notes found so far become the "more than" figure.
    if (++looked > kEntriesLookedAt) {
      contents.moreNotes = true;
      break;
    }
    // The name is tested first, which spares other files the type check. A folder called "x.md" is
    // not a note, and the match is case-sensitive. An error set here does not end the walk,
    // because the next increment overwrites it.
    if (walk->path().extension() == ".md" && walk->is_regular_file(error)) ++contents.notes;
  }
  return contents;
}

// Asks before an export into a folder that holds files already; true when
// the export may go on (replacing what bears the same names).
Task<bool> confirmExportInto(ViewContext context, CommandDialogs& dialogs, const ObsidianExportService& exporter,
                             const std::string& folder) {
  const FolderContents contents = contentsOf(folder);
  if (contents.empty) co_return true;
  const std::string question =
      contents.notes > 0 ? "The folder holds " + std::string(contents.moreNotes ? "more than " : "") +
                               countText(contents.notes, "note", "notes") + "; replace the ones of the same name?"
                         : "The folder holds other files; replace the ones of the same name?";
  const std::vector<std::string> names = exporter.replacedAtTop(folder);
  std::string detail;
  if (names.empty()) {
    detail = "Nothing there bears the name of what the export writes; everything in the folder stays.";
  } else {
    constexpr std::size_t kNamed = 3;
    detail = "Replaced with their contents: ";
    // Two names read "A and B", three "A, B and C"; with five, the commas stay between the first
    // three and the line after the loop adds " and 2 more".
    for (std::size_t i = 0; i < std::min(names.size(), kNamed); ++i) {
      if (i > 0) detail += i + 1 == std::min(names.size(), kNamed) && names.size() <= kNamed ? " and " : ", ";
      detail += names[i];
    }
    if (names.size() > kNamed) detail += " and " + std::to_string(names.size() - kNamed) + " more";
    detail += ". What else the folder holds stays.";
  }
  co_return co_await dialogs.confirmReplace(context, question, detail);
}

// Only the Compact button gives true; closing the dialog in another way counts as Cancel. The
// dialog and its label live in the coroutine frame, so they last until the answer arrives.
Task<bool> confirmCompaction() {
  Gtk::Dialog dialog("Compact Database", true);
  Gtk::Label text(kCompactConfirmation);
  text.set_max_width_chars(60);
  packDialogMessage(dialog, text);
  dialog.add_button("Cancel", Gtk::RESPONSE_CANCEL);
  dialog.add_button("Compact", Gtk::RESPONSE_ACCEPT)->get_style_context()->add_class("suggested-action");
  co_return co_await runDialog(dialog) == Gtk::RESPONSE_ACCEPT;
}

}  // namespace

Task<void> AppMenuBar::openDatabase(ViewContext context, ProviderContainer& container) {
  DatabaseManager& manager = container.read(databaseManagerProvider);
  // Holding the shared pointer keeps the dialogs alive over the suspensions below, even if the
  // provider hands out another object meanwhile.
  std::shared_ptr<CommandDialogs> dialogs = container.read(commandDialogsProvider);
  std::optional<std::string> path =
      co_await dialogs->pickFileToOpen(context, "Open Database", {"qiv", "sqlite", "db"}, manager.getDefaultDirectory());
  if (!path) co_return;

  // Must come before the switch, as the running record belongs to the file still open. Up to here
  // a cancel changes nothing; afterwards neither the tracking nor the selection is restored if the
  // new file fails to open.
  if (!co_await stopTrackingOrAsk(container, "Open anyway")) co_return;
  // The id names a task of the old file and would mean nothing, or another task, in the next one.
  container.controller(selectedTaskIdProvider).value(std::nullopt);
  // The first try goes without a password, so a file that needs none opens without a prompt.
  bool opened = co_await manager.openDatabase(*path);

  if (!opened && manager.needsPassword() && context.mounted()) {
    std::optional<std::string> message;
    while (!opened && context.mounted()) {
      std::optional<std::string> password = co_await dialogs->askOpenPassword(context, *path, message);
      // Giving up on the password ends the command without a message.
      if (!password) co_return;
      opened = co_await manager.openDatabase(*path, *password);
      // Only a refused key is worth asking again; any other failure would
      // come back with every password, so it ends the loop and is shown.
      if (!opened && manager.error() != DatabaseError::wrongPassword) break;
      message = kWrongPasswordText;
    }
  }
  if (!context.mounted()) co_return;
  if (opened) {
    MessageBar::show(context, "Opened: " + fileNameOf(*path));
  } else if (!manager.needsPassword()) {
    showFailure(context, "Failed to open database: ", manager.errorMessage().value_or(""));
  }
}

Task<void> AppMenuBar::newDatabase(ViewContext context, ProviderContainer& container) {
  DatabaseManager& manager = container.read(databaseManagerProvider);
  std::shared_ptr<CommandDialogs> dialogs = container.read(commandDialogsProvider);
  std::optional<std::string> path = co_await dialogs->pickSavePath(context, "Create New Database", "database.qiv",
                                                                   ".qiv", manager.getDefaultDirectory());
  // Path and password are both settled before anything changes, so cancelling either leaves the
  // open database, its tracking and its selection as they were.
  if (!path || !context.mounted()) co_return;
  std::optional<std::string> password = co_await dialogs->askCreatePassword(context, *path);
  if (!password) co_return;

  if (!co_await stopTrackingOrAsk(container, "Create anyway")) co_return;
  container.controller(selectedTaskIdProvider).value(std::nullopt);
  bool created = false;
  std::optional<std::string> cause;
  try {
    // An empty password was accepted by the user and means none is passed on; a cancelled prompt
    // returned earlier.
    created = co_await manager.createDatabase(*path, password->empty() ? std::nullopt : password);
    // Creation can fail by answering false or by throwing. Both ways fill `cause`, which the
    // message at the end dereferences whenever `created` is false.
    if (!created) cause = manager.errorMessage().value_or("");
  } catch (const std::exception& failure) {
    cause = failure.what();
  }
  if (!context.mounted()) co_return;
  if (created) {
    MessageBar::show(context, "Created: " + fileNameOf(*path));
  } else {
    showFailure(context, "Failed to create database: ", *cause);
  }
}

Task<void> AppMenuBar::exportObsidian(ViewContext context, ProviderContainer& container) {
  if (!container.read(databaseProvider)) {
    MessageBar::show(context, kNoDatabaseForVault);
    co_return;
  }
  std::shared_ptr<CommandDialogs> dialogs = container.read(commandDialogsProvider);
  std::optional<std::string> folder =
      co_await dialogs->pickFolder(context, "Export to Obsidian Directory", exportStartFolder());
  if (!folder || !context.mounted()) co_return;
  // This first exporter only serves to tell the question which names would be replaced.
  std::unique_ptr<ObsidianExportService> exporter = makeExporterForOpenStore(container);
  if (!exporter) {
    MessageBar::show(context, kNoDatabaseForVault);
    co_return;
  }
  if (!co_await confirmExportInto(context, *dialogs, *exporter, *folder) || !context.mounted()) co_return;
  // The question suspended: the store the first one was made over may be gone.
  exporter = makeExporterForOpenStore(container);
  if (!exporter) {
    MessageBar::show(context, kNoDatabaseForVault);
    co_return;
  }

  ProgressDialog progress("Exporting to Obsidian format...");
  progress.open();
  // Set on the exporter that writes, since the one used for the question has been replaced by a
  // new object.
  exporter->setReplaceSameNames(true);
  // The listener borrows `progress`, which is destroyed before `exporter`; no step may be reported
  // once exportVault has finished.
  exporter->setProgressListener([&progress](const VaultProgress& step) { progress.setDetail(progressText(step)); });
  co_await letDialogAppear(progress);
  ObsidianExportResult result = co_await exporter->exportVault(*folder);
  // Closed before the mounted check, so the dialog goes away even when the view that started the
  // export is gone.
  progress.close();
  if (!context.mounted()) co_return;
  if (result.success) {
    MessageBar::show(context, "Exported " + countText(result.notes, "task", "tasks") + ", " +
                                  countText(result.timelines, "timeline file", "timeline files") + ", " +
                                  countText(result.images, "image", "images"));
  } else {
    showFailure(context, "Export failed: ", result.error.value_or(""));
  }
}

Task<void> AppMenuBar::importObsidian(ViewContext context, ProviderContainer& container) {
  if (!container.read(databaseProvider)) {
    MessageBar::show(context, kNoDatabaseForVault);
    co_return;
  }
  std::optional<std::string> folder =
      co_await container.read(commandDialogsProvider)->pickFolder(context, "Import from Obsidian Directory", "");
  if (!folder || !context.mounted()) co_return;
  // Noted before the import runs, so a failed import also steers later exports away. A folder
  // inside a noted one adds nothing: after "/v", "/v/sub" is skipped.
  if (const std::filesystem::path read = absoluteFolder(*folder); !isImportedFolder(read)) {
    importedFolders().push_back(read);
  }
  std::unique_ptr<ObsidianImportService> importer = makeImporterForOpenStore(container, &generateUuidV4);
  // The chooser suspended, so the database seen open at the start may be closed by now.
  if (!importer) {
    MessageBar::show(context, kNoDatabaseForVault);
    co_return;
  }

  ProgressDialog progress("Importing from Obsidian format...");
  progress.open();
  importer->setProgressListener([&progress](const VaultProgress& step) { progress.setDetail(progressText(step)); });
  co_await letDialogAppear(progress);
  ObsidianImportResult result = co_await importer->importVault(*folder);
  progress.close();
  if (!context.mounted()) co_return;
  if (result.success) {
    MessageBar::show(context, "Imported " + countText(result.tasks, "task", "tasks") + ", " +
                                  countText(result.timeRecords, "time record", "time records") +
                                  skippedText(result.skipped));
  } else {
    showFailure(context, "Import failed: ", result.error.value_or(""));
  }
}

Task<void> AppMenuBar::compactDatabase(ViewContext context, ProviderContainer& container) {
  // A copy taken before the first suspension: both sizes and both manager steps refer to the file
  // that was open when the command began.
  std::optional<std::string> path = container.read(currentDatabasePathProvider);
  if (!container.read(databaseProvider) || !path) {
    MessageBar::show(context, "No database open");
    co_return;
  }
  if (!co_await confirmCompaction() || !context.mounted()) co_return;

  ProgressDialog progress("Compacting database...");
  progress.open();
  co_await letDialogAppear(progress);
  std::optional<std::int64_t> before = fileSizeOrNull(*path);
  std::optional<std::string> note;
  std::optional<std::string> failure;
  try {
    // The manager refuses each step once another file is open: the blob
    // collection suspends.
    container.read(databaseManagerProvider).compactHistory(*path);
    // Without a sync service the blob step is skipped and the rest still runs.
    if (std::shared_ptr<SyncService> sync = container.read(syncServiceProvider)) {
      RemovedBlobsResult blobs = co_await sync->collectRemovedBlobs();
      // A blocked collection is no failure: its text is kept for the final message and the vacuum
      // goes ahead.
      note = blobs.blocked;
    }
    // Last, because the vacuum gives back to the disk the space that the steps before it have
    // freed inside the file.
    container.read(databaseManagerProvider).vacuum(*path);
  } catch (const std::exception& error) {
    // Kept for later, so that the progress dialog is closed before a message appears.
    failure = error.what();
  }
  std::optional<std::int64_t> after = fileSizeOrNull(*path);
  progress.close();
  if (!context.mounted()) co_return;
  if (failure) {
    showFailure(context, "Compacting failed: ", *failure);
    co_return;
  }
  std::string message;
  if (!before || !after) {
    message = "Database compacted";
  } else if (*before - *after < 1) {
    // Also covers a file that grew: 5,000 bytes before and 5,200 after differ by -200, which must
    // not be reported as freed.
    message = "Database compacted \u2014 already compact (" + formatBytes(*after) + ")";
  } else {
    // From 10,000,000 to 4,000,000 bytes, 6,000,000 are reported as freed and 4,000,000 as the
    // size now.
    message = "Database compacted \u2014 " + formatBytes(*before - *after) + " freed (now " + formatBytes(*after) + ")";
  }
  if (note) message += ". " + *note;
  MessageBar::show(context, message);
}

std::optional<std::int64_t> AppMenuBar::fileSizeOrNull(const std::string& path) {
  std::error_code error;
  std::uintmax_t size = std::filesystem::file_size(path, error);
  // On failure file_size returns the largest unsigned value, which the cast would turn into -1, so
  // the error is tested first. The signed result lets compactDatabase subtract sizes without
  // wrapping.
  if (error) return std::nullopt;
  return static_cast<std::int64_t>(size);
}

}  // namespace qiv
