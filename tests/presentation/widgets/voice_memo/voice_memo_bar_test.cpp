// The memo bar and the memo operations in a window over a real store, with
// a scripted microphone and speech service: what the bar shows, where the
// transcript goes, and the texts of the bar's parts.
#include "presentation/widgets/voice_memo/voice_memo_bar.h"

#include <filesystem>
#include <fstream>

#include <gtkmm/menu.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/menuitem.h>

#include "core/async/spawn.h"
#include "core/delta/note_document.h"
#include "core/utils/note_content.h"
#include "data/services/audio/voice_memo_recorder.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/voice_memo_notifier.h"
#include "presentation/providers/voice_memo_providers.h"
#include "presentation/widgets/attachments/attachments_panel.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "presentation/widgets/task_editor/editor_controller.h"
#include "support/scripted_voice_engine.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using domain::VoiceMemoModel;
using test::runMainLoopUntil;
using test::runTask;
using S = VoiceMemoStatus;

// Stands in for the speech service: each block gets the same sentence, so the tests can compare
// the note text exactly, without a real model.
class ScriptedSpeech : public audio::WhisperService {
 public:
  // The directory is captured by value because the callback is kept beyond the constructor's
  // parameter. The other two callbacks give null and an empty string, which is enough since
  // transcribeBlock is overridden.
  explicit ScriptedSpeech(std::string directory)
      : WhisperService([directory] { return directory; }, [] { return nullptr; },
                       [](domain::WhisperModel) { return std::string(); }) {}
  Task<std::optional<std::string>> transcribeBlock(std::vector<std::uint8_t>, std::string, VoiceMemoModel) override {
    co_return std::string("go forward ten meters");
  }
};

std::string text(EditorController& controller) { return deltaToPlainText(controller.document().toDelta()); }

// The entries of every row menu of an attachment list, by accessible name.
std::vector<Gtk::MenuItem*> menuEntries(Gtk::Widget& widget) {
  // Walks the widget tree depth first. A menu hangs off its button as a popup and is not among the
  // container children, so it has to be asked for separately.
  std::vector<Gtk::MenuItem*> entries;
  if (auto* button = dynamic_cast<Gtk::MenuButton*>(&widget)) {
    if (Gtk::Menu* menu = button->get_popup()) {
      for (Gtk::Widget* child : menu->get_children()) {
        if (auto* item = dynamic_cast<Gtk::MenuItem*>(child)) entries.push_back(item);
      }
    }
  }
  // A menu button is itself a container, so this runs for it too; the popup is not met twice, as
  // get_children does not return it.
  if (auto* container = dynamic_cast<Gtk::Container*>(&widget)) {
    for (Gtk::Widget* child : container->get_children()) {
      for (Gtk::MenuItem* item : menuEntries(*child)) entries.push_back(item);
    }
  }
  return entries;
}

// Gives the first entry with that accessible name, or null when there is none. The tests look
// entries up afresh on each poll, since a list that redraws may replace its menu items.
Gtk::MenuItem* entryNamed(Gtk::Widget& widget, const std::string& name) {
  for (Gtk::MenuItem* item : menuEntries(widget)) {
    if (item->get_accessible()->get_name() == name) return item;
  }
  return nullptr;
}

