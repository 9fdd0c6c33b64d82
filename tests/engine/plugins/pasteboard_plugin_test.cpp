/*
 * Checks the pasteboard plug-in against the display's real GTK clipboard. Content is put there
 * either through the plug-in's own write methods or, as a foreign owner would, through offerAs,
 * and is then read back through the plug-in. Reads answer through a completion, so the fixture's
 * helpers run the main loop until it has fired and hand the tests a plain value. The clipboard
 * belongs to the display and outlives a fixture, so each test first sets or clears it.
 */
#include "qiv/plugins/pasteboard_plugin.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/plugins/plugin_host.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/pasteboard.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

using test::pumpUntil;

// A 1 x 1 PNG.
const std::vector<std::uint8_t> kPng = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0x15, 0xc4, 0x89, 0x00, 0x00, 0x00,
    0x0d, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xf0, 0x1f, 0x00, 0x05, 0x00, 0x01, 0xff,
    0x89, 0x99, 0x3d, 0x1d, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

class PasteboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pasteboard_ = host_.registerPlugin<Pasteboard>(&qiv_pasteboard_plugin_register_with_registrar,
                                                   kPasteboardPluginName);
    ASSERT_NE(pasteboard_, nullptr);
  }

  // `called` is kept apart from `image` because an empty image is itself a valid answer: testing
  // `image` alone would wait in vain on a clipboard that holds none.
  std::optional<PasteboardImage> readImage() {
    bool called = false;
    std::optional<PasteboardImage> image;
    pasteboard_->readImage([&](std::optional<PasteboardImage> i) {
      called = true;
      image = std::move(i);
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }));
    return image;
  }

  // An empty list is a valid answer here too, so the wait again rests on `called` and not on the
  // list.
  std::vector<std::string> readFiles() {
    bool called = false;
    std::vector<std::string> files;
    pasteboard_->readFiles([&](std::vector<std::string> f) {
      called = true;
      files = std::move(f);
    });
    EXPECT_TRUE(pumpUntil([&] { return called; }));
    return files;
  }

  // Puts `text` on the clipboard under one `target`, as another program would.
  static void offerAs(const char* target, std::string text) {
    struct Offer {
      std::string target, text;
    };
    // GTK asks for the data only when somebody requests it, after offerAs has returned, so the
    // offer lives on the heap. The second callback deletes it once the clipboard is cleared or
    // gets another owner.
    auto* offer = new Offer{target, std::move(text)};
    GtkTargetEntry entry{const_cast<gchar*>(offer->target.c_str()), 0, 0};
    gtk_clipboard_set_with_data(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), &entry, 1,
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
          auto* o = static_cast<Offer*>(data);
          // Format 8 declares the data as single bytes, which makes the length argument a plain
          // byte count.
          gtk_selection_data_set(selection, gdk_atom_intern(o->target.c_str(), FALSE), 8,
                                 reinterpret_cast<const guchar*>(o->text.data()), int(o->text.size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<Offer*>(data); }, offer);
  }

  test::PluginHost host_;
  std::shared_ptr<Pasteboard> pasteboard_;
};

TEST_F(PasteboardTest, EmptyClipboardHoldsNoImageAndNoFiles) {
  gtk_clipboard_clear(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  EXPECT_EQ(readImage(), std::nullopt);
  EXPECT_TRUE(readFiles().empty());
}

TEST_F(PasteboardTest, ImageRoundTripsByteForByte) {
  ASSERT_TRUE(pasteboard_->writeImage(kPng));
  std::optional<PasteboardImage> image = readImage();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->mimeType, "image/png");
  EXPECT_EQ(image->bytes, kPng);
  // An image must not show up as a file list as well.
  EXPECT_TRUE(readFiles().empty());
}

TEST_F(PasteboardTest, RefusesToOfferBytesThatAreNotPng) {
  ASSERT_TRUE(pasteboard_->writeImage(kPng));
  // These four bytes open a JPEG, so real image data of another type is refused just as the empty
  // vector is.
  EXPECT_FALSE(pasteboard_->writeImage({0xff, 0xd8, 0xff, 0xe0}));
  EXPECT_FALSE(pasteboard_->writeImage({}));
  std::optional<PasteboardImage> image = readImage();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->bytes, kPng);  // unchanged
}

TEST_F(PasteboardTest, ImageOfAnotherTypeComesAsOffered) {
  offerAs("image/jpeg", "\xff\xd8\xff\xe0jpeg");
  std::optional<PasteboardImage> image = readImage();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->mimeType, "image/jpeg");
  EXPECT_EQ(std::string(image->bytes.begin(), image->bytes.end()), "\xff\xd8\xff\xe0jpeg");
}

TEST_F(PasteboardTest, FileListRoundTripsPathsAndUris) {
  // The mix covers a space, upper case, non-ASCII letters and a URI that is no file. The %20 in
  // the last must come back still escaped.
  const std::vector<std::string> files = {"/tmp/Pasted Image.PNG", "/tmp/ünïcode/notes.txt",
                                          "https://example.org/a%20b"};
  ASSERT_TRUE(pasteboard_->writeFiles(files));
  EXPECT_EQ(readFiles(), files);
  EXPECT_EQ(readImage(), std::nullopt);

  EXPECT_FALSE(pasteboard_->writeFiles({"relative/path.png"}));
  EXPECT_EQ(readFiles(), files);  // unchanged
}

TEST_F(PasteboardTest, ReadsTheFileManagersCopyFormat) {
  // The first line names the operation and is not an entry. The rest are URIs, so a%20b.png must
  // be decoded to "a b.png".
  offerAs("x-special/gnome-copied-files", "copy\nfile:///tmp/a%20b.png\nfile:///tmp/c.txt");
  EXPECT_EQ(readFiles(), (std::vector<std::string>{"/tmp/a b.png", "/tmp/c.txt"}));
}

TEST_F(PasteboardTest, UriListSkipsCommentsAndBlankLines) {
  offerAs("text/uri-list", "# from a browser\r\nfile:///tmp/x.gif\r\n\r\nfile:///tmp/y.webp\r\n");
  EXPECT_EQ(readFiles(), (std::vector<std::string>{"/tmp/x.gif", "/tmp/y.webp"}));
}

}  // namespace
}  // namespace qiv::engine

