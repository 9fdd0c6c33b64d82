// Pictures in a note, in a real editor window under Xvfb over a real
// store: files inserted as attachments (over a selection made backwards,
// and stopping at a file that cannot be read), removed, deleted with their
// attachment only when no other embed uses it, replaced, resized through
// the dialog, saved, and the image menu's entries by source.
#include "presentation/widgets/task_editor/image_operations.h"

#include <gtest/gtest.h>
#include <gtkmm/window.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/utils/attachment_uri.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/database_manager.h"
#include "domain/repositories/attachment_repository.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/task_providers.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/task_editor/attachment_image_view.h"
#include "presentation/widgets/view_context.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/widgets/task_editor/resize_dialog.h"
#include "support/async_test.h"
#include "support/comma_decimal_locale.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::runMainLoopUntil;
using test::runTask;

// Gives each test a fresh database with one task to own the attachments. A test stores pictures,
// opens a note that refers to them, and then compares the note's operations with the rows in the
// store. Window and editor exist only after open().
class ImageOperationsTest : public test::WidgetTest {
 protected:
  void SetUp() override {
    // Decoded pictures are cached for the whole process, so those of an earlier test must go
    // first.
    AttachmentImage::clearCache();
    WidgetTest::SetUp();
    // Settings and database have to be in place before the task can be created and an editor
    // opened on them.
    loadSettings();
    openDatabase("images.qiv");
    task_ = container_.read(databaseProvider)->createTask({.title = "T", .worldId = generateUuidV4()});
  }

  // Dialogs are closed while the window behind them still exists. The editor is taken out of the
  // window before it is destroyed, because it is a member here and not owned by the window.
  void TearDown() override {
    test::closeDialogs();
    if (window_) window_->remove();
    editor_.reset();
    window_.reset();
    setRootWindow(nullptr);
    test::settle(50ms);
  }

  void open(const std::string& content) {
    QuillEditorWrapperConfig config;
    config.content = content;
    config.taskId = task_;
    config.attachmentTaskId = task_;
    config.container = &container_;
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(700, 500);
    editor_ = std::make_unique<QuillEditorWrapper>(std::move(config));
    window_->add(*editor_);
    window_->show_all();
    setRootWindow(window_.get());
    // Shown widths depend on the space the editor has been given, so a test goes on only when the
    // window is mapped and the editor drawable.
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped() && editor_->editor().get_is_drawable(); }, 10s));
  }

  EditorController& controller() { return editor_->controller(); }
  domain::AttachmentRepository& repository() { return *container_.read(attachmentRepositoryProvider); }

  // The width serves as the picture's mark: it tells views apart and makes the files' bytes
  // differ.
  std::string picture(const std::string& name, int width, int height = 10) {
    Glib::RefPtr<Gdk::Pixbuf> p = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, height);
    p->fill(0x228833ff);
    const std::string path = (dir_ / name).string();
    p->save(path, "png");
    return path;
  }
  // A file that cannot be opened reads as empty.
  std::vector<std::uint8_t> bytesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Returns the source to put into an embed. The file stays in dir_ under the same name, so a test
  // can later compare the stored bytes with it.
  std::string storedLink(const std::string& name, int width) {
    return *runTask(storeImageAsAttachment(container_, bytesOf(picture(name, width)), name, task_));
  }
  std::vector<std::string> attachmentNames() {
    std::vector<std::string> out;
    for (const domain::Attachment& a : runTask(repository().getAttachmentsForTask(task_))) out.push_back(a.filename);
    return out;
  }
  // The note's image embeds, in document order.
  std::vector<ImageEmbed> embeds() {
    std::vector<ImageEmbed> out;
    // An embed is a child anchor in the buffer, and the result holds the anchors themselves. Once
    // an edit has removed or replaced an embed its handle is out of date, so the tests call this
    // again after each change.
    for (Gtk::TextIter it = controller().document().buffer()->begin(); !it.is_end(); it.forward_char()) {
      if (Glib::RefPtr<Gtk::TextChildAnchor> anchor = it.get_child_anchor()) out.push_back({anchor});
    }
    return out;
  }
  // Waits up to five seconds for the pictures to finish loading, then returns the views either
  // way. Callers do not rely on their order: they sort the widths or look views up by source.
  std::vector<AttachmentImageView*> views() {
    std::vector<AttachmentImageView*> found = test::findAll<AttachmentImageView>(editor_->editor());
    runMainLoopUntil([&] { return std::none_of(found.begin(), found.end(), [](auto* v) { return v->loading(); }); }, 5s);
    return found;
  }
  std::string message() {
    MessageBar* bar = MessageBar::forWindow(*window_);
    return bar != nullptr ? bar->text() : "";
  }
  // Both arguments are pasted in unescaped; attributes must already be a JSON object.
  static std::string image(const std::string& source, const std::string& attributes = "") {
    return R"({"insert":{"image":")" + source + R"("})" + (attributes.empty() ? "" : R"(,"attributes":)" + attributes) + "}";
  }
  // Returns null when no mapped dialog with this title turns up within five seconds.
  Gtk::Dialog* shownDialog(const std::string& title) {
    Gtk::Dialog* found = nullptr;
    runMainLoopUntil([&] {
      for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
        auto* d = dynamic_cast<Gtk::Dialog*>(w);
        if (d && d->get_mapped() && d->get_title() == title) found = d;
      }
      return found != nullptr;
    }, 5s);
    return found;
  }

  std::int64_t task_ = 0;
  std::unique_ptr<Gtk::Window> window_;
  std::unique_ptr<QuillEditorWrapper> editor_;
};

