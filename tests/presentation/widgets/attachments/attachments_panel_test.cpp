// The attachments list in a real window under Xvfb over a real store:
// files stored (and a failure part-way reported), renamed, exported
// through the file chooser and deleted through their dialogs.
#include "presentation/widgets/attachments/attachments_panel.h"

#include <gtest/gtest.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/filechooserdialog.h>
#include <gtkmm/filechoosernative.h>
#include <glibmm/main.h>
#include <gtkmm/listbox.h>
#include <gtkmm/menuitem.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>

#include "presentation/widgets/root_window.h"
#include "core/async/sleep_for.h"
#include "domain/repositories/attachment_repository.h"
#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "platform/app_directories.h"
#include "platform/json_preferences_store.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/attachments/attachment_previews.h"
#include "support/fake_sync_service.h"
#include "presentation/widgets/message_bar.h"
#include "support/async_test.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// Each test gets its own window with one panel for one fresh task, over a database opened in the
// test's directory. Work runs on the main loop, so the helpers poll with a time limit instead of
// checking once.
class AttachmentsPanelTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    WidgetTest::SetUp();
    loadSettings();
    // Replaced before the panel is built from the container, so that whatever the panel asks of
    // sync reaches the fake.
    container_.overrideWith(syncServiceProvider, std::shared_ptr<SyncService>(sync_));
    openDatabase("files.qiv");
    // Attachments belong to a task, so its row must exist before the panel and the tests can use
    // the id.
    task_ = container_.read(databaseProvider)->createTask({.title = "T", .worldId = generateUuidV4()});
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(500, 400);
    panel_ = std::make_unique<AttachmentsPanel>(container_, task_, true);
    window_->add(*panel_);
    window_->show_all();
    setRootWindow(window_.get());
    // Later checks on mapped widgets, focus and scrolling mean nothing until the window is on
    // screen, so setup stops here if it never gets there.
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 10s));
  }

  // Dialogs go first, while the window they may belong to still exists. The panel is owned by
  // `panel_`, not by the window, so it is taken out of the window before either is destroyed. The
  // last wait lets work already queued on the main loop run out.
  void TearDown() override {
    test::closeDialogs();
    if (window_) window_->remove();
    panel_.reset();
    window_.reset();
    setRootWindow(nullptr);
    test::settle(50ms);
  }

  std::string file(const std::string& name, const std::string& bytes) {
    const fs::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path, std::ios::binary) << bytes;
    return path.string();
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const domain::Attachment& a : panel_->attachmentsForTesting()) out.push_back(a.filename);
    return out;
  }
  // Compares names and order together, and returns false if they still differ after 5 seconds. An
  // empty `expected` waits for the list to become empty.
  bool listShows(std::vector<std::string> expected) {
    return runMainLoopUntil([&] { return names() == expected; }, 5s);
  }
  // Waits up to 5 seconds for a mapped dialog and returns null if none comes, so callers assert on
  // the result before using it. The text may be the window title or a label inside, which lets one
  // helper find both kinds of dialog.
  Gtk::Dialog* dialog(const std::string& title) {
    Gtk::Dialog* found = nullptr;
    runMainLoopUntil([&] {
      for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* d = dynamic_cast<Gtk::Dialog*>(w);
        if (d && d->get_mapped() && (d->get_title() == title || test::findLabel(*d, title))) found = d;
      }
      return found != nullptr;
    }, 5s);
    return found;
  }

  // Writes a decodable 40 by 30 picture to disk and returns its path, for tests in which a
  // thumbnail has to load.
  std::string png(const std::string& name) {
    Glib::RefPtr<Gdk::Pixbuf> p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 40, 30);
    p->fill(0x884422ff);
    p->save((dir_ / name).string(), "png");
    return (dir_ / name).string();
  }
  // The first widget of type W in the panel, or null if there is none. It looks once without
  // running the main loop, so wrap it in `runMainLoopUntil` when the widget is still to come.
  template <typename W>
  W* shown() {
    std::vector<W*> all = test::findAll<W>(*panel_);
    return all.empty() ? nullptr : all.front();
  }

  // Kept here as well as in the container, so a test can read the number of fetches and change the
  // fake's answer after the panel is built.
  std::shared_ptr<test::FakeSyncService> sync_ = std::make_shared<test::FakeSyncService>();
  std::int64_t task_ = 0;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<AttachmentsPanel> panel_;
};