TEST(InsertTranscriptTest, ReplacesTheSelectionOfTheMemosTaskWithTheTrimmedText) {
  ASSERT_TRUE(test::initGtkForTests());
  struct Case {
    const char* name;
    // The base is where the selection began and the extent where it ended, so a backward selection
    // has the larger number first.
    std::size_t base, extent;
    std::optional<std::int64_t> openTask;
    std::string transcript;
    bool inserted;
    std::string after;
    std::size_t caret;
  };
  // An inserted transcript is trimmed, gets a newline and leaves the caret behind that newline.
  // For "hello" at 3 the caret is 3 + 5 + 1 = 9; for "x" over 1 to 4, "bcd" goes and the caret is
  // 1 + 1 + 1 = 3, whichever way the range was selected.
  const Case cases[] = {
      {"caret", 3, 3, 7, "hello", true, "abchello\ndef\n", 9},
      {"forward range", 1, 4, 7, "x", true, "ax\nef\n", 3},
      {"backward range", 4, 1, 7, "x", true, "ax\nef\n", 3},
      {"two blanks around", 0, 0, 7, "  word  ", true, "word\nabcdef\n", 5},
      {"other task", 3, 3, 8, "hello", false, "abcdef\n", 3},
      {"no task", 3, 3, std::nullopt, "hello", false, "abcdef\n", 3},
      {"blank", 3, 3, 7, " \n ", false, "abcdef\n", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EditorController controller;
    controller.loadDocument(Delta().insert("abcdef\n"));
    controller.setSelection({c.base, c.extent});
    // The memo belongs to task 7 in every row, so an open task of 8 or none must refuse the
    // insertion and leave the text alone.
    EXPECT_EQ(insertTranscript(controller, 7, c.openTask, c.transcript), c.inserted);
    EXPECT_EQ(text(controller), c.after);
    if (c.inserted) EXPECT_EQ(controller.selection(), (TextSelection{c.caret, c.caret}));
  }
}

TEST(VoiceMemoBarTextsTest, StatusTextsAndLitSegments) {
  auto state = [](S status, std::optional<audio::TranscriptionProgress> p = std::nullopt) {
    VoiceMemoState s;
    s.status = status;
    s.transcription = p;
    return s;
  };
  EXPECT_EQ(VoiceMemoBar::statusText(state(S::starting)), "Opening the microphone…");
  EXPECT_EQ(VoiceMemoBar::statusText(state(S::saving)), "Saving…");
  EXPECT_EQ(VoiceMemoBar::statusText(state(S::transcribing)), "Saved. Transcribing…");
  // A single block has no steps worth showing, so a total of one reads like no progress at all.
  EXPECT_EQ(VoiceMemoBar::statusText(state(S::transcribing, {{0, 1}})), "Saved. Transcribing…");
  // Percentages are rounded to the nearest whole: two of three blocks is 66.7 and reads 67%, where
  // cutting off would give 66%.
  const char* percents[] = {"0%", "33%", "67%", "100%"};
  for (int done = 0; done <= 3; ++done)
    EXPECT_EQ(VoiceMemoBar::statusText(state(S::transcribing, {{done, 3}})), std::string("Saved. Transcribing… ") + percents[done]);
  using voice_memo_detail::LevelMeter;
  // The expected counts follow from 24 segments with rounding and clamping: 0.02 * 24 = 0.48
  // lights none, 1/48 * 24 = 0.5 lights the first, 0.99 * 24 = 23.76 lights all, and levels below
  // 0 or above 1 stay within 0 to 24.
  const std::pair<double, int> levels[] = {{-1, 0}, {0, 0}, {0.02, 0}, {1.0 / 48, 1}, {0.5, 12}, {0.99, 24}, {3, 24}};
  for (auto [level, lit] : levels) EXPECT_EQ(LevelMeter::litSegments(level), lit) << level;
}

// Gives each test a window with the bar in it, a store with two tasks, and an open note "note"
// that belongs to the first task. Tests steer the microphone through script_ and the open task
// through openTask_.
class VoiceMemoBarTest : public test::ShellCommandTest {
 protected:
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    fs::create_directories(scratch_ / "models");
    // One byte will do as the model's content, because ScriptedSpeech answers without reading it.
    std::ofstream(scratch_ / "models" / "ggml-base.bin") << "m";
    container().overrideWith(whisperServiceFactoryProvider, WhisperServiceFactory([this] {
      return std::shared_ptr<audio::WhisperService>(std::make_shared<ScriptedSpeech>((scratch_ / "models").string()));
    }));
    // The engine is made from script_ when the factory runs, so a test can still change the script
    // before it starts recording.
    container().overrideWith(voiceMemoRecorderFactoryProvider, VoiceMemoRecorderFactory([this] {
      audio::VoiceMemoRecorder::Options o;
      o.engine = std::make_unique<test::ScriptedEngine>(script_);
      o.progressInterval = 50ms;
      return std::make_unique<audio::VoiceMemoRecorder>(std::move(o));
    }));
    // The settings load asynchronously; the model is chosen only after that, so that loading
    // cannot overwrite the choice.
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
    runTask(settings().setVoiceMemoModel(VoiceMemoModel::base));
    openPlain("memo.qiv");
    QivDatabase& db = *container().read(databaseProvider);
    for (const char* title : {"First", "Second"}) {
      QivDatabase::NewTask task;
      task.title = title;
      task.worldId = title;
      tasks_.push_back(db.createTask(task));
    }
    controller_.loadDocument(Delta().insert("note\n"));
    // Offset 4 is the end of "note", before its newline, which is where the transcript lands in
    // the tests below.
    controller_.setSelection({4, 4});
    openTask_ = tasks_[0];
    bar_ = Gtk::make_managed<VoiceMemoBar>(container(), note());
    content_.pack_start(*bar_, Gtk::PACK_SHRINK);
    content_.show_all();
    script_.capture = test::VoiceMemoCapture{test::memoBytes(), 1000ms};
  }
  // The widgets go first, while the container, the controller and the note source they refer to
  // still exist. The loop then runs briefly so that work already queued can finish before the base
  // fixture is taken down.
  void TearDown() override {
    for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  // The open note is worked out at each call, not when the bar is built, so changing openTask_ in
  // the middle of a recording takes effect.
  OpenNoteSource note() {
    return [this] { return OpenNote{.controller = &controller_, .taskId = openTask_}; };
  }
  VoiceMemoNotifier& memo() { return container().read(voiceMemoProvider); }
  std::size_t memosOf(std::int64_t task) {
    return container().read(databaseProvider)->getAttachmentSummariesForTask(task).size();
  }

  test::Script script_;
  std::vector<std::int64_t> tasks_;
  EditorController controller_;
  std::optional<std::int64_t> openTask_;
  // Managed by content_, which owns it once packed; the pointer must not be used after TearDown
  // has removed the children.
  VoiceMemoBar* bar_ = nullptr;
};

TEST_F(VoiceMemoBarTest, RecordFromTheBarAndStopPutsTheTranscriptIntoTheOpenNote) {
  EXPECT_FALSE(bar_->get_visible());
  runTask(toggleVoiceMemo(context(), container(), note()));
  ASSERT_EQ(memo().value().status, S::recording);
  ASSERT_TRUE(runMainLoopUntil([&] { return memo().value().elapsed >= 1000ms; }, 30s));
  EXPECT_TRUE(bar_->get_visible());
  EXPECT_TRUE(bar_->meterForTesting().get_visible());
  EXPECT_EQ(bar_->elapsedForTesting().get_text(), "0:01");
  EXPECT_TRUE(bar_->stopForTesting().get_sensitive());
  EXPECT_TRUE(bar_->discardForTesting().get_sensitive());
  // The dot pulses while recording; an opacity below 0.9 shows that the animation is really
  // running.
  ASSERT_TRUE(runMainLoopUntil([&] { return bar_->dotForTesting().opacityForTesting() < 0.9; }));
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/voice-memo-bar-recording.png");

  bar_->stopForTesting().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return memo().value().status == S::idle && memosOf(tasks_[0]) == 1; }));
  // Waited for separately, as the insertion need not be done at the moment the status turns idle.
  // The sentence and its newline go in at offset 4, ahead of the note's own newline, hence the two
  // at the end.
  ASSERT_TRUE(runMainLoopUntil([&] { return text(controller_) == "notego forward ten meters\n\n"; }));
  EXPECT_FALSE(bar_->get_visible());
}

