/*
 * Runs the attachment repository on a temporary store and compares the domain objects it returns
 * with the rows and history underneath. Listing gives attachments without bytes, and loading
 * fetches them for one attachment; contentLoaded tells whether the bytes were fetched,
 * contentMissing whether the store lacks them. An update relies on that difference, so that saving
 * a listed attachment does not erase its content. runTask carries each asynchronous call through
 * to its result.
 */
#include "data/repositories/attachment_repository_impl.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/uuid.h"
#include "support/async_test.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

using Bytes = std::vector<std::uint8_t>;
using test::runTask;

Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

class AttachmentRepositoryImplTest : public ::testing::Test {
 protected:
  QivDatabase& db() { return store_.db(); }
  domain::Attachment create(std::int64_t taskId, std::string name, std::string_view content = "bytes") {
    return runTask(repository_.createAttachment(bytesOf(content), std::move(name), taskId));
  }
  // Lists the new values of the content history, oldest first. A null value becomes a visible
  // text, so such a row still counts in the comparisons.
  std::vector<std::string> contentHistoryOf(std::int64_t id) {
    std::vector<std::string> values;
    for (const auto& row : store_.schema().historyFile.select("WHERE file_id = ? AND field = 'content' ORDER BY id", id))
      values.push_back(row.newValue.value_or("<none>"));
    return values;
  }
  // Makes the row wait for bytes from sync, as a remote content change does.
  void makePending(std::int64_t id) {
    db().markAttachmentPendingBlob(id, std::string(64, 'a'), "2024-01-01T00:00:00Z");
  }

  // Members are initialised in the order declared, and repository_ is built from store_.db(), so
  // store_ has to stand first.
  test::TempStore store_;
  AttachmentRepositoryImpl repository_{store_.db()};
};

TEST_F(AttachmentRepositoryImplTest, CreateStoresAfterTheLastLiveAttachment) {
  const domain::Attachment first = create(1, "a.png", "png bytes");
  EXPECT_EQ(first.orderId, 0);
  EXPECT_TRUE(isCanonicalUuid(first.worldId.value));
  EXPECT_EQ(first.content, bytesOf("png bytes"));
  EXPECT_TRUE(first.contentLoaded);
  EXPECT_FALSE(first.contentMissing);
  const FileEntry row = *db().getAttachmentWithContent(first.id);
  EXPECT_EQ(row.worldId, first.worldId.value);
  EXPECT_EQ(row.filename, "a.png");
  EXPECT_EQ(row.content, bytesOf("png bytes"));
  EXPECT_EQ(row.contentHash, QivDatabase::blobId(bytesOf("png bytes")));

  const domain::Attachment second = create(1, "b.png");
  db().updateAttachment(second.id, {.orderId = 5});
  const domain::Attachment third = create(1, "c.png");
  // The order follows the highest live value and not the number of attachments: second was moved
  // to 5, so third gets 6, where counting would give 2.
  EXPECT_EQ(third.orderId, 6);
  runTask(repository_.deleteAttachment(third.id));
  EXPECT_EQ(create(1, "d.png").orderId, 6);  // the deleted one does not count
  EXPECT_EQ(create(2, "other task").orderId, 0);
  EXPECT_NE(first.worldId, second.worldId);
}

TEST_F(AttachmentRepositoryImplTest, ListsComeWithoutBytesAndShowPendingOnes) {
  const domain::Attachment a = create(1, "a.txt", "aaa");
  const domain::Attachment b = create(1, "b.txt", "bbb");
  create(1, "gone.txt");
  // Ids in the new store run on one by one, so a.id + 2 is gone.txt, the third one created.
  runTask(repository_.deleteAttachment(a.id + 2));
  makePending(b.id);

  const auto list = runTask(repository_.getAttachmentsForTask(1));
  ASSERT_EQ(list.size(), 2u);
  // The created objects hold bytes and the listed ones do not, yet they compare equal: equality
  // leaves out content and the two content flags, which is why those are checked on their own
  // below.
  EXPECT_EQ(list[0], a);
  EXPECT_EQ(list[1], b);
  for (const auto& item : list) {
    EXPECT_EQ(item.content, std::nullopt);
    EXPECT_FALSE(item.contentLoaded);
  }
  EXPECT_FALSE(list[0].contentMissing);
  EXPECT_TRUE(list[1].contentMissing);
  EXPECT_EQ(runTask(repository_.getAttachmentCount(1)), 2);
  EXPECT_EQ(runTask(repository_.getAttachmentCount(3)), 0);
}

TEST_F(AttachmentRepositoryImplTest, LookupByWorldIdHidesDeletedOnes) {
  const domain::Attachment a = create(1, "a.txt", "aaa");
  const auto found = runTask(repository_.getAttachmentByWorldId(a.worldId.value));
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->content, bytesOf("aaa"));
  EXPECT_TRUE(found->contentLoaded);

  makePending(a.id);
  // A pending attachment is still found, but as not loaded and missing, so a caller can tell it
  // from an empty file.
  const auto pending = runTask(repository_.getAttachmentByWorldId(a.worldId.value));
  EXPECT_EQ(pending->content, std::nullopt);
  EXPECT_FALSE(pending->contentLoaded);
  EXPECT_TRUE(pending->contentMissing);

  runTask(repository_.deleteAttachment(a.id));
  EXPECT_EQ(runTask(repository_.getAttachmentByWorldId(a.worldId.value)), std::nullopt);
  // The row itself is still in the store after the deletion; it is the repository that hides it.
  EXPECT_TRUE(db().getAttachmentByWorldId(a.worldId.value).has_value());
  EXPECT_EQ(runTask(repository_.getAttachmentByWorldId("nobody")), std::nullopt);
}