TEST_F(AttachmentsPanelTest, AFileThatCannotBeReadStopsTheRunWithAMessageAndKeepsWhatWasStored) {
  // Once the list has loaded: while it loads, the empty state stays hidden.
  EXPECT_TRUE(runMainLoopUntil([&] {
    Gtk::Label* empty = test::findLabel(*panel_, "No attachments");
    return empty != nullptr && empty->get_mapped();
  }, 5s));
  // Files are taken in order and the run ends at the first failure: a.txt is stored, missing.pdf
  // fails and b.txt is never reached. Hence a count of 1 and a list with a.txt alone.
  const std::size_t stored = runTask(storeFilesAsAttachments(
      container_, task_, {file("a.txt", "A"), (dir_ / "missing.pdf").string(), file("b.txt", "B")}));
  EXPECT_EQ(stored, 1u);
  EXPECT_TRUE(listShows({"a.txt"}));
  ASSERT_TRUE(MessageBar::forWindow(*window_));
  EXPECT_EQ(MessageBar::forWindow(*window_)->text(), "Failed to add missing.pdf: cannot open the file");
}

TEST_F(AttachmentsPanelTest, FilesAreReadWholeInSlicesAndOneOverTheCapIsRefusedUnread) {
  // 3 MiB and 17 bytes, 3145745 in all, so the size is no multiple of a round slice and the last
  // read is a short one.
  std::string large(3 * (1u << 20) + 17, '\0');
  // The values repeat every 251 bytes (0, 7, 14, and 1 at index 36). As 251 is an odd prime, the
  // pattern does not line up with slices whose size is a power of two, so a slice lost, doubled or
  // swapped would show in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
  const std::vector<std::uint8_t> read = runTask(readAttachmentFile(file("large.bin", large)));
  EXPECT_EQ(std::string(read.begin(), read.end()), large);
  // An empty file is a valid attachment with no bytes, not a failure to read.
  EXPECT_TRUE(runTask(readAttachmentFile(file("empty.txt", ""))).empty());

  const fs::path huge = dir_ / "huge.iso";
  std::ofstream(huge).close();
  // One byte over the limit is the smallest size that must be refused.
  fs::resize_file(huge, kMaxAttachmentBytes + 1);  // sparse: nothing is written
  // The small file comes first to show that a refusal later in the run leaves it stored.
  EXPECT_EQ(runTask(storeFilesAsAttachments(container_, task_, {file("a.txt", "A"), huge.string()})), 1u);
  EXPECT_TRUE(listShows({"a.txt"}));
  EXPECT_EQ(MessageBar::forWindow(*window_)->text(), "Failed to add huge.iso: the file is larger than 128 MB");
}