TEST_F(ImageOperationsTest, FilesGoInOrderOverABackwardSelectionAndAnUnreadableOneStopsTheRunWithAMessage) {
  open(R"([{"insert":"abcdef\n"}])");
  // The base lies behind the extent, so the insertion has to work from the lower end, 1, and not
  // from the base.
  controller().setSelection({4, 1});  // "bcd", selected from its end
  runTask(insertImageFiles(container_, controller(), task_,
                           {picture("a.png", 30), picture("b.png", 20), (dir_ / "missing.png").string(), picture("c.png", 5)}));
  // The run stops at the third file: the two before it stay inserted and c.png is not tried.
  EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"a.png", "b.png"}));
  EXPECT_EQ(message(), "Failed to add missing.png: cannot read the file");
  const Delta note = controller().document().toDelta();
  ASSERT_EQ(note.ops().size(), 4u) << editor_->contentAsJson();
  EXPECT_EQ(note.ops()[0].text, "a");
  EXPECT_TRUE(attachmentWorldIdOf(imageSourceOf(note.ops()[1].embed)));
  EXPECT_TRUE(attachmentWorldIdOf(imageSourceOf(note.ops()[2].embed)));
  EXPECT_EQ(note.ops()[3].text, "ef\n");
  // One letter and two embeds of one character each put the caret at 3.
  EXPECT_EQ(controller().selection(), (TextSelection{3, 3})) << "behind the second picture";
  std::vector<int> widths;
  for (AttachmentImageView* view : views()) widths.push_back(view->shownWidth());
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int>{20, 30})) << "shown from the store at their natural width";
  EXPECT_TRUE(std::regex_match(pastedImageStamp(), std::regex(R"(\d{8}-\d{6})")));
}

TEST_F(ImageOperationsTest, DeletingTakesTheAttachmentOnlyWithItsLastEmbedAndRemovingNever) {
  const std::string shared = storedLink("shared.png", 8);
  const std::string kept = storedLink("kept.png", 8);
  open("[" + image(shared) + "," + image(shared) + "," + image(kept) + R"(,{"insert":"\n"}])");
  ASSERT_EQ(embeds().size(), 3u);
  // Removing takes only the embed out of the note, so kept.png stays in the store although nothing
  // shows it any more.
  removeImageEmbed(controller(), embeds()[2]);
  // Index 0 is the first of two embeds of shared.png, so the attachment must stay. After this edit
  // the second one has moved to index 0, and deleting it below takes the attachment along.
  runTask(deleteImage(container_, controller(), embeds()[0], task_));
  EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"shared.png", "kept.png"})) << "another embed still shows it";
  EXPECT_EQ(countImageRefs(controller().document().toDelta(), shared), 1u);
  runTask(deleteImage(container_, controller(), embeds()[0], task_));
  EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"kept.png"}));
  EXPECT_EQ(editor_->contentAsJson(), R"([{"insert":"\n"}])");
  // Undo restores the embed in the note but not the row in the store.
  controller().undo();
  ASSERT_EQ(views().size(), 1u);
  EXPECT_TRUE(views()[0]->broken()) << "the deleted attachment's picture is gone";
}