// The bar follows the level and the time many times a second; a press on
// Stop must still count when such a change lands before its release.
TEST_F(VoiceMemoBarTest, APointerClickOnStopCountsWhenTheBarChangesBetweenPressAndRelease) {
  runTask(toggleVoiceMemo(context(), container(), note()));
  ASSERT_EQ(memo().value().status, S::recording);
  // A real pointer needs the button on screen at a settled position, so its centre is taken only
  // after it has been drawn.
  ASSERT_TRUE(test::waitUntilDrawn(bar_->stopForTesting()));
  std::optional<std::pair<int, int>> at = test::screenCentre(bar_->stopForTesting());
  ASSERT_TRUE(at);
  int changes = 0;
  sigc::connection counting = memo().signalChanged().connect([&] { ++changes; });
  ASSERT_TRUE(test::xdotool("mousemove " + std::to_string(at->first) + " " + std::to_string(at->second) +
                            " mousedown 1"));
  // Counted after the press, so the wait below is met only by a change that arrives while the
  // button is held down.
  const int pressed = changes;
  ASSERT_TRUE(runMainLoopUntil([&] { return changes > pressed; })) << "the bar did not change while held";
  ASSERT_TRUE(test::xdotool("mouseup 1"));
  counting.disconnect();
  EXPECT_TRUE(runMainLoopUntil([&] { return memo().value().status != S::recording; }))
      << "the click on Stop was lost";
  // Lets saving and transcribing run to their end, so that no memo work is still under way at
  // teardown.
  ASSERT_TRUE(runMainLoopUntil([&] { return memo().value().status == S::idle; }));
}

