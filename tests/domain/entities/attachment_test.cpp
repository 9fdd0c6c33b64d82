/*
 * Pins down the value behaviour of an attachment: what its filename says about its kind, which
 * fields count for equality and hashing, what a partial copy keeps, and how it prints. The tests
 * start from one small helper object and vary single fields, so a failing comparison points at the
 * field concerned.
 */
#include "domain/entities/attachment.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

namespace qiv {
namespace {

domain::Attachment named(std::string filename) {
  return domain::Attachment{.id = 1, .taskId = 2, .worldId = domain::WorldId::fromString("w"), .filename = std::move(filename)};
}

TEST(AttachmentTest, ExtensionAndKinds) {
  struct Case {
    const char* filename;
    const char* extension;
    bool audio, image, document;
  };
  // The extension is what follows the last dot, in lower case: "archive.tar.gz" gives "gz", and
  // "image.png.bak" is no image because only "bak" counts. A leading dot counts like others, while
  // a name without a dot or ending in one has an empty extension. A file may belong to none of the
  // three kinds, as the mp4 shows.
  const std::vector<Case> cases{
      {"photo.JPG", "jpg", false, true, false},
      {"archive.tar.gz", "gz", false, false, false},
      {".bashrc", "bashrc", false, false, false},
      {"notes", "", false, false, false},
      {"notes.", "", false, false, false},
      {"memo.opus", "opus", true, false, false},
      {"song.Flac", "flac", true, false, false},
      {"scan.webp", "webp", false, true, false},
      {"letter.docx", "docx", false, false, true},
      {"readme.TXT", "txt", false, false, true},
      {"movie.mp4", "mp4", false, false, false},
      {"image.png.bak", "bak", false, false, false},
  };
  for (const Case& c : cases) {
    const domain::Attachment a = named(c.filename);
    EXPECT_EQ(a.extension(), c.extension) << c.filename;
    EXPECT_EQ(a.isAudio(), c.audio) << c.filename;
    EXPECT_EQ(a.isImage(), c.image) << c.filename;
    EXPECT_EQ(a.isDocument(), c.document) << c.filename;
  }
}

TEST(AttachmentTest, EqualityAndHashIgnoreBytesAndFlags) {
  const domain::Attachment plain = named("a.png");
  domain::Attachment loaded = plain;
  loaded.content = std::vector<std::uint8_t>{1, 2, 3};
  loaded.contentLoaded = true;
  loaded.contentMissing = true;
  EXPECT_EQ(plain, loaded);
  EXPECT_EQ(plain.hashCode(), loaded.hashCode());
  // The set shrinks to one element only if the hashes and the equality agree, so loading the bytes
  // doesn't change an attachment's identity in a container.
  EXPECT_EQ((std::unordered_set<domain::Attachment>{plain, loaded}.size()), 1u);

  // Each of these differs from the plain one in a single field: filename, id, world id, then order
  // id.
  for (const domain::Attachment& other : {domain::Attachment{plain}.copyWith({.filename = "b.png"}),
                                  domain::Attachment{.id = 9, .taskId = 2, .worldId = plain.worldId, .filename = "a.png"},
                                  domain::Attachment{.id = 1, .taskId = 2, .worldId = domain::WorldId::fromString("v"),
                                             .filename = "a.png"},
                                  domain::Attachment{.id = 1, .taskId = 2, .worldId = plain.worldId, .filename = "a.png",
                                             .orderId = 4}}) {
    EXPECT_NE(plain, other) << other.toString();
  }
}

TEST(AttachmentTest, CopyWithReplacesOnlyWhatIsGiven) {
  domain::Attachment a = named("a.png");
  a.orderId = 3;
  a.contentMissing = true;
  const domain::Attachment copy = a.copyWith({.content = std::vector<std::uint8_t>{7}, .contentLoaded = true});
  EXPECT_EQ(copy.content, std::vector<std::uint8_t>{7});
  EXPECT_TRUE(copy.contentLoaded);
  // Supplying content does not reset the missing flag; a caller that wants it cleared must pass it
  // too.
  EXPECT_TRUE(copy.contentMissing);
  EXPECT_EQ(copy.filename, "a.png");
  EXPECT_EQ(copy.orderId, 3);
  EXPECT_EQ(copy.copyWith({}).content, copy.content);
  EXPECT_EQ(copy.copyWith({.filename = "b"}).filename, "b");
}

TEST(AttachmentTest, TextFormShowsTheByteCount) {
  domain::Attachment a = named("a.png");
  // With no content set, the size prints as 0.
  EXPECT_EQ(a.toString(), "Attachment(id: 1, filename: a.png, size: 0)");
  a.content = std::vector<std::uint8_t>(1024);
  EXPECT_EQ(a.toString(), "Attachment(id: 1, filename: a.png, size: 1024)");
}

}  // namespace
}  // namespace qiv
