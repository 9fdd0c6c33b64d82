// The whole voice chain against a real PulseAudio daemon: a memo recorded
// from the bar while recorded speech plays into the pipe source, stored in
// the store (read back with the sqlcipher tool and checked with opusinfo)
// and transcribed by our speech library into the open note, or into its own
// task's note when another task was opened meanwhile; and the audio check
// over the same chain, with speech and with a silent pipe.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/delta/note_document.h"
#include "core/utils/duration_formatter.h"
#include "core/utils/note_content.h"
#include "murmel/src/live_worker.h"
#include "presentation/providers/audio_check_notifier.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "presentation/widgets/task_editor/editor_controller.h"
#include "presentation/widgets/voice_memo/voice_memo_bar.h"
#include "support/shell_output.h"
#include "support/speech_feeder.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;

// Folds only ASCII capitals and leaves other bytes alone, so UTF-8 text stays intact: "Robot"
// becomes "robot". The tests use it to match a transcript however the recogniser capitalises it.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(g_ascii_tolower(c));
  return text;
}

class VoiceMemoSpeechTest : public test::ShellCommandTest {
 protected:
  // Both library paths are set before the base SetUp, so anything it builds already finds them.
  // QIV_TAMBORO_PATH and QIV_MURMEL_PATH must be present in the environment, because getenv gives
  // null for a missing variable.
  void SetUp() override {
    setenv("TAMBORO_LIBRARY", std::getenv("QIV_TAMBORO_PATH"), 1);
    murmel::setLibraryPathForTesting(std::getenv("QIV_MURMEL_PATH"));
    test::ShellCommandTest::SetUp();
    fs::create_directories(scratch_ / "models");
    // Our speech library keeps the model file opaque: any file stands for it.
    std::ofstream(scratch_ / "models" / "ggml-base.bin") << "model";
    // The service gets its model folder through a callback that reads scratch_ when called. The
    // lambdas capture the fixture itself, so a service made here must not be used after the
    // fixture is gone.
    container().overrideWith(whisperServiceFactoryProvider, WhisperServiceFactory([this] {
      return std::make_shared<audio::WhisperService>([this] { return (scratch_ / "models").string(); },
                                                     [] { return nullptr; },
                                                     [](domain::WhisperModel) { return std::string(); });
    }));
    // The settings load on the main loop, and the model is chosen only once they are in. A failed
    // assertion leaves SetUp before that choice is made.
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
    runTask(settings().setVoiceMemoModel(VoiceMemoModel::base));
  }
  // Derives worldId from the title, so titles within one test must differ by more than case.
  std::int64_t createTask(const std::string& title) {
    QivDatabase::NewTask task;
    task.title = title;
    task.worldId = lower(title);
    return container().read(databaseProvider)->createTask(task);
  }
  // Plays the recorded speech into the pipe source, to its end.
  static void speak() {
    // A failed assertion here returns from speak() alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to end the test too.
    test::SpeechFeeder feeder(test::readBytes(test::kGoForwardRaw), false);
    ASSERT_TRUE(runMainLoopUntil([&] { return feeder.finished(); }, 30s));
    // The feeder being finished speaks for the writing side only; the extra 300 ms let the tail of
    // the speech get through before the caller stops recording.
    test::runMainLoopFor(300ms);
  }
};

TEST_F(VoiceMemoSpeechTest, AMemoRecordedFromTheBarIsStoredAndItsTranscriptLandsInTheNote) {
  openPlain("speech.qiv");
  QivDatabase::NewTask task;
  task.title = "Robot";
  task.worldId = "robot";
  const std::int64_t taskId = container().read(databaseProvider)->createTask(task);
  EditorController controller;
  controller.loadDocument(Delta().insert("\n"));
  // Captures by reference and builds a fresh OpenNote at each call, so the controller and the task
  // id must outlive the bar and the memo run.
  OpenNoteSource note = [&] { return OpenNote{.controller = &controller, .taskId = taskId}; };
  // Goes before the container does.
  VoiceMemoBar memoBar(container(), note);
  VoiceMemoBar* bar = &memoBar;
  content_.pack_start(memoBar, Gtk::PACK_SHRINK);
  content_.show_all();

  VoiceMemoNotifier& memo = container().read(voiceMemoProvider);
  // The first toggle starts recording. It gets 20 s instead of runTask's default 5 s, since a real
  // audio daemon has to answer.
  runTask(toggleVoiceMemo(context(), container(), note), 20s);
  ASSERT_EQ(memo.value().status, VoiceMemoStatus::recording) << memo.value().error.value_or("");
  ASSERT_NO_FATAL_FAILURE(speak());
  EXPECT_GT(memo.value().elapsed, 2s);
  EXPECT_TRUE(bar->get_visible());
  // No main loop turn runs between reading the label and reading the state, so the elapsed time
  // cannot tick on between the two.
  EXPECT_EQ(bar->elapsedForTesting().get_text(), DurationFormatter::formatMediaPosition(memo.value().elapsed));
  // The click returns at once while storing and transcribing continue on the main loop, hence the
  // wait for idle with a long deadline.
  bar->stopForTesting().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return memo.value().status == VoiceMemoStatus::idle; }, 120s));
  EXPECT_EQ(memo.value().error, std::nullopt);
  // Searches for the phrase instead of comparing the whole note, so punctuation or text around it
  // does not matter.
  EXPECT_NE(lower(deltaToPlainText(controller.document().toDelta())).find("go forward ten meters"), std::string::npos)
      << deltaToPlainText(controller.document().toDelta());

  // The store is locked while open.
  manager().closeForExit();
  const fs::path ogg = scratch_ / "memo.opus";
  // hex() carries the blob through the tool's text output, and Python turns it back into bytes;
  // strip() drops the trailing newline. The paths stand inside single quotes, so they must not
  // contain one.
  test::shellOutput("sqlcipher '" + file("speech.qiv") + "' \"SELECT hex(content) FROM file WHERE task_id = " +
        std::to_string(taskId) + ";\" | python3 -c 'import sys; sys.stdout.buffer.write(bytes.fromhex(sys.stdin.read().strip()))' > '" + ogg.string() + "'");
  // The shell's redirection creates the file even when the query yields nothing, so its size is
  // the test, not its existence.
  ASSERT_GT(fs::file_size(ogg), 1000u);
  // The echoed status puts opusinfo's exit code into the captured text, next to its error output.
  const std::string info = test::shellOutput("opusinfo '" + ogg.string() + "' 2>&1; echo status=$?");
  EXPECT_NE(info.find("status=0"), std::string::npos) << info;
  EXPECT_NE(info.find("Playback length"), std::string::npos) << info;
}

