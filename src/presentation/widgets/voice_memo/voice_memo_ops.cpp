/*
 * Carries a voice memo from a button press to text in a note. Stopping waits for the notifier to
 * hand back a stored memo, then tries the open editor and falls back to rewriting the note of the
 * memo's own task. Transcribing an attachment takes another path: check the model, load the bytes,
 * transcribe with progress in the message bar, and offer the text to the open editor alone. Both
 * paths ask for the open note after their waits, so text goes by what is open then.
 */
#include "presentation/widgets/voice_memo/voice_memo_ops.h"

#include <glib.h>
#include <gtkmm/window.h>

#include <cmath>
#include <exception>
#include <memory>

#include "core/delta/note_document.h"
#include "core/utils/utf16.h"
#include "data/services/task_write_service.h"
#include "data/services/audio/whisper_service.h"
#include "domain/repositories/attachment_repository.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/editor_controller.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"

namespace qiv {

namespace {

// One day in milliseconds: the progress message must outlast a transcription of unknown length, so
// closeProgress has to end it.
constexpr std::chrono::milliseconds kStayingMessage{86400LL * 1000};

// Cuts ASCII white space at both ends and keeps it inside: " a b\n" gives "a b". Text that is
// blank throughout gives an empty string.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Start and stop leave their failure in the notifier's state, so it is read from there after the
// wait. With no error set, nothing is shown.
void showError(const ViewContext& view, ProviderContainer& container) {
  const std::optional<std::string>& error = container.read(voiceMemoProvider).value().error;
  if (error && view.mounted()) MessageBar::show(view, *error, MessageKind::failure);
}

// A total of one or less gives no useful percentage, so none is shown. Otherwise a fraction of
// 0.426 reads "Transcribing… 43%". closeProgress recognises the message by its first word, so the
// two must stay in step.
std::string progressText(const std::optional<audio::TranscriptionProgress>& progress) {
  if (!progress || progress->total <= 1) return "Transcribing…";
  return "Transcribing… " + std::to_string(static_cast<long long>(std::lround(progress->fraction() * 100))) + "%";
}

// Takes the progress message away, if it is still what the bar shows.
void closeProgress(const ViewContext& view) {
  Gtk::Window* window = view.window();
  MessageBar* bar = window ? MessageBar::forWindow(*window) : nullptr;
  // Only the start of the text is compared, so any percentage matches while a message that has
  // since replaced the progress is left alone. Showing the same text again for 1 ms replaces the
  // day-long timeout.
  if (bar && bar->shown() && bar->text().rfind("Transcribing…", 0) == 0)
    MessageBar::show(view, bar->text(), MessageKind::information, std::chrono::milliseconds(1));
}

// The transcript of a memo whose task is not the open one goes to the end
// of its own task's note, so it is not lost.
void appendToTaskNote(ProviderContainer& container, std::int64_t taskId, const std::string& text) {
  std::shared_ptr<TaskWriteService> writes = container.read(taskWriteServiceProvider);
  // The catch in handleStoredVoiceMemo turns this into a message.
  if (!writes) throw std::runtime_error("no database is open");
  writes->changeNote(taskId, [&text](const std::optional<std::string>& note) {
    Delta document = parseContentDirect(note);
    // An empty note is one line break: the transcript takes its place.
    if (deltaToPlainText(document) == "\n") document = Delta();
    // The line break keeps the document ending in one. A note "a\n" with the transcript " hi "
    // becomes "a\nhi\n", and an empty note becomes "hi\n".
    document.insert(trimmed(text) + "\n");
    return documentToJson(document);
  });
}

}  // namespace

bool insertTranscript(EditorController& controller, std::int64_t memoTaskId, std::optional<std::int64_t> openTaskId,
                      const std::string& text) {
  if (!openTaskId || *openTaskId != memoTaskId) return false;
  const std::string words = trimmed(text);
  if (words.empty()) return false;
  const TextSelection selection = controller.selection();
  const std::string inserted = words + "\n";
  // The editor counts in UTF-16 units, not bytes. With the selection starting at 5 and the words
  // "né", three units are inserted and the caret lands at 8; the byte length would give 9.
  const std::size_t caret = selection.start() + utf16Length(inserted);
  controller.replaceText(selection.start(), selection.end() - selection.start(), inserted,
                         TextSelection{caret, caret}, /*ignoreFocus=*/true);
  return true;
}

void handleStoredVoiceMemo(ViewContext view, ProviderContainer& container, const OpenNote& note,
                           const StoredVoiceMemo& memo) {
  if (!memo.hasTranscript()) return;
  // Success must end here, or the transcript would also be appended to the stored note.
  if (note.controller && insertTranscript(*note.controller, memo.taskId, note.taskId, *memo.transcript)) return;
  try {
    appendToTaskNote(container, memo.taskId, *memo.transcript);
    // The view may have gone during the wait for the stop, so the message then goes to the root
    // window.
    MessageBar::show(view.mounted() ? view : ViewContext::ofRootWindow(),
                     "The transcript was added to the note of the task the memo belongs to");
  } catch (const std::exception& error) {
    MessageBar::show(view.mounted() ? view : ViewContext::ofRootWindow(),
                     std::string("Could not add the transcript to its note: ") + error.what(), MessageKind::failure);
  }
}

Task<void> stopVoiceMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note) {
  std::optional<StoredVoiceMemo> memo = co_await container.read(voiceMemoProvider).stop();
  if (memo) {
    // Asked only now, as the editor may have changed during the wait. Without a note source there
    // is no controller, and the transcript goes to the stored note.
    handleStoredVoiceMemo(view, container, note ? note() : OpenNote{}, *memo);
  } else {
    showError(view, container);
  }
}

