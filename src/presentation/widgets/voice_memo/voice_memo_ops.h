// What the note editor calls for voice memos: record and stop from its
// button and the memo bar, discard, cancel a transcription, transcribe a
// stored memo from the attachment list, and put a transcript into the open
// note. Failures are shown in the window's message bar. Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/async/task.h"
#include "domain/entities/attachment.h"
#include "presentation/widgets/view_context.h"

namespace qiv {

class EditorController;
class ProviderContainer;
struct StoredVoiceMemo;

// The note an editor shows now: asked again after every wait, since the
// editor may have moved to another task or gone meanwhile.
struct OpenNote {
  EditorController* controller = nullptr;  // not owned; null: no editor
  std::optional<std::int64_t> taskId;
};
using OpenNoteSource = std::function<OpenNote()>;

// Stops while recording; starts a memo for the open task while idle (its
// failure shown as a message); nothing while a memo opens, saves or is
// transcribed.
[[nodiscard]] Task<void> toggleVoiceMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note);
// Stops and stores the memo, then handles it as handleStoredVoiceMemo does;
// a failure is shown as a message.
[[nodiscard]] Task<void> stopVoiceMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note);
[[nodiscard]] Task<void> cancelVoiceMemo(ProviderContainer& container);
void cancelVoiceMemoTranscription(ProviderContainer& container);

// After a memo was stored: refreshes its task's attachment list and puts
// its transcript into the open note when that is the memo's task, else
// appends it to its own task's note in the store and says so.
void handleStoredVoiceMemo(ViewContext view, ProviderContainer& container, const OpenNote& note,
                           const StoredVoiceMemo& memo);

// Transcribes a stored audio attachment on request, with a progress
// message, and puts the text into the open note when it is the
// attachment's task.
[[nodiscard]] Task<void> transcribeStoredMemo(ViewContext view, ProviderContainer& container, OpenNoteSource note,
                                              domain::Attachment attachment);

// Replaces the selection of `controller` by the trimmed text and a line
// break, leaving the caret after it, without taking the focus. False (and
// nothing changes) when no task is open, the open task is not the memo's,
// or the text is blank.
bool insertTranscript(EditorController& controller, std::int64_t memoTaskId, std::optional<std::int64_t> openTaskId,
                      const std::string& text);

}  // namespace qiv