// Files to attach come from the user's documents, not from where the last
// chooser went (the Open command's, in the database's folder).
TEST_F(AttachmentsPanelTest, AddAttachmentsStartsInTheDocumentsFolderNotWhereAnotherChooserWent) {
  // Waits for a chooser window and returns null after 10 seconds. It takes whichever chooser is
  // found, so only one may be open when it is called.
  auto shownChooser = [] {
    Gtk::FileChooserDialog* found = nullptr;
    runMainLoopUntil([&] { return (found = test::findWindow<Gtk::FileChooserDialog>()) != nullptr; }, 10s);
    return found;
  };
  const fs::path databaseFolder = dir_ / "databases";
  fs::create_directories(databaseFolder);
  // Empty until the chooser has answered. It is shared with the coroutine, so it stays alive even
  // if an assertion ends the test before the answer comes.
  auto opened = std::make_shared<std::optional<int>>();
  spawn([opened, databaseFolder]() -> Task<void> {
    auto chooser = Gtk::FileChooserNative::create("Choose a Folder", Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                                  "_Select", "_Cancel");
    startChooserIn(chooser, databaseFolder.string());
    *opened = co_await runFileChooser(chooser);
  });
  Gtk::FileChooserDialog* open = shownChooser();
  ASSERT_NE(open, nullptr);
  // The chooser does not reach its folder at once. Accepting earlier could choose some other
  // folder and spoil the starting point of this test.
  ASSERT_TRUE(runMainLoopUntil([&] { return open->get_current_folder() == databaseFolder.string(); }, 10s));
  open->response(Gtk::RESPONSE_ACCEPT);
  ASSERT_TRUE(runMainLoopUntil([&] { return opened->has_value(); }, 10s));
  ASSERT_EQ(**opened, Gtk::RESPONSE_ACCEPT);
  // Confirms that the remembered folder really is the databases one. Without this, the check on
  // the documents folder could pass with nothing to tell the two apart.
  ASSERT_EQ(lastChosenFolder(), databaseFolder.string());
  // The first chooser must be gone before the next is opened, or `shownChooser` could return the
  // old one.
  ASSERT_TRUE(runMainLoopUntil([] { return test::findWindow<Gtk::FileChooserDialog>() == nullptr; }, 10s));

  auto ended = std::make_shared<bool>(false);
  spawn([ended, this]() -> Task<void> {
    co_await addAttachments(container_, task_);
    *ended = true;
  });
  Gtk::FileChooserDialog* add = shownChooser();
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->get_title(), "Add Attachments");
  // The result is not checked here: if the folder stays empty, the comparison on the next line
  // fails and shows it.
  runMainLoopUntil([&] { return !add->get_current_folder().empty(); }, 10s);
  EXPECT_EQ(add->get_current_folder(), documentsDirectory());
  // Cancelling lets `addAttachments` return. The test waits for that because the coroutine still
  // uses the container and the task of this fixture.
  add->response(Gtk::RESPONSE_CANCEL);
  EXPECT_TRUE(runMainLoopUntil([&] { return *ended; }, 10s));
}

// Another writer (a sync, an agent) adds and removes attachments straight
// in the store: the list and the count show it, with nobody telling them.
TEST_F(AttachmentsPanelTest, TheListAndTheCountFollowAttachmentsWrittenByAnotherWriter) {
  // Held until the end of the test, so the count is being watched while the store changes. The
  // callback is empty because `counted` reads the value itself.
  FamilySubscription count = container_.watch(attachmentCountProvider, task_, [] {});
  // A value that is still loading counts as not there yet, so this waits for a real number rather
  // than taking the loading state for zero.
  const auto counted = [&](std::int64_t expected) {
    return runMainLoopUntil([&] {
      const AsyncValue<std::int64_t> value = container_.read(attachmentCountProvider, task_);
      return value.hasValue() && value.value() == expected;
    }, 5s);
  };
  // The count must have settled at 0 first, so that the later 1 is seen as a change.
  ASSERT_TRUE(counted(0));
  QivDatabase& store = *container_.read(databaseProvider);
  const std::int64_t id = store.createAttachment(
      {.content = std::vector<std::uint8_t>{'%', 'P', 'D', 'F'}, .filename = "synced.pdf", .orderId = 0,
       .taskId = task_, .worldId = generateUuidV4()});
  EXPECT_TRUE(listShows({"synced.pdf"}));
  EXPECT_TRUE(counted(1));
  ASSERT_TRUE(store.deleteAttachment(id));
  EXPECT_TRUE(listShows({}));
  EXPECT_TRUE(counted(0));
}

