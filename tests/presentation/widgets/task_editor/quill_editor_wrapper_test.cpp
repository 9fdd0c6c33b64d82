// The note editor in a real window under Xvfb, used as a person would:
// typing, keys, the toolbar, undo, paste from the X clipboard (fed by
// xclip), checklists and Tab. Each case reads back the Delta the editor
// reported.
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"

#include <gtest/gtest.h>
#include <gtkmm/comboboxtext.h>
#include <gtkmm/window.h>

#include <glibmm/base64.h>

#include <filesystem>
#include <fstream>

#include "core/async/callback_operation.h"
#include "core/utils/note_content.h"
#include "engine/plugins/pasteboard/src/gtk_pasteboard.h"
#include "presentation/widgets/attachments/attachment_image.h"
#include "presentation/widgets/task_editor/attachment_image_view.h"
#include "presentation/widgets/task_editor/clipboard_images.h"
#include "presentation/widgets/task_editor/gtk_clipboard_service.h"
#include "presentation/widgets/task_editor/resilient_clipboard_service.h"
#include "support/ui_driver.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;

// Each test calls open(), sends real X events to the editor, then compares the Delta that
// onChanged left in reported_. Reports and clipboard answers arrive through the main loop, so
// results are waited for, not read right after a key press. Keys go to the focused widget, which
// is why open() ends only once the text view has the focus.
class QuillEditorWrapperTest : public ::testing::Test {
 protected:
  // Order matters: the resilient service wraps the one installed at the time, so the GTK service
  // has to be set first. Both stay in place for the whole suite.
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::initGtkForTests()) << "needs an X display";
    setClipboardService(std::make_shared<GtkClipboardService>());
    installResilientClipboardService();
  }

  // Shows an editor over `content` in its own window, focused.
  void open(std::optional<std::string> content, PasteFormatting paste = PasteFormatting::keep) {
    QuillEditorWrapperConfig config;
    config.content = std::move(content);
    config.taskId = 1;
    config.attachmentTaskId = 1;
    config.pasteFormatting = paste;
    config.onChanged = [this](const std::string& json) {
      reported_ = json;
      ++reports_;
    };
    // Pasted images become embeds of the image's bytes (the attachment
    // store stands behind this hook in the application).
    config.pasteImages = [this](EditorController& controller, std::int64_t) -> Task<bool> {
      // The hook's result tells whether the clipboard held an image; with none it leaves the
      // document alone and answers false.
      std::vector<ClipboardImage> images = co_await readClipboardImages(&pasteboard_, [] { return "pasted.png"; });
      for (const ClipboardImage& image : images) {
        // Read anew for each image and after the clipboard wait, because the caret may have moved
        // meanwhile. Every insertion leaves the caret behind its embed, so several images follow
        // each other in order.
        const TextSelection s = controller.selection();
        DeltaJson embed = {{"image", "file://" + writeImage(image)}};
        // An embed takes one position in the document, hence the caret at start + 1. A selected
        // range is replaced by the first image.
        controller.replaceText(s.start(), s.end() - s.start(), Delta().insertEmbed(embed), TextSelection{s.start() + 1, s.start() + 1});
      }
      co_return !images.empty();
    };
    window_.emplace();
    // Wide enough for the whole toolbar: nothing waits in its More menu.
    window_->set_default_size(1400, 500);
    window_->move(0, 0);
    editor_ = std::make_unique<QuillEditorWrapper>(std::move(config));
    window_->add(*editor_);
    window_->show_all();
    // The click below needs real screen coordinates, which exist only once the window is mapped
    // and the text view can be drawn.
    ASSERT_TRUE(test::waitFor([&] { return window_->get_mapped() && editor_->editor().get_is_drawable(); }));
    test::focusWindow(*window_);
    ASSERT_TRUE(test::click(editor_->editor()));
    ASSERT_TRUE(test::waitFor([&] { return editor_->editor().has_focus(); }));
  }

  void TearDown() override {
    // The editor goes before the window that contains it, and both go while the fixture members
    // their callbacks use are still alive. The settling afterwards lets the closing events run
    // before the next test opens its window.
    editor_.reset();
    window_.reset();
    test::settle(50ms);
  }

  // The path depends on the process id alone, so a test can work out the expected source itself,
  // and a second image overwrites the first. The bytes are kept in pastedBytes_ for comparison
  // with what was offered.
  std::string writeImage(const ClipboardImage& image) {
    const std::string path = std::string(g_get_tmp_dir()) + "/qiv-pasted-" + std::to_string(getpid()) + ".png";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.bytes.data()), static_cast<std::streamsize>(image.bytes.size()));
    pastedBytes_ = image.bytes;
    return path;
  }

  // Waits until the editor reported `json` as its document.
  void expectReported(const std::string& json) {
    // The editor reports in a later turn of the loop, so the text is polled for up to ten seconds.
    // The second check makes sure that the document still equals its last report.
    EXPECT_TRUE(test::waitFor([&] { return reported_ == json; }, 10s)) << "reported " << reported_ << "\nwanted   " << json;
    EXPECT_EQ(editor_->contentAsJson(), json);
  }

  void caretAt(std::size_t index) {
    // Moves the caret without a click or key, then runs the work that is due, so that the toolbar
    // has followed before a test looks at it.
    editor_->controller().setSelection({index, index});
    test::runWhatIsDue();
  }

  // Offers `data` on the CLIPBOARD selection as `type`, as another program
  // would; xclip serves a few requests and ends, or ends when the next
  // owner takes over.
  void offer(const std::string& type, const std::string& data) {
    const std::string file = std::string(g_get_tmp_dir()) + "/qiv-clip-" + std::to_string(getpid());
    std::ofstream(file, std::ios::binary) << data;
    // xclip goes to the background once it owns the selection, so the command returns while the
    // data is still being served. The pause after it gives the change of owner time to arrive.
    ASSERT_EQ(std::system(("xclip -selection clipboard -loops 12 -t " + type + " -i " + file).c_str()), 0);
    test::settle(200ms);
  }

  void screenshot(const std::string& name) {
    test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/editor_" + name + ".png");
  }

  // Buttons are found by the tooltip the user sees, so a changed tooltip text has to be changed in
  // these tests too.
  Gtk::Widget& toolbarButton(const std::string& tooltip) {
    std::vector<Gtk::Widget*> found = test::findByTooltip(editor_->toolbar(), tooltip);
    EXPECT_FALSE(found.empty()) << tooltip;
    return *found.front();
  }

  plugins::GtkPasteboard pasteboard_{nullptr};
  std::optional<Gtk::Window> window_;
  std::unique_ptr<QuillEditorWrapper> editor_;
  std::string reported_;
  // Counted apart from the text, since a needless report of the same Delta would not show in
  // reported_.
  int reports_ = 0;
  std::vector<std::uint8_t> pastedBytes_;
};