TEST_F(VoiceMemoBarTest, WithAnotherTaskOpenTheTranscriptGoesToItsOwnTaskWithAMessage) {
  runTask(toggleVoiceMemo(context(), container(), note()));
  ASSERT_TRUE(runMainLoopUntil([&] { return memo().value().elapsed >= 400ms; }));
  // The user moves to the second task while the memo of the first is still recording.
  openTask_ = tasks_[1];
  // This second toggle stops the recording, and runTask returns only when it has completed, so the
  // checks below need no waiting.
  runTask(toggleVoiceMemo(context(), container(), note()));
  EXPECT_EQ(memosOf(tasks_[0]), 1u);
  EXPECT_EQ(memosOf(tasks_[1]), 0u);
  EXPECT_EQ(text(controller_), "note\n");
  const std::optional<TaskRow> row = container().read(databaseProvider)->getTaskById(tasks_[0]);
  ASSERT_TRUE(row);
  EXPECT_EQ(extractPlaintext(row->content), "go forward ten meters\n");
  EXPECT_EQ(messageText(), "The transcript was added to the note of the task the memo belongs to");
}

TEST_F(VoiceMemoBarTest, AFailureShowsANoticeAndAMessageUntilDismissed) {
  // Must be set before the toggle, which is what asks for the microphone.
  script_.permission = false;
  runTask(toggleVoiceMemo(context(), container(), note()));
  ASSERT_TRUE(runMainLoopUntil([&] { return bar_->get_visible(); }));
  EXPECT_EQ(bar_->textForTesting().get_text(), "Microphone permission was refused");
  EXPECT_TRUE(bar_->dismissForTesting().get_visible());
  EXPECT_EQ(messageText(), "Microphone permission was refused");
  EXPECT_EQ(messageKind(), MessageKind::failure);
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/voice-memo-bar-notice.png");
  bar_->dismissForTesting().clicked();
  ASSERT_TRUE(runMainLoopUntil([&] { return !bar_->get_visible(); }));
  EXPECT_FALSE(memo().value().hasNotice());
}

TEST_F(VoiceMemoBarTest, TheAttachmentListTranscribesAStoredMemoIntoTheOpenNoteOnceAModelIsReady) {
  QivDatabase& db = *container().read(databaseProvider);
  db.createAttachment({.content = test::memoBytes(), .filename = "memo.opus", .orderId = 0, .taskId = tasks_[0],
                       .worldId = "memo"});
  // A second row that is not audio, to show that transcribing is not offered for just any
  // attachment.
  db.createAttachment({.content = std::vector<std::uint8_t>(10, 1), .filename = "notes.txt", .orderId = 1,
                       .taskId = tasks_[0], .worldId = "notes"});
  // The panel is given no note source, so the open editor and the selected task reach it through
  // these providers.
  container().controller(editorControllerProvider).value(&controller_);
  container().controller(selectedTaskIdProvider).value(tasks_[0]);
  auto* panel = Gtk::make_managed<AttachmentsPanel>(container(), tasks_[0], false);
  content_.pack_start(*panel, Gtk::PACK_SHRINK);
  content_.show_all();
  ASSERT_TRUE(runMainLoopUntil([&] { return entryNamed(*panel, "Transcribe") != nullptr; }));
  // The audio row has four entries, "Transcribe" among them, and the text row has three.
  EXPECT_EQ(menuEntries(*panel).size(), 4u + 3u) << "offered for the audio row only";

  entryNamed(*panel, "Transcribe")->activate();
  ASSERT_TRUE(runMainLoopUntil([&] { return text(controller_) == "notego forward ten meters\n\n"; }));

  // Without a model the entry goes.
  runTask(settings().setVoiceMemoModel(VoiceMemoModel::none));
  ASSERT_TRUE(runMainLoopUntil([&] { return entryNamed(*panel, "Transcribe") == nullptr; }));
  // The controller belongs to the fixture and is destroyed with it, so the provider must not keep
  // pointing at it.
  container().controller(editorControllerProvider).value(nullptr);
}

}  // namespace
}  // namespace qiv