TEST_F(AttachmentRepositoryImplTest, LoadContent) {
  const domain::Attachment a = create(1, "a.txt", "aaa");
  const domain::Attachment listed = runTask(repository_.getAttachmentsForTask(1)).front();
  const domain::Attachment loaded = runTask(repository_.loadAttachmentContent(listed));
  EXPECT_EQ(loaded.content, bytesOf("aaa"));
  EXPECT_TRUE(loaded.contentLoaded);

  // Bytes gone from the store do not survive from the earlier load.
  makePending(a.id);
  // The object passed in still holds aaa. The result must follow the store, so it comes back
  // loaded but with no content.
  const domain::Attachment missing = runTask(repository_.loadAttachmentContent(loaded.copyWith({})));
  EXPECT_EQ(missing.content, std::nullopt);
  EXPECT_TRUE(missing.contentLoaded);
  const domain::Attachment relisted = runTask(repository_.getAttachmentsForTask(1)).front();
  EXPECT_TRUE(runTask(repository_.loadAttachmentContent(relisted)).contentMissing);

  // The copy keeps a world id that does exist, so the failure shows that the load goes by the
  // numeric id.
  domain::Attachment ghost = a;
  ghost.id = 4242;
  try {
    runTask(repository_.loadAttachmentContent(ghost));
    ADD_FAILURE() << "loaded a missing attachment";
  } catch (const StateError& e) {
    EXPECT_EQ(std::string(e.what()), "Attachment not found: 4242");
  }
}

// The history of content is the measure here: a new row there means the bytes were written as a
// change, even where the final content would look the same.
TEST_F(AttachmentRepositoryImplTest, UpdateStoresBytesOnlyWhenLoadedAndChanged) {
  const domain::Attachment a = create(1, "a.txt", "aaa");
  const auto created = contentHistoryOf(a.id);
  ASSERT_EQ(created.size(), 1u);

  // Listed without bytes: name and order change, the bytes stay.
  domain::Attachment listed = runTask(repository_.getAttachmentsForTask(1)).front();
  listed.filename = "renamed.txt";
  listed.orderId = 4;
  runTask(repository_.updateAttachment(listed));
  FileEntry row = *db().getAttachmentWithContent(a.id);
  EXPECT_EQ(row.filename, "renamed.txt");
  EXPECT_EQ(row.orderId, 4);
  EXPECT_EQ(row.content, bytesOf("aaa"));

  // Loaded with the same bytes: no content history.
  runTask(repository_.updateAttachment(a));
  // a still carries its first name, so this update does write the filename, and the unchanged
  // history is down to the equal bytes.
  EXPECT_EQ(contentHistoryOf(a.id), created);
  EXPECT_EQ(db().getAttachmentWithContent(a.id)->filename, "a.txt");

  // Changed bytes: one content row.
  runTask(repository_.updateAttachment(a.copyWith({.content = bytesOf("bbb")})));
  EXPECT_EQ(db().getAttachmentWithContent(a.id)->content, bytesOf("bbb"));
  EXPECT_EQ(contentHistoryOf(a.id).size(), 2u);

  // A pending row gets the bytes the caller holds.
  makePending(a.id);
  // The row has no bytes at this point, so bbb counts as a change although it was stored before.
  // The hash must then be that of bbb, not the one given to makePending.
  runTask(repository_.updateAttachment(a.copyWith({.content = bytesOf("bbb")})));
  row = *db().getAttachmentWithContent(a.id);
  EXPECT_EQ(row.content, bytesOf("bbb"));
  EXPECT_EQ(row.contentHash, QivDatabase::blobId(bytesOf("bbb")));
}

TEST_F(AttachmentRepositoryImplTest, ReplaceContentRenamesThenReplaces) {
  const domain::Attachment a = create(1, "memo.ogg", "old");
  runTask(repository_.replaceAttachmentContent(a.id, bytesOf("new"), "memo.opus"));
  const FileEntry row = *db().getAttachmentWithContent(a.id);
  EXPECT_EQ(row.filename, "memo.opus");
  EXPECT_EQ(row.content, bytesOf("new"));
  const auto history = store_.schema().historyFile.select("WHERE file_id = ? ORDER BY id", a.id);
  // The replacement accounts for the last two rows, the name before the content; the three ahead
  // of them come from the creation.
  ASSERT_EQ(history.size(), 5u);
  EXPECT_EQ(history[3].field, "filename");
  EXPECT_EQ(history[4].field, "content");
  // History refers to content by blob: and the hash, so the old bytes themselves are not copied
  // into the history row.
  EXPECT_EQ(history[4].oldValue, "blob:" + QivDatabase::blobId(bytesOf("old")));
  for (const auto& h : history) EXPECT_EQ(h.isRemote, 0);
}

}  // namespace
}  // namespace qiv