TEST_F(AttachmentsPanelTest, RenamesExportsAndDeletes) {
  runTask(storeFilesAsAttachments(container_, task_, {file("report.pdf", "%PDF-bytes")}));
  ASSERT_TRUE(listShows({"report.pdf"}));

  // An unchanged or empty name changes nothing; a leading blank is kept.
  for (const std::string& answer : {std::string("report.pdf"), std::string(), std::string(" final.pdf")}) {
    spawn(panel_->renameAttachment(panel_->attachmentsForTesting().front()));
    Gtk::Dialog* rename = dialog("Rename attachment");
    ASSERT_TRUE(rename);
    test::findWidget<Gtk::Entry>(*rename)->set_text(answer);
    rename->response(Gtk::RESPONSE_OK);
    // The dialog has to close before the next round, or `dialog` would find the old one and answer
    // it again.
    ASSERT_TRUE(runMainLoopUntil([&] { return !test::dialogShown("Rename attachment"); }, 10s));
    // Lets the rest of the rename run after its dialog has closed, so the next round starts from
    // the settled list.
    test::runWhatIsDue();
  }
  EXPECT_TRUE(listShows({" final.pdf"}));

  // The row's menu.
  Gtk::Button* more = test::findWidget<Gtk::Button>(*panel_, [](Gtk::Button& b) { return b.get_tooltip_text() == "More"; });
  ASSERT_TRUE(more);
  more->clicked();
  std::vector<std::string> entries;
  ASSERT_TRUE(runMainLoopUntil([&] {
    entries.clear();
    // A popup menu lives in a toplevel window of its own, not inside the panel, so every mapped
    // toplevel is searched.
    for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
      if (!w->get_mapped()) continue;
      for (Gtk::MenuItem* item : test::findAll<Gtk::MenuItem>(*w)) entries.push_back(item->get_accessible()->get_name());
    }
    return !entries.empty();
  }, 5s)) << "no menu shown";
  EXPECT_EQ(entries, (std::vector<std::string>{"Export", "Rename", "Delete"}));
  // An open menu holds the input grab, so it is closed before the dialogs that follow.
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    for (Gtk::Menu* menu : test::findAll<Gtk::Menu>(*w)) menu->popdown();
  }

  const std::string target = (dir_ / "out.pdf").string();
  spawn(panel_->exportAttachment(panel_->attachmentsForTesting().front()));
  ASSERT_TRUE(test::answerFileChooser(target));
  // The file can exist before its content is written, so the wait also asks for the full size:
  // `%PDF-bytes` is 10 bytes.
  ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(target) && fs::file_size(target) == 10; }, 5s));
  std::ifstream in(target, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "%PDF-bytes");
  ASSERT_TRUE(runMainLoopUntil([&] { return MessageBar::forWindow(*window_) && MessageBar::forWindow(*window_)->text() == "Exported: out.pdf"; }, 5s));

  // The focus on the row's menu button, as after choosing from its menu:
  // after the dialog it is on the empty list's button, not nowhere (the
  // window's shortcuts would stop working).
  test::findWidget<Gtk::Button>(*panel_, [](Gtk::Button& b) { return b.get_tooltip_text() == "More"; })->grab_focus();
  spawn(panel_->deleteAttachment(panel_->attachmentsForTesting().front()));
  Gtk::Dialog* confirm = dialog("Delete attachment?");
  ASSERT_TRUE(confirm);
  // The quotes in the question make the leading blank visible, so the name is shown exactly as it
  // was stored.
  EXPECT_TRUE(test::findLabel(*confirm, "Are you sure you want to delete \" final.pdf\"?"));
  confirm->response(Gtk::RESPONSE_OK);
  EXPECT_TRUE(listShows({}));
  // Focus settles only after the dialog has closed and the row is gone, so it is polled. On
  // failure the message names the widget that has it instead.
  EXPECT_TRUE(runMainLoopUntil([&] {
    return window_->get_focus() != nullptr && window_->get_focus() == test::findButton(*panel_, "Add file");
  }, 5s)) << (window_->get_focus() ? G_OBJECT_TYPE_NAME(window_->get_focus()->gobj()) : "no focus");
  // The icon follows from the file name: an archive extension gives the package icon, and a name
  // without an extension gives the text one.
  EXPECT_EQ(attachmentIconName(domain::Attachment{.filename = "x.zip"}), "package-x-generic");
  EXPECT_EQ(attachmentIconName(domain::Attachment{.filename = "README"}), "text-x-generic");
}