TEST_F(ImageOperationsTest, ReplacingKeepsAnAttachmentsIdentityAndWidthButGivesAFileANewAttachment) {
  const std::string link = storedLink("old.png", 8);
  const std::string file = picture("file.png", 8);
  open("[" + image(file, R"({"style":"width: 50px"})") + "," + image(link, R"({"style":"width: 70px"})") +
       R"(,{"insert":"\n"}])");
  ASSERT_EQ(views().size(), 2u);
  // views() has waited for loading, so the picture is in the cache now; without that, the check
  // further down would prove nothing.
  ASSERT_TRUE(AttachmentImage(*attachmentWorldIdOf(link), nullptr).cached());

  // The row keeps its world id and the note its link, while name and content change. Because the
  // id stays the same, the old decoded picture has to be dropped from the cache explicitly.
  runTask(replaceImageWithFile(container_, controller(), embeds()[1], task_, picture("new.png", 25)));
  std::optional<domain::Attachment> replaced = runTask(repository().getAttachmentByWorldId(*attachmentWorldIdOf(link)));
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->filename, "new.png");
  EXPECT_EQ(replaced->content, bytesOf((dir_ / "new.png").string()));
  EXPECT_FALSE(AttachmentImage(*attachmentWorldIdOf(link), nullptr).cached()) << "decoded again when next shown";

  // A plain file path has no row to update, so a new attachment is stored and the embed swapped
  // for one that refers to it. The other embed must keep its link and its 70px.
  runTask(replaceImageWithFile(container_, controller(), embeds()[0], task_, picture("other.png", 9)));
  const Delta note = controller().document().toDelta();
  ASSERT_EQ(note.ops().size(), 3u);
  EXPECT_TRUE(attachmentWorldIdOf(imageSourceOf(note.ops()[0].embed)));
  EXPECT_TRUE(note.ops()[0].attributes.is_null()) << "the new embed has no width";
  EXPECT_EQ(imageSourceOf(note.ops()[1].embed), link);
  EXPECT_EQ(note.ops()[1].attributes, DeltaJson({{"style", "width: 70px"}}));
  EXPECT_EQ(attachmentNames(), (std::vector<std::string>{"new.png", "other.png"}));
}

TEST_F(ImageOperationsTest, WidthIsWrittenIntoTheStyleAndTheResizeDialogClampsAndAnswers) {
  struct Case {
    std::string style;
    // A width is rounded to whole pixels, 240.6 to 241, and other declarations stay. Property
    // names are lowercased but values are not. With no width given the declaration is dropped, and
    // the style attribute too when nothing else is in it.
    std::optional<double> width;
    std::string expected;  // empty: no style attribute
  } cases[] = {
      {"border: 1px; width: 100px", 240.6, R"({"style":"border: 1px; width: 241px"})"},
      {"Color: Red", 300, R"({"style":"color: Red; width: 300px"})"},
      {"width: 100px", std::nullopt, ""},
      {"width: 300px; float: left", std::nullopt, R"({"style":"float: left"})"},
  };
  for (const Case& c : cases) {
    // Opened anew for each case, so a style never builds on the result of the case before.
    open("[" + image("data:,x", R"({"style":")" + c.style + R"("})") + R"(,{"insert":"\n"}])");
    setImageWidth(controller(), embeds()[0], c.width);
    const DeltaJson attributes = controller().document().toDelta().ops()[0].attributes;
    EXPECT_EQ(attributes.is_null() ? "" : attributes.dump(), c.expected) << c.style;
  }

  // The arguments are the current width and the picture's natural width. The answer is held
  // between 40 and 4000.
  ResizeDialog huge(5000, 800);
  EXPECT_EQ(huge.width(), 4000);
  EXPECT_EQ(huge.fieldForTesting().get_text(), "4000");
  // Only the answer is clamped. Rewriting the field at "10" would get in the way of someone on the
  // way to typing "100".
  huge.fieldForTesting().set_text("10");
  EXPECT_EQ(huge.width(), 40);
  EXPECT_EQ(huge.fieldForTesting().get_text(), "10") << "typing is not rewritten";
  EXPECT_EQ(huge.resultFor(ResizeDialog::apply)->width, 40);
  // Three outcomes are kept apart: a result with a width, a result without one that restores the
  // original size, and no result at all on cancel.
  EXPECT_EQ(huge.resultFor(ResizeDialog::originalSize)->width, std::nullopt);
  EXPECT_FALSE(huge.resultFor(Gtk::RESPONSE_CANCEL));
  // Moving the slider does rewrite the field, and 400 of the natural 800 pixels is 50%.
  huge.sliderForTesting().set_value(400);
  EXPECT_EQ(huge.fieldForTesting().get_text(), "400");
  EXPECT_EQ(huge.percentForTesting().get_text(), "50% of 800 px");
  // Without a natural width there is nothing to take a percentage of, so that label is hidden.
  ResizeDialog unknown(320, std::nullopt);
  EXPECT_EQ(unknown.sliderMax(), 1600);
  EXPECT_FALSE(unknown.percentForTesting().get_visible());
  EXPECT_EQ(ResizeDialog(60, 50).sliderMax(), 80);
}