TEST_F(QuillEditorWrapperTest, TypingWithKeysAndToolbarAndUndo) {
  open(std::nullopt);
  EXPECT_EQ(reports_, 0) << "loading is no change";
  test::typeText("Hello ");
  test::pressKey("ctrl+b");
  test::typeText("bold");
  test::pressKey("ctrl+b");
  test::typeText(" end");
  test::pressKey("Return");
  // Clicked on the still empty second line, so it alone becomes a bullet; the Return after "item"
  // carries the list on to "next".
  test::click(toolbarButton("Bullet list"));
  test::typeText("item");
  test::pressKey("Return");
  test::typeText("next");
  // Line formats sit on the newline that ends the line. The first line's newline has none, so it
  // merges with the text around it into " end\nitem".
  expectReported(
      R"([{"insert":"Hello "},{"insert":"bold","attributes":{"bold":true}},{"insert":" end\nitem"},)"
      R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"next"},{"insert":"\n","attributes":{"list":"bullet"}}])");
  screenshot("typing");

  // Select "end" and make it italic and red-free from the toolbar.
  editor_->controller().setSelection({11, 14});
  // "Hello " takes 0 to 5, "bold" 6 to 9 and the space 10, so the range 11 to 14 is exactly "end".
  test::click(toolbarButton("Italic"));
  expectReported(
      R"([{"insert":"Hello "},{"insert":"bold","attributes":{"bold":true}},{"insert":" "},{"insert":"end","attributes":{"italic":true}},)"
      R"({"insert":"\nitem"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"next"},{"insert":"\n","attributes":{"list":"bullet"}}])");
  EXPECT_TRUE(editor_->editor().has_focus()) << "the toolbar gives the focus back";

  // The first undo takes back the italic, the second the whole word "next", as typing is grouped
  // into one step. The two bullet newlines remain and merge into one insert. The single redo then
  // brings back the word but not the italic.
  test::pressKey("ctrl+z");
  test::pressKey("ctrl+z");
  expectReported(
      R"([{"insert":"Hello "},{"insert":"bold","attributes":{"bold":true}},{"insert":" end\nitem"},)"
      R"({"insert":"\n\n","attributes":{"list":"bullet"}}])");
  test::pressKey("ctrl+shift+z");
  expectReported(
      R"([{"insert":"Hello "},{"insert":"bold","attributes":{"bold":true}},{"insert":" end\nitem"},)"
      R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"next"},{"insert":"\n","attributes":{"list":"bullet"}}])");
}

