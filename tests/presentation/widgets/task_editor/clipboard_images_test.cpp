/*
 * Checks which images a paste yields when the clipboard is played by in-memory fakes. One fake is
 * installed as the shared text service and the other is handed to the reader on each call, so a
 * test sets their fields, calls read() and compares names and bytes. Listed files are real ones in
 * a temporary folder that lives for one test.
 */
#include "presentation/widgets/task_editor/clipboard_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "presentation/widgets/task_editor/clipboard_service.h"
#include "qiv/engine/plugins/pasteboard.h"
#include "support/async_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;

class FakeClipboard final : public ClipboardService {
 public:
  std::optional<std::string> text;
  Task<std::optional<std::string>> getPlainText() override { co_return text; }
  Task<std::optional<std::string>> getHtmlText() override { co_return std::nullopt; }
  Task<std::optional<std::string>> getHtmlFile() override { co_return std::nullopt; }
  Task<std::optional<std::string>> getMarkdownFile() override { co_return std::nullopt; }
};

// Calls back before the read returns, with a copy of the field, so a test can change image or
// files between two reads.
class FakePasteboard final : public engine::Pasteboard {
 public:
  std::optional<engine::PasteboardImage> image;
  std::vector<std::string> files;
  void readImage(std::function<void(std::optional<engine::PasteboardImage>)> done) override { done(image); }
  bool writeImage(std::vector<std::uint8_t>) override { return false; }
  void readFiles(std::function<void(std::vector<std::string>)> done) override { done(files); }
  bool writeFiles(std::vector<std::string>) override { return false; }
};

// Encodes a flat 8 by 4 picture. The buffer belongs to GLib, so it is copied into the vector
// before g_free.
std::vector<std::uint8_t> encoded(const char* type) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 3);
  gdk_pixbuf_fill(pixbuf, 0x11223344);
  gchar* data = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, type, nullptr, nullptr);
  std::vector<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(data), reinterpret_cast<std::uint8_t*>(data) + size);
  g_free(data);
  g_object_unref(pixbuf);
  return bytes;
}

class ClipboardImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clipboard_ = std::make_shared<FakeClipboard>();
    setClipboardService(clipboard_);
    // The process id keeps test processes that run at the same time out of each other's folder.
    dir_ = fs::path(g_get_tmp_dir()) / ("qiv-clipboard-images-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    setClipboardService(nullptr);
    fs::remove_all(dir_);
  }
  std::vector<ClipboardImage> read() {
    // The callback supplies the name for a bitmap, which has none of its own; a fixed stamp makes
    // it comparable.
    return test::runTask(readClipboardImages(&pasteboard_, [] { return std::string("pasted image 20260101-120000.png"); }));
  }
  std::string file(const std::string& name, const std::string& content) {
    // The temporary stream is closed at the end of this statement, so the content is on disk
    // before the path is returned.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }

  std::shared_ptr<FakeClipboard> clipboard_;
  FakePasteboard pasteboard_;
  fs::path dir_;
};

TEST_F(ClipboardImagesTest, TextOnTheClipboardWinsOverItsBitmap) {
  clipboard_->text = "words";
  pasteboard_.image = engine::PasteboardImage{"image/png", encoded("png")};
  EXPECT_TRUE(read().empty());
}

TEST_F(ClipboardImagesTest, BitmapsArePngByteForByteOrReencoded) {
  const std::vector<std::uint8_t> png = encoded("png");
  pasteboard_.image = engine::PasteboardImage{"image/png", png};
  std::vector<ClipboardImage> images = read();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].bytes, png);
  EXPECT_EQ(images[0].name, "pasted image 20260101-120000.png");

  pasteboard_.image = engine::PasteboardImage{"image/jpeg", encoded("jpeg")};
  images = read();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(isPng(images[0].bytes));
  EXPECT_NE(images[0].bytes, pasteboard_.image->bytes);

  // Three bytes that no decoder accepts give an empty list, not an exception.
  pasteboard_.image = engine::PasteboardImage{"image/bmp", {1, 2, 3}};
  EXPECT_TRUE(read().empty()) << "an undecodable bitmap pastes nothing";
}

TEST_F(ClipboardImagesTest, ImageFilesInListOrderAndOthersSkipped) {
  const std::string png(reinterpret_cast<const char*>(encoded("png").data()), encoded("png").size());
  // The first and last entries survive: the extension is matched whatever its case, and the
  // content is not decoded. A listed file that does not exist is skipped like a text file.
  pasteboard_.files = {file("b.PNG", png), file("notes.txt", "x"), dir_.string() + "/gone.jpg", file("a.webp", "webp bytes")};
  std::vector<ClipboardImage> images = read();
  ASSERT_EQ(images.size(), 2u);
  EXPECT_EQ(images[0].name, "b.PNG");
  EXPECT_EQ(std::string(images[0].bytes.begin(), images[0].bytes.end()), png);
  EXPECT_EQ(images[1].name, "a.webp");
  EXPECT_EQ(std::string(images[1].bytes.begin(), images[1].bytes.end()), "webp bytes") << "files are not converted";
}

TEST_F(ClipboardImagesTest, ImageFilesThatCannotBePastedEndThePasteWithAReason) {
  const std::string large = file("large.png", "");
  // One byte over the limit is enough; the file is only extended, so its content plays no part.
  fs::resize_file(large, kMaxClipboardImageBytes + 1);
  pasteboard_.files = {large};
  EXPECT_THROW(read(), ClipboardImageException);
  // Unlike the missing gone.jpg, this path exists under an image name, so it throws instead of
  // being skipped.
  fs::create_directories(dir_ / "folder.png");
  pasteboard_.files = {(dir_ / "folder.png").string()};
  EXPECT_THROW(read(), ClipboardImageException);
}

}  // namespace
}  // namespace qiv