TEST_F(AttachmentsPanelTest, AnImageRowShowsItsThumbnailAndATapOpensAndClosesItsPreview) {
  // The check on one cached picture below only holds if no earlier test left entries behind.
  AttachmentImage::clearCache();
  runTask(storeFilesAsAttachments(container_, task_, {png("photo.png"), file("song.mp3", "ID3")}));
  ASSERT_TRUE(listShows({"photo.png", "song.mp3"}));
  ASSERT_TRUE(runMainLoopUntil([&] { return shown<AttachmentThumbnail>() && shown<AttachmentThumbnail>()->loaded(); }, 5s));
  EXPECT_FALSE(shown<AttachmentImagePreview>());
  // A copy, so both calls to `activate` get the same attachment even if the panel replaces its
  // list in between.
  const domain::Attachment photo = panel_->attachmentsForTesting().front();
  panel_->activate(photo);
  ASSERT_TRUE(runMainLoopUntil([&] { return shown<AttachmentImagePreview>() && shown<AttachmentImagePreview>()->loaded(); }, 5s));
  EXPECT_EQ(AttachmentImage::cachedCount(), 1u) << "thumbnail and preview share one decode";
  panel_->activate(photo);
  // Checked without running the main loop, so the second activation has to take the preview away
  // before it returns.
  EXPECT_FALSE(shown<AttachmentImagePreview>());
  EXPECT_FALSE(test::findWindow<Gtk::FileChooserDialog>()) << "a picture's tap never exports";

  AttachmentAudioBar* bar = shown<AttachmentAudioBar>();
  ASSERT_TRUE(bar) << "every audio row has its bar";
  EXPECT_EQ(bar->playButton().get_tooltip_text(), "Play");
  // Nothing has been played, so there is no position to move to and both times read zero.
  EXPECT_FALSE(bar->slider().get_sensitive());
  EXPECT_EQ(bar->timeText().get_text(), "0:00 / 0:00");
}

// The longest gap between turns of the main loop while it runs for `span`
// or until `done`.
template <typename Done>
std::chrono::milliseconds longestTurnUntil(Done done, std::chrono::seconds span) {
  using Clock = std::chrono::steady_clock;
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  // The timer is due every 2 ms and ranks above ordinary work, so a longer gap between two ticks
  // means something kept the loop busy. Ticks at 0, 2 and 52 ms give a longest gap of 50 ms.
  auto tick = Glib::signal_timeout().connect([&] {
    const Clock::time_point now = Clock::now();
    longest = std::max(longest, now - last);
    last = now;
    return true;
  }, 2, Glib::PRIORITY_HIGH);
  runMainLoopUntil(done, span);
  // The timer's callback refers to locals of this function, so it must be disconnected before they
  // go.
  tick.disconnect();
  return std::chrono::duration_cast<std::chrono::milliseconds>(longest);
}