TEST_F(QuillEditorWrapperTest, ToolbarFollowsTheCaretAndSetsHeadings) {
  open(R"([{"insert":"plain "},{"insert":"strong","attributes":{"bold":true}},{"insert":"\n"}])");
  auto* bold = dynamic_cast<Gtk::ToggleButton*>(&toolbarButton("Bold"));
  ASSERT_NE(bold, nullptr);
  // "plain " covers 0 to 5 and "strong" 6 to 11, so 3 lies inside the plain run and 9 inside the
  // bold one.
  caretAt(3);
  EXPECT_FALSE(bold->get_active());
  caretAt(9);
  EXPECT_TRUE(bold->get_active());
  auto* heading = test::findWidget<Gtk::ComboBoxText>(editor_->toolbar());
  ASSERT_NE(heading, nullptr);
  // Setting the combo box emits its change signal as a choice by the user does; the entry at index
  // 2 stores header 2.
  heading->set_active(2);
  expectReported(R"([{"insert":"plain "},{"insert":"strong","attributes":{"bold":true}},{"insert":"\n","attributes":{"header":2}}])");
  // Return at the end of a heading starts an ordinary line, yet the bold of the text before the
  // caret carries on into "body".
  test::pressKey("End");
  test::pressKey("Return");
  test::typeText("body");
  expectReported(R"([{"insert":"plain "},{"insert":"strong","attributes":{"bold":true}},{"insert":"\n","attributes":{"header":2}},)"
                 R"({"insert":"body","attributes":{"bold":true}},{"insert":"\n"}])");
  screenshot("heading");
}

TEST_F(QuillEditorWrapperTest, ChecklistItemsToggleByClickAndTabIndentsLists) {
  open(R"([{"insert":"buy milk"},{"insert":"\n","attributes":{"list":"unchecked"}},{"insert":"bullet"},)"
       R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"para\n"}])");
  // The check mark is drawn left of the text and is no widget of its own, so its place is
  // computed: 14 pixels before the first character, at half the line's height. Buffer coordinates
  // become window coordinates, and the window's origin makes them screen coordinates for the
  // click.
  RichTextView& view = editor_->editor();
  Gdk::Rectangle at;
  view.get_iter_location(editor_->controller().document().iterAt(0), at);
  int wx = 0, wy = 0;
  view.buffer_to_window_coords(Gtk::TEXT_WINDOW_WIDGET, at.get_x() - 14, at.get_y() + at.get_height() / 2, wx, wy);
  int ox = 0, oy = 0;
  view.get_window(Gtk::TEXT_WINDOW_WIDGET)->get_origin(ox, oy);
  test::clickAt({ox + wx, oy + wy});
  expectReported(R"([{"insert":"buy milk"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"bullet"},)"
                 R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"para\n"}])");
  screenshot("checklist");

  // "buy milk" and its newline take 0 to 8, so 9 starts "bullet" and 16 starts "para". Tab raises
  // the indent of a list item but puts four spaces into an ordinary paragraph.
  caretAt(9);
  test::pressKey("Tab");
  caretAt(16);
  test::pressKey("Tab");
  expectReported(R"([{"insert":"buy milk"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"bullet"},)"
                 R"({"insert":"\n","attributes":{"list":"bullet","indent":1}},{"insert":"    para\n"}])");
  caretAt(9);
  // Back at level zero the indent attribute disappears from the Delta; it is not stored as 0.
  test::pressKey("shift+Tab");
  expectReported(R"([{"insert":"buy milk"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"bullet"},)"
                 R"({"insert":"\n","attributes":{"list":"bullet"}},{"insert":"    para\n"}])");
}

