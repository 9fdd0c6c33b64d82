// Command dialogs for tests: the pickers and password prompts answer from
// queues the test fills, the other dialogs only count their openings.
// Main loop only. Header-only.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "presentation/widgets/command_dialogs.h"
#include "presentation/widgets/dialogs/p2p_sync_dialog.h"
#include "presentation/widgets/dialogs/shell_dialog_providers.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "presentation/widgets/dialogs/sync_progress_dialog.h"

namespace qiv::test {

// Stands in for the user: a test queues answers and hooks first, and the code under test then gets
// them from the overridden dialogs without a window being shown. Pickers share one queue and
// password prompts another, so answers must be queued in the order the dialogs will open, whatever
// their kind. An answer is used up once given, and an empty queue answers as a cancelled dialog
// would. What each dialog was asked stays in the public fields for the test to check. The shell
// dialogs reach this object only after watchShellDialogs has put its openers into the container.
class FakeCommandDialogs : public CommandDialogs {
 public:
  struct PasswordPrompt {
    std::string path;
    std::optional<std::string> message;
  };

  // A queued nullopt and an empty queue give the caller the same answer, so queue nullopt to
  // cancel one picker and still answer the next: {nullopt, "/a"} cancels the first and gives "/a"
  // to the second.
  std::deque<std::optional<std::string>> pickedPaths;      // answers of the three pickers, in turn
  std::deque<std::optional<std::string>> passwords;        // answers of both password prompts
  // Runs before the queue is looked at, so it may itself push the password that this prompt then
  // answers. The prompt is already recorded or counted by then.
  std::function<void()> beforePasswordAnswer;              // runs before each password answer
  std::vector<std::string> pickerTitles;
  std::vector<std::string> pickerStartFolders;
  std::vector<PasswordPrompt> openPrompts;
  std::deque<bool> replaceAnswers;                         // answers of confirmReplace; none means Cancel
  std::vector<std::string> replaceQuestions;               // its question and detail, a line apart
  int createPrompts = 0;
  std::vector<std::string> opened;                         // "preferences", "update", ...
  // The beforeRestart callback of the latest update dialog opening, kept so the test can run it as
  // the dialog would; each opening replaces the one before.
  std::function<Task<bool>()> updateHook;

  Task<std::optional<std::string>> pickFileToOpen(ViewContext, std::string title, std::vector<std::string>,
                                                  std::string startFolder) override {
    co_return nextPath(std::move(title), std::move(startFolder));
  }
  Task<std::optional<std::string>> pickSavePath(ViewContext, std::string title, std::string, std::string,
                                                std::string startFolder) override {
    co_return nextPath(std::move(title), std::move(startFolder));
  }
  Task<std::optional<std::string>> pickFolder(ViewContext, std::string title, std::string startFolder) override {
    co_return nextPath(std::move(title), std::move(startFolder));
  }
  Task<bool> confirmReplace(ViewContext, std::string question, std::string detail) override {
    replaceQuestions.push_back(std::move(question) + "\n" + std::move(detail));
    // The empty check comes first because front() on an empty deque is undefined.
    const bool answer = !replaceAnswers.empty() && replaceAnswers.front();
    if (!replaceAnswers.empty()) replaceAnswers.pop_front();
    co_return answer;
  }
  Task<std::optional<std::string>> askOpenPassword(ViewContext, std::string path,
                                                   std::optional<std::string> message) override {
    openPrompts.push_back({std::move(path), std::move(message)});
    co_return nextPassword();
  }
  Task<std::optional<std::string>> askCreatePassword(ViewContext, std::string) override {
    ++createPrompts;
    co_return nextPassword();
  }
  // Records the openings of the preferences, the update dialog and the sync
  // log too.
  void watchShellDialogs(ProviderContainer& container) {
    container.overrideWith(preferencesDialogProvider,
                           PreferencesOpener([this](ViewContext, ProviderContainer&) { opened.push_back("preferences"); }));
    container.overrideWith(updateDialogProvider,
                           UpdateOpener([this](ViewContext, ProviderContainer&, std::function<Task<bool>()> beforeRestart) {
                             opened.push_back("update");
                             updateHook = std::move(beforeRestart);
                           }));
    container.overrideWith(syncLogDialogProvider,
                           SyncLogOpener([this](ViewContext, ProviderContainer&) { opened.push_back("sync log"); }));
    container.overrideWith(p2pSyncDialogProvider,
                           P2pSyncOpener([this](ViewContext, ProviderContainer&) { opened.push_back("p2p"); }));
    container.overrideWith(syncProgressDialogProvider, SyncProgressOpener([this](ViewContext, ProviderContainer&, bool) {
                             opened.push_back("sync progress");
                           }));
  }

 private:
  std::optional<std::string> nextPath(std::string title, std::string startFolder) {
    // Recorded before the queue is checked, so a cancelled picker leaves its title and folder too;
    // both lists have one entry per picker, at the same index.
    pickerTitles.push_back(std::move(title));
    pickerStartFolders.push_back(std::move(startFolder));
    if (pickedPaths.empty()) return std::nullopt;
    std::optional<std::string> path = pickedPaths.front();
    pickedPaths.pop_front();
    return path;
  }
  std::optional<std::string> nextPassword() {
    if (beforePasswordAnswer) beforePasswordAnswer();
    if (passwords.empty()) return std::nullopt;
    std::optional<std::string> password = passwords.front();
    passwords.pop_front();
    return password;
  }
};

}  // namespace qiv::test