// A width typed with a decimal point is read as typed under a desktop
// locale that writes decimals with a comma.
TEST_F(ImageOperationsTest, TheResizeDialogReadsATypedDecimalUnderACommaDecimalLocale) {
  test::CommaDecimalLocale german;
  // The locale may not be installed on the machine, and then there is nothing to test.
  if (!german.active()) GTEST_SKIP() << german.why();
  ResizeDialog dialog(320, 800);
  // A parser that follows the locale would stop at the point and read 120.
  dialog.fieldForTesting().set_text("120.5");
  EXPECT_EQ(dialog.width(), 120.5);
  EXPECT_EQ(dialog.resultFor(ResizeDialog::apply)->width, 120.5);
  // Text that does not parse leaves the last valid width standing.
  dialog.fieldForTesting().set_text("99,5");
  EXPECT_EQ(dialog.width(), 120.5) << "a comma is no CSS number";
}

TEST_F(ImageOperationsTest, AWideImageFitsTheEditorAndTheResizeFlowWritesTheAnswer) {
  // The picture is 1500 wide, the note asks for 1200, and the window is opened at 700, so the
  // three widths are easy to tell apart.
  const std::string link = storedLink("wide.png", 1500);
  open("[" + image(link, R"({"style":"width: 1200px; float: left"})") + R"(,{"insert":"\n"}])");
  ASSERT_EQ(views().size(), 1u);
  AttachmentImageView* view = views()[0];
  EXPECT_GT(view->shownWidth(), 100);
  EXPECT_LE(view->shownWidth(), editor_->editor().get_allocated_width()) << "limited to the editor's width";
  // Started without waiting, because the flow ends only after the dialog is answered further down.
  spawn(view->resize());
  Gtk::Dialog* dialog = shownDialog("Resize image");
  ASSERT_TRUE(dialog);
  auto* resize = dynamic_cast<ResizeDialog*>(dialog);
  ASSERT_TRUE(resize);
  EXPECT_EQ(resize->fieldForTesting().get_text(), "1200") << "the stored width, not the shown one";
  EXPECT_EQ(resize->percentForTesting().get_text(), "80% of 1500 px");
  dialog->response(ResizeDialog::originalSize);
  // The note changes only when the flow resumes on the main loop. The width goes and the float
  // stays.
  ASSERT_TRUE(runMainLoopUntil([&] { return controller().document().toDelta().ops()[0].attributes == DeltaJson({{"style", "float: left"}}); }, 5s));
}

TEST_F(ImageOperationsTest, TheMenuOffersSaveAndDeleteForAttachmentsOnlyAndSaveNeedsTheBytes) {
  const std::string link = storedLink("saved.png", 6);
  const std::string missing = storedLink("missing.png", 6);
  QivDatabase* db = container_.read(databaseProvider);
  std::optional<domain::Attachment> pending = runTask(repository().getAttachmentByWorldId(*attachmentWorldIdOf(missing)));
  // The row stays but its bytes count as not yet received, which makes a link that is valid with
  // nothing to show.
  ASSERT_TRUE(db->markAttachmentPendingBlob(pending->id, std::string(64, 'a'), "2026-01-01T00:00:00.000Z"));
  // The first source has the scheme but no id, so it is no attachment link and is treated as a
  // file path.
  open("[" + image("qiv-attachment://") + "," + image(link) + "," + image(missing) + R"(,{"insert":"\n"}])");
  std::vector<AttachmentImageView*> shown = views();
  ASSERT_EQ(shown.size(), 3u);
  std::map<std::string, AttachmentImageView*> bySource;
  for (AttachmentImageView* v : shown) bySource[v->source()] = v;
  using A = ImageAction;
  EXPECT_TRUE(bySource["qiv-attachment://"]->broken()) << "a path, and no such file";
  // Save and erase act on a stored attachment, so a source that is not one is not offered them.
  EXPECT_EQ(bySource["qiv-attachment://"]->menuActions(), (std::vector<A>{A::resize, A::replace, A::remove}));
  EXPECT_EQ(bySource[link]->menuActions(), (std::vector<A>{A::resize, A::replace, A::save, A::remove, A::erase}));
  EXPECT_TRUE(bySource[missing]->broken()) << "its bytes have not arrived";

  // Index 2 is the attachment without bytes. The call returns without any dialog being answered,
  // so waiting for it here is fine.
  runTask(saveImageAs(ViewContext(*window_), container_, embeds()[2]));
  EXPECT_FALSE(test::findWindow<Gtk::FileChooserDialog>()) << "nothing to save, nothing asked";
  const std::string target = (dir_ / "copy.png").string();
  // This one does open a file chooser, so it runs in the background while the next line answers
  // it.
  spawn(bySource[link]->run(ImageAction::save));
  ASSERT_TRUE(test::answerFileChooser(target));
  ASSERT_TRUE(runMainLoopUntil([&] { return message() == "Saved: copy.png"; }, 5s));
  // The copy must equal the file the attachment was stored from, so the picture is not encoded
  // again on the way.
  EXPECT_EQ(bytesOf(target), bytesOf((dir_ / "saved.png").string()));
}

}  // namespace
}  // namespace qiv