TEST_F(QuillEditorWrapperTest, WordMovesReachTheEndOfTheText) {
  open(R"([{"insert":"abc def\n\n\n\n"}])");
  // The text has 11 characters, the last being the closing newline, so 10 is the furthest caret
  // position. From 4 the first move stops after "def" at 7; only newlines follow, and the second
  // goes on to 10.
  caretAt(4);
  test::pressKey("ctrl+Right");
  EXPECT_EQ(editor_->controller().selection().extent, 7u) << "an ordinary word move first";
  test::pressKey("ctrl+Right");
  EXPECT_EQ(editor_->controller().selection().extent, 10u) << "then the end of the text";
  caretAt(7);
  // Deletes 7 to 10, the three extra newlines, and leaves the one that closes the document.
  test::pressKey("ctrl+Delete");
  expectReported(R"([{"insert":"abc def\n"}])");
  test::pressKey("ctrl+Delete");
  EXPECT_EQ(editor_->contentAsJson(), R"([{"insert":"abc def\n"}])") << "nothing happens at the end";
}

TEST_F(QuillEditorWrapperTest, PastesTextHtmlAndImagesFromOtherPrograms) {
  open(R"([{"insert":"start\n"}])");
  caretAt(5);
  offer("UTF8_STRING", " plain");
  test::pressKey("ctrl+v");
  expectReported(R"([{"insert":"start plain\n"}])");

  // As a browser offers a copied selection.
  offer("text/html", "<meta charset='utf-8'><html><body><!--StartFragment--><b style=\"color: rgb(200, 0, 0);\">"
                     "Bold</b> and <i>italic</i><!--EndFragment--></body></html>");
  test::pressKey("ctrl+v");
  // The markup around the fragment adds no text, and the CSS colour is stored as hex: 200 is c8,
  // giving #c80000.
  expectReported(R"([{"insert":"start plain"},{"insert":"Bold","attributes":{"bold":true,"color":"#c80000"}},)"
                 R"({"insert":" and "},{"insert":"italic","attributes":{"italic":true}},{"insert":"\n"}])");

  // A PNG bitmap: pasted as an image, byte for byte.
  Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 40, 20);
  // A new pixbuf's memory is not initialised, so it is filled to give the PNG defined pixels.
  picture->fill(0x3366ccff);
  gchar* png = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(picture->gobj(), &png, &size, "png", nullptr, nullptr);
  // The size is passed because PNG data contains zero bytes; the copy is made before the buffer
  // from GdkPixbuf is freed.
  const std::string pngBytes(png, size);
  g_free(png);
  offer("image/png", pngBytes);
  test::pressKey("ctrl+v");
  const std::string path = std::string(g_get_tmp_dir()) + "/qiv-pasted-" + std::to_string(getpid()) + ".png";
  // writeImage() stores the bytes before the embed is inserted, so once the path appears in the
  // document pastedBytes_ is complete.
  EXPECT_TRUE(test::waitFor([&] { return editor_->contentAsJson().find("qiv-pasted-") != std::string::npos; }, 10s));
  EXPECT_EQ(std::string(pastedBytes_.begin(), pastedBytes_.end()), pngBytes);
  expectReported(R"([{"insert":"start plain"},{"insert":"Bold","attributes":{"bold":true,"color":"#c80000"}},)"
                 R"({"insert":" and "},{"insert":"italic","attributes":{"italic":true}},{"insert":{"image":"file://)" +
                 path + R"("}},{"insert":"\n"}])");
  screenshot("paste");

  // Ctrl+Shift+V with only an image on the clipboard does nothing.
  const std::string before = editor_->contentAsJson();
  test::pressKey("ctrl+shift+v");
  // There is no event to wait for when nothing should happen, so an unwanted paste gets half a
  // second to show itself.
  test::settle(500ms);
  EXPECT_EQ(editor_->contentAsJson(), before);
}

TEST_F(QuillEditorWrapperTest, PlainTextSettingFlattensPastedHtml) {
  open(R"([{"insert":"\n"}])", PasteFormatting::plainText);
  offer("text/html", "<h1>Title</h1><p><b>bold</b> text</p>");
  test::pressKey("ctrl+v");
  // Heading and paragraph stay separate lines while their formats are dropped; the last newline is
  // the one the empty note already had.
  expectReported(R"([{"insert":"Title\nbold text\n"}])");
}