TEST_F(AttachmentsPanelTest, ATaskWithThousandsOfFilesMakesRowsAsTheyScrollIntoViewAndDecodesOnlyShownPictures) {
  AttachmentImage::clearCache();
  std::string pngBytes;
  {
    std::ifstream in(png("tiny.png"), std::ios::binary);
    pngBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // 201 of these are pictures: numbers 0, 10 and so on to 1990 make 200, and the last, 1999, adds
  // one so that the end of the list has a thumbnail to wait for.
  constexpr int kFiles = 2000;
  QivDatabase* database = container_.read(databaseProvider);
  // One transaction for all the inserts, which spares the store a commit for each of the 2000
  // files.
  database->transaction([&] {
    for (int i = 0; i < kFiles; ++i) {
      // Every tenth and the last a picture, the rest documents.
      database->createAttachment({.content = std::vector<std::uint8_t>(pngBytes.begin(), pngBytes.end()),
                                  .filename = "file " + std::to_string(i) + (i % 10 == 0 || i == kFiles - 1 ? ".png" : ".pdf"),
                                  .orderId = i,
                                  .taskId = task_,
                                  .worldId = generateUuidV4()});
    }
    return true;
  });
  // The panel knows all 2000 attachments at this point, while the check below shows that it has
  // made widgets for the first batch only.
  ASSERT_TRUE(runMainLoopUntil([&] { return panel_->attachmentsForTesting().size() == kFiles; }, 30s));
  // Gives the panel time to make more rows than it should, so that the count below would catch it.
  test::settle(300ms);
  EXPECT_EQ(panel_->builtRowsForTesting(), AttachmentsPanel::kFirstRows) << "rows are made as they come into view";

  auto decoded = [&] {
    std::size_t n = 0;
    // `loaded()` is a bool, so the sum is the number of thumbnails that have their picture.
    for (AttachmentThumbnail* thumbnail : test::findAll<AttachmentThumbnail>(*panel_)) n += thumbnail->loaded();
    return n;
  };
  EXPECT_TRUE(runMainLoopUntil([&] { return decoded() >= 1; }, 5s)) << "the first picture is in view";
  // Pictures are ten rows apart and the window is 400 pixels high, so very few of them can be in
  // view before scrolling.
  EXPECT_LE(decoded(), 2u) << "only the pictures in view are decoded";

  // Scrolled to the end again and again, the list grows a batch at a time.
  Glib::RefPtr<Gtk::Adjustment> scroll = test::findWidget<Gtk::ScrolledWindow>(*panel_)->get_vadjustment();
  std::chrono::milliseconds longest{};
  // Each step must add at least one row or the assertion at its end stops the test, so kFiles
  // steps are enough in any case.
  for (int step = 0; step < kFiles && panel_->builtRowsForTesting() < kFiles; ++step) {
    const std::size_t before = panel_->builtRowsForTesting();
    // As a user would: after the rows made last are laid out.
    const double end = scroll->get_upper();
    // The result is not needed: if the height has already settled, this waits out its 2 seconds
    // and goes on.
    runMainLoopUntil([&] { return scroll->get_upper() > end; }, 2s);
    // GTK limits the value to the upper bound less the page size, so passing the upper bound
    // itself lands at the very end.
    scroll->set_value(scroll->get_upper());
    // Measures only the stretch in which a new batch is made, and keeps the worst over all
    // batches.
    longest = std::max(longest, longestTurnUntil([&] { return panel_->builtRowsForTesting() > before; }, 10s));
    ASSERT_GT(panel_->builtRowsForTesting(), before) << "scrolling to the end made no more rows";
  }
  ASSERT_EQ(panel_->builtRowsForTesting(), static_cast<std::size_t>(kFiles));
  // The time is printed and recorded but not asserted, because it depends on the machine and its
  // load.
  std::cout << "longest main-loop turn while scrolling through 2000 rows: " << longest.count() << " ms\n";
  RecordProperty("longest_turn_ms", static_cast<int>(longest.count()));
  // Behind the decodes of every picture scrolled past: at twice the cores in
  // load that took longer than 10 s. The end is followed as the rows are
  // laid out, on a timer: a look through 2000 rows on every turn of the
  // loop would leave the loop little time for the decodes.
  AttachmentThumbnail* last = test::findAll<AttachmentThumbnail>(*panel_).back();
  sigc::connection follow = Glib::signal_timeout().connect([&] {
    scroll->set_value(scroll->get_upper());
    return true;
  }, 100);
  scroll->set_value(scroll->get_upper());
  // The last thumbnail is the one to wait for, since it comes into view only after all the others
  // have been scrolled past.
  const bool lastDecoded = runMainLoopUntil([&] { return last->loaded(); }, 60s);
  follow.disconnect();
  EXPECT_TRUE(lastDecoded)
      << "a picture scrolled into view is decoded; decoded " << decoded() << " of "
      << test::findAll<AttachmentThumbnail>(*panel_).size() << " thumbnails in " << panel_->builtRowsForTesting()
      << " rows, the last " << (test::findAll<AttachmentThumbnail>(*panel_).back()->broken() ? "broken" : "not broken");

  // The accessible name of a row is its file's name.
  auto rows = test::findAll<Gtk::ListBoxRow>(*panel_);
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kFiles));
  // The rows follow `orderId`, so index 3 is file 3, and as 3 is not a multiple of ten it is a
  // document.
  EXPECT_EQ(rows[3]->get_accessible()->get_name(), "file 3.pdf");
}