TEST_F(VoiceMemoSpeechTest, WithAnotherTaskOpenTheTranscriptLandsInTheMemosOwnTaskWithAMessage) {
  openPlain("other.qiv");
  const std::int64_t robot = createTask("Robot");
  const std::int64_t other = createTask("Errands");
  EditorController controller;
  controller.loadDocument(Delta().insert("Robot\n"));
  // Changed later in the test; the lambda sees the new value because it holds a reference.
  std::int64_t openTask = robot;
  OpenNoteSource note = [&] { return OpenNote{.controller = &controller, .taskId = openTask}; };
  VoiceMemoBar memoBar(container(), note);
  content_.pack_start(memoBar, Gtk::PACK_SHRINK);
  content_.show_all();

  VoiceMemoNotifier& memo = container().read(voiceMemoProvider);
  runTask(toggleVoiceMemo(context(), container(), note), 20s);
  ASSERT_EQ(memo.value().status, VoiceMemoStatus::recording) << memo.value().error.value_or("");
  ASSERT_NO_FATAL_FAILURE(speak());
  // The user moves on to another task while the memo still records.
  openTask = other;
  // The document is swapped along with the task id, before the stop click, so the note source
  // describes Errands consistently when the memo ends.
  controller.loadDocument(Delta().insert("Errands\n"));
  memoBar.stopForTesting().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return memo.value().status == VoiceMemoStatus::idle; }, 120s));
  EXPECT_EQ(memo.value().error, std::nullopt);

  // Exact equality, final newline included, catches any insertion into the wrong note.
  EXPECT_EQ(deltaToPlainText(controller.document().toDelta()), "Errands\n") << "the open note is not the memo's";
  QivDatabase& db = *container().read(databaseProvider);
  // The recording, like the transcript, belongs to the task that was open when recording began,
  // not when it stopped.
  EXPECT_EQ(db.getAttachmentSummariesForTask(robot).size(), 1u);
  EXPECT_TRUE(db.getAttachmentSummariesForTask(other).empty());
  // Robot's note is no longer in the controller, so its text is read back from the database.
  const std::optional<TaskRow> row = db.getTaskById(robot);
  ASSERT_TRUE(row);
  EXPECT_NE(lower(extractPlaintext(row->content)).find("go forward ten meters"), std::string::npos)
      << extractPlaintext(row->content);
  EXPECT_EQ(messageText(), "The transcript was added to the note of the task the memo belongs to");
}

TEST_F(VoiceMemoSpeechTest, TheAudioCheckRecordsPlaysBackAndTranscribesAndNoticesSilence) {
  AudioCheckNotifier& check = container().read(audioCheckProvider);
  {
    // The inner block destroys the feeder before the second check, which therefore records an
    // unfed pipe.
    test::SpeechFeeder feeder(test::readBytes(test::kGoForwardRaw), false);
    runTask(check.start(), 20s);
    ASSERT_EQ(check.value().stage, AudioCheckStage::recording) << check.value().error.value_or("");
    ASSERT_TRUE(runMainLoopUntil([&] { return feeder.finished(); }, 30s));
    test::runMainLoopFor(300ms);
    runTask(check.finish(), 120s);
  }
  EXPECT_EQ(check.value().stage, AudioCheckStage::done) << check.value().error.value_or("");
  EXPECT_GT(check.value().recorded, 2s);
  EXPECT_NE(lower(check.value().transcript.value_or("")).find("go forward ten meters"), std::string::npos)
      << check.value().transcript.value_or("");

  // Nothing written into the pipe: silence.
  runTask(check.start(), 20s);
  ASSERT_EQ(check.value().stage, AudioCheckStage::recording);
  // With no feeder to wait for, the recorded time itself decides when to finish: at least 1.5 s.
  ASSERT_TRUE(runMainLoopUntil([&] { return check.value().elapsed >= 1500ms; }, 10s));
  runTask(check.finish(), 120s);
  // Silence is not a failure: the check still reaches done, and the advice arrives in note.
  EXPECT_EQ(check.value().stage, AudioCheckStage::done) << check.value().error.value_or("");
  EXPECT_EQ(check.value().note,
            "The microphone produced silence — the level meter never moved. Check that the right device is selected "
            "and that the app may use it.");
}

}  // namespace
}  // namespace qiv