TEST_F(QuillEditorWrapperTest, ReplacingTheContentKeepsAClampedSelectionAndReportsNothing) {
  open(R"([{"insert":"abcdefgh\n"}])");
  caretAt(6);
  test::typeText("X");
  // The report of the typed X has to be in before the updates, so that any later increase of
  // reports_ can only come from them.
  ASSERT_TRUE(test::waitFor([&] { return reports_ == 1; }));
  QuillEditorWrapperConfig config;
  config.taskId = 1;
  config.content = R"([{"insert":"abc\n"}])";
  config.onChanged = [this](const std::string& json) { reported_ = json, ++reports_; };
  editor_->update(config);
  // The caret stood at 7 after the X; the new text ends at 3, before its closing newline, so it is
  // pulled back there. With another task id, below, it starts again at 0.
  EXPECT_EQ(editor_->controller().selection(), (TextSelection{3, 3}));
  config.content = R"([{"insert":"other task\n"}])";
  config.taskId = 2;
  editor_->update(config);
  EXPECT_EQ(editor_->controller().selection(), (TextSelection{0, 0}));
  // Gives a late report time to arrive before the count is checked.
  test::settle(300ms);
  EXPECT_EQ(reports_, 1);
  EXPECT_EQ(editor_->contentAsJson(), R"([{"insert":"other task\n"}])");

  // A large note written elsewhere into the same task arrives in pieces,
  // the caret kept within what is there.
  caretAt(4);
  std::string text;
  while (text.size() < 4 * RichTextDocument::kLoadPieceBytes) text += "one more line of the note\n";
  // At four times the piece size the text cannot be loaded in one go, so loading() is still true
  // right after update(). The main loop brings in the rest while the caret stays at 4.
  config.content = plaintextToDelta(text);
  editor_->update(config);
  EXPECT_TRUE(editor_->controller().document().loading());
  EXPECT_EQ(editor_->controller().selection(), (TextSelection{4, 4}));
  ASSERT_TRUE(test::waitFor([&] { return !editor_->controller().document().loading(); }));
  EXPECT_EQ(editor_->contentAsJson(), *config.content);
}

TEST_F(QuillEditorWrapperTest, ImagesShowFromLocalSourcesOnly) {
  const std::string dir = std::string(g_get_tmp_dir()) + "/qiv-editor-images-" + std::to_string(getpid());
  std::filesystem::create_directories(dir);
  Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, 30, 10);
  picture->fill(0x228833ff);
  picture->save(dir + "/small.png", "png");
  std::ofstream(dir + "/huge.png").close();
  // Sets the length one byte over the cap without writing that much data.
  std::filesystem::resize_file(std::filesystem::path(dir) / "huge.png", kMaxImageBytes + 1);
  gchar* png = nullptr;
  gsize size = 0;
  picture->save_to_buffer(png, size, "png");
  const std::string dataUri = "data:image/png;base64," + Glib::Base64::encode(std::string(png, size));
  g_free(png);
  // Five sources in order: a local file, a data URI with a stored width of 60, a network address,
  // the oversized file and the folder itself.
  const std::string note = R"([{"insert":{"image":")" + dir + R"(/small.png"}},{"insert":{"image":")" + dataUri +
                           R"("},"attributes":{"style":"width: 60px"}},{"insert":{"image":"http://127.0.0.1:9/x.png"}},)"
                           R"({"insert":{"image":")" + dir + R"(/huge.png"}},{"insert":{"image":")" + dir + R"("}},{"insert":"\n"}])";
  open(note);
  std::vector<AttachmentImageView*> views = test::findAll<AttachmentImageView>(editor_->editor());
  ASSERT_EQ(views.size(), 5u);
  // Images load asynchronously; whether one is broken and how wide it is shown can be judged only
  // after loading ends.
  ASSERT_TRUE(test::waitFor([&] { return std::none_of(views.begin(), views.end(), [](auto* v) { return v->loading(); }); }));
  std::vector<int> widths;
  for (AttachmentImageView* view : views) {
    if (!view->broken()) widths.push_back(view->shownWidth());
  }
  // Sorted so that the check does not depend on the order in which the views are found. The file
  // keeps its own width of 30.
  std::sort(widths.begin(), widths.end());
  EXPECT_EQ(widths, (std::vector<int>{30, 60})) << "the file and the data image, the latter at its stored width";
  int broken = 0;
  for (Gtk::Label* label : test::findAll<Gtk::Label>(editor_->editor())) broken += label->get_text() == "Image not available";
  EXPECT_EQ(broken, 3) << "the network address is never fetched; a file over the cap and a folder are not read";
  EXPECT_EQ(editor_->contentAsJson(), note) << "every image keeps its place and source";
  screenshot("images");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qiv