TEST_F(AttachmentsPanelTest, BytesThatHaveNotArrivedAreFetchedThroughSyncBeforeTheExport) {
  runTask(storeFilesAsAttachments(container_, task_, {png("later.png")}));
  ASSERT_TRUE(listShows({"later.png"}));
  const domain::Attachment listed = panel_->attachmentsForTesting().front();
  // Turns the stored attachment into one whose content is still to come. The list shows that as
  // `contentMissing`, which the test waits for below.
  ASSERT_TRUE(container_.read(databaseProvider)->markAttachmentPendingBlob(listed.id, std::string(64, 'b'), "2026-01-01T00:00:00.000Z"));
  // The thumbnail may already have decoded the picture, and a cached copy would hide that the
  // bytes are gone. Evicting it forces a new read, which leaves the thumbnail broken.
  AttachmentImage::evictWorldId(listed.worldId.value);
  ASSERT_TRUE(runMainLoopUntil([&] { return !panel_->attachmentsForTesting().empty() && panel_->attachmentsForTesting().front().contentMissing; }, 5s));
  ASSERT_TRUE(runMainLoopUntil([&] { return shown<AttachmentThumbnail>() && shown<AttachmentThumbnail>()->broken(); }, 5s));

  // Sync cannot fetch it: said at once, nothing asked.
  runTask(panel_->exportAttachment(panel_->attachmentsForTesting().front()));
  // The first export reaches the fake once and ends with the message, without a save dialog to
  // answer.
  EXPECT_EQ(sync_->fetches, 1);
  EXPECT_EQ(MessageBar::forWindow(*window_)->text(), "This attachment has not been downloaded yet — sync to fetch it");

  // Sync fetches it: the download dialog, then the save dialog.
  const std::vector<std::uint8_t> bytes = {'P', 'N', 'G'};
  sync_->fetchAttachment = [this, bytes](std::int64_t id) -> Task<bool> {
    // The delay keeps the download dialog open long enough for `dialog` to find it.
    co_await sleepFor(300ms);
    // The content is stored before the fetch reports success, so the export finds it there when it
    // goes on.
    co_await container_.read(attachmentRepositoryProvider)->replaceAttachmentContent(id, bytes, "later.png");
    co_return true;
  };
  // Spawned rather than run to its end, because the test has to answer the save dialog while the
  // export waits for it.
  spawn(panel_->exportAttachment(panel_->attachmentsForTesting().front()));
  EXPECT_TRUE(dialog("Downloading attachment…"));
  const std::string target = (dir_ / "fetched.png").string();
  ASSERT_TRUE(test::answerFileChooser(target));
  ASSERT_TRUE(runMainLoopUntil([&] { return fs::exists(target) && fs::file_size(target) == 3; }, 5s));
  // One fetch for each of the two exports: the refused one and this one.
  EXPECT_EQ(sync_->fetches, 2);
}

}  // namespace
}  // namespace qiv