Task<void> toggleVoiceMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note) {
  VoiceMemoNotifier& notifier = container.read(voiceMemoProvider);
  switch (notifier.value().status) {
    case VoiceMemoStatus::recording:
      co_await stopVoiceMemo(view, container, std::move(note));
      co_return;
    case VoiceMemoStatus::idle: {
      // The task is settled before the wait, so the memo belongs to the task open at the press
      // even if another is opened while it starts.
      const std::optional<std::int64_t> taskId = note ? note().taskId : std::nullopt;
      if (!taskId) co_return;
      co_await notifier.start(*taskId);
      showError(view, container);
      co_return;
    }
    default:
      co_return;
  }
}

Task<void> cancelVoiceMemo(ProviderContainer& container) { co_await container.read(voiceMemoProvider).cancel(); }

void cancelVoiceMemoTranscription(ProviderContainer& container) {
  container.read(voiceMemoProvider).cancelTranscription();
}

Task<void> transcribeStoredMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note,
                                domain::Attachment attachment) {
  const std::shared_ptr<const AppSettings> settings = container.read(settingsProvider).settings();
  const domain::VoiceMemoModelInfo info = domain::voiceMemoModelInfo(settings->voiceMemoModel);
  if (!info.model) {
    MessageBar::show(view, "Choose a transcription model in Preferences first");
    co_return;
  }
  std::shared_ptr<audio::WhisperService> service = container.read(whisperServiceProvider);
  // A null service is tested first, so the wait is never reached without one; both cases give the
  // same message.
  if (!service || !co_await service->isPresent(settings->voiceMemoModel)) {
    MessageBar::show(view, std::string("The ") + info.label + " model has not been downloaded yet — see Preferences");
    co_return;
  }
  std::shared_ptr<domain::AttachmentRepository> repository = container.read(attachmentRepositoryProvider);
  if (!repository) co_return;
  std::optional<std::string> failure;
  std::optional<std::string> text;
  try {
    domain::Attachment loaded = co_await repository->loadAttachmentContent(attachment);
    // Leaves before the progress message appears, so there is none to close.
    if (!loaded.content || loaded.content->empty()) co_return;
    MessageBar::show(view, progressText(std::nullopt), MessageKind::information, kStayingMessage);
    text = co_await service->transcribeMemo(
        std::move(*loaded.content), [] { return false; }, settings->voiceMemoLanguage, settings->voiceMemoModel,
        [view](audio::TranscriptionProgress progress) {
          // Progress can arrive after the view has gone, so each call checks its own copy of the
          // view.
          if (view.mounted()) MessageBar::show(view, progressText(progress), MessageKind::information, kStayingMessage);
        });
  } catch (const audio::TranscriptionCancelled&) {
    closeProgress(view);
    co_return;
  } catch (const std::exception& error) {
    // A failure to load the bytes lands here too.
    failure = error.what();
  }
  // Needed before the outcomes below: a successful insertion shows no message of its own, so the
  // progress would otherwise stay up.
  closeProgress(view);
  if (failure) {
    MessageBar::show(view, "Could not transcribe: " + *failure, MessageKind::failure);
    co_return;
  }
  if (!text || trimmed(*text).empty()) {
    MessageBar::show(view, "No speech found in this memo");
    co_return;
  }
  const OpenNote open = note ? note() : OpenNote{};
  // Unlike a memo just stopped, this text is not written to the stored note when its task is not
  // open; the user is only told.
  if (open.controller && insertTranscript(*open.controller, attachment.taskId, open.taskId, *text)) co_return;
  MessageBar::show(view, "Transcribed, but the note it belongs to is not open");
}

}  // namespace qiv
