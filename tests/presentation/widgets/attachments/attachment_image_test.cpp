// The shared cache of decoded attachment pictures and the capped decoder:
// one read of the store per attachment whoever asks, a fresh read after an
// eviction, a bounded number of entries, and pictures refused for missing
// bytes, bad bytes or sizes above the caps.
#include "presentation/widgets/attachments/attachment_image.h"

#include <gtest/gtest.h>
#include <gtkmm/main.h>

#include <memory>
#include <string>

#include "core/async/sleep_for.h"
#include "support/async_test.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Encodes a real picture in memory, so the decoder under test meets the same kind of bytes as a
// stored file. `save_to_buffer` hands over a GLib allocation, which is copied into the vector and
// must go back through `g_free`, not `delete`.
std::vector<std::uint8_t> png(int width, int height) {
  Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create(Gdk::COLORSPACE_RGB, false, 8, width, height);
  picture->fill(0x336699ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  picture->save_to_buffer(buffer, size, "png");
  std::vector<std::uint8_t> bytes(buffer, buffer + size);
  g_free(buffer);
  return bytes;
}

// A loader that counts its calls and answers after a short wait, so that
// requests made meanwhile overlap.
AttachmentBytesLoader counting(std::shared_ptr<int> calls, std::optional<std::vector<std::uint8_t>> bytes) {
  return [calls, bytes](std::string) -> Task<std::optional<std::vector<std::uint8_t>>> {
    // Counted before the wait, so a load that is still pending already shows in the total.
    ++*calls;
    co_await sleepFor(20ms);
    co_return bytes;
  };
}

// Runs the load to its end and returns the message of its `ImageLoadError`. An empty string means
// the load succeeded; an exception of another type passes through and fails the test.
std::string failureOf(const AttachmentImage& image) {
  try {
    runTask(image.load());
  } catch (const ImageLoadError& error) {
    return error.what();
  }
  return "";
}

class AttachmentImageTest : public ::testing::Test {
 protected:
  // Registers the gtkmm wrapper types without opening a display. That is enough for pixbufs, so
  // these tests need no window.
  static void SetUpTestSuite() { Gtk::Main::init_gtkmm_internals(); }
  // The cache is static and outlives each test. Clearing it on both sides keeps `cachedCount()`
  // and the loader counts free of entries left by other tests.
  void SetUp() override { AttachmentImage::clearCache(); }
  void TearDown() override { AttachmentImage::clearCache(); }
};

TEST_F(AttachmentImageTest, EveryViewOfOneAttachmentSharesOneReadUntilItIsEvicted) {
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  const AttachmentImage thumbnail("w-1", counting(first, png(40, 20)));
  // The two loaders give different widths, 40 and 1, so the width of a result tells which loader
  // supplied it.
  const AttachmentImage preview("w-1", counting(second, png(1, 1)));  // another loader: same entry
  EXPECT_EQ(thumbnail, preview);
  EXPECT_EQ(thumbnail.hash(), preview.hash());
  EXPECT_NE(thumbnail, AttachmentImage("w-2", nullptr));
  EXPECT_EQ(thumbnail.toString(), "AttachmentImage(\"w-1\", scale: 1.0)");
  EXPECT_EQ(thumbnail.obtainKey().toString(), "AttachmentImageKey(w-1)");

  // Two requests while the first load runs, one after it.
  Glib::RefPtr<Gdk::Pixbuf> a, b;
  // Both requests finish inside this one task, so `a` and `b` are set before the comparisons
  // below.
  runTask([&]() -> Task<void> {
    auto take = [](const AttachmentImage& image, Glib::RefPtr<Gdk::Pixbuf>& out) -> Task<void> {
      out = co_await image.load();
    };
    Task<void> one = take(thumbnail, a);
    Task<void> two = take(preview, b);
    co_await std::move(one);
    co_await std::move(two);
  }());
  // This loader has no content to give, so loading through it would throw. Getting a picture back
  // proves that it came from the cache.
  const Glib::RefPtr<Gdk::Pixbuf> c = runTask(AttachmentImage("w-1", counting(second, std::nullopt)).load());
  EXPECT_EQ(*first + *second, 1) << "the store is read once";
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, c);
  EXPECT_EQ(a->get_width(), 40);

  AttachmentImage::evictWorldId("w-1");
  EXPECT_FALSE(thumbnail.cached());
  // With the entry gone, `preview` has to use its own loader: the width is now 1 instead of 40,
  // and `second` goes from 0 to 1.
  EXPECT_EQ(runTask(preview.load())->get_width(), 1) << "read and decoded again";
  EXPECT_EQ(*second, 1);
}

TEST_F(AttachmentImageTest, RefusesMissingBadAndOversizedPicturesAndStaysBounded) {
  auto calls = std::make_shared<int>(0);
  // No value and an empty vector are refused with the same message, so callers need not tell the
  // two apart.
  EXPECT_EQ(failureOf(AttachmentImage("gone", counting(calls, std::nullopt))), "Attachment gone has no content");
  EXPECT_EQ(failureOf(AttachmentImage("empty", counting(calls, std::vector<std::uint8_t>{}))), "Attachment empty has no content");
  // Only the presence of a message is checked here, so its wording may change freely.
  EXPECT_FALSE(failureOf(AttachmentImage("junk", counting(calls, std::vector<std::uint8_t>{'n', 'o', 'p', 'e'}))).empty());
  // One pixel over the side limit, with a height of 1 so that the picture stays small although it
  // is too wide.
  EXPECT_NE(failureOf(AttachmentImage("wide", counting(calls, png(kMaxImageSide + 1, 1)))).find("too large"), std::string::npos);
  EXPECT_EQ(AttachmentImage::cachedCount(), 0u) << "failures are not kept: the bytes may still arrive";
  EXPECT_EQ(failureOf(AttachmentImage("gone", counting(calls, std::nullopt))), "Attachment gone has no content");
  // One read each for gone, empty, junk and wide, and a fifth for the second try of gone, which a
  // remembered failure would have saved.
  EXPECT_EQ(*calls, 5);

  // The decoder is called directly, without a loader, so this refusal adds nothing to `calls`.
  std::vector<std::uint8_t> big(kMaxImageBytes + 1, 0);
  EXPECT_THROW(decodeImageNow(big.data(), big.size()), ImageLoadError);

  const std::vector<std::uint8_t> dot = png(2, 2);
  // Keys run from w0 to w(kCacheEntries + 5), six more than fit, so w0 to w5 have to leave and the
  // last key stays.
  for (std::size_t i = 0; i < AttachmentImage::kCacheEntries + 6; ++i) {
    runTask(AttachmentImage("w" + std::to_string(i), counting(calls, dot)).load());
  }
  EXPECT_EQ(AttachmentImage::cachedCount(), AttachmentImage::kCacheEntries);
  // `cached()` is asked through an image with a null loader, since only the id is needed to find
  // the entry.
  EXPECT_FALSE(AttachmentImage("w0", nullptr).cached()) << "the least recently used went first";
  EXPECT_TRUE(AttachmentImage("w" + std::to_string(AttachmentImage::kCacheEntries + 5), nullptr).cached());
}

}  // namespace
}  // namespace qiv
