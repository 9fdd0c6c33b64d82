// Attachments: the rows of `file` with their bytes inline, their
// per-field history as blob references, and the bookkeeping of bytes that
// sync still has to fetch.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>

#include <openssl/crypto.h>

#include "core/utils/hashing.h"
#include "data/database/blob_stream.h"
#include "data/database/qiv_database.h"
#include "domain/entities/blob_ref.h"

namespace qiv {

namespace {

// The time for a changed row: the remote change's own time in normalized form, or the current time
// when the change is local.
std::string stampOf(const std::optional<std::string>& remoteTimestamp) {
  return remoteTimestamp ? QivDatabase::normalizeIso(*remoteTimestamp) : QivDatabase::nowIso();
}

// Text form in which history names content: the prefix followed by the hash, so a history row
// stays small however large the attachment is.
std::string blobRefText(std::string_view hash) { return std::string(domain::BlobRef::kPrefix) + std::string(hash); }

// The reference of the bytes a row held before a content change: its
// stored hash, else (a row from before the hash column was filled) the
// hash of its bytes, else none.
std::optional<std::string> priorContentRef(const FileEntry& row) {
  // The stored hash is preferred because it is also there when the bytes are not: a row still
  // waiting for its blob has a hash and NULL content.
  if (!row.contentHash.empty()) return blobRefText(row.contentHash);
  if (!row.content) return std::nullopt;
  return blobRefText(QivDatabase::blobId(*row.content));
}

// Appends a history row of an attachment already read. A local row takes
// the store's local change time, a remote one the change's stamp.
void appendHistory(QivDatabase& database, QivSchema& schema, std::int64_t fileId, const std::string& worldId,
                   std::string_view field, std::optional<std::string> oldValue, std::optional<std::string> newValue,
                   const std::optional<std::string>& remoteStamp) {
  // remoteStamp decides two columns together: its presence sets isRemote to 1 and supplies the
  // time. It is stored as given, so callers pass it already normalized.
  schema.historyFile.insert(HistoryFileCompanion{
      .fileId = fileId,
      .worldId = worldId,
      .field = std::string(field),
      .oldValue = std::move(oldValue),
      .newValue = std::move(newValue),
      .timestamp = remoteStamp ? *remoteStamp
                               : database.localChangeTime(QivDatabase::HistoryOf::attachment, fileId, field),
      .isRemote = remoteStamp ? 1 : 0,
  });
}

// Shortcut for callers that hold the whole row as it was before the change; only its id and world
// id are used here.
void appendHistory(QivDatabase& database, QivSchema& schema, const FileEntry& row, std::string_view field,
                   std::optional<std::string> oldValue, std::optional<std::string> newValue,
                   const std::optional<std::string>& remoteStamp) {
  appendHistory(database, schema, row.id, row.worldId, field, std::move(oldValue), std::move(newValue), remoteStamp);
}

// The world id of attachment `id`; '' when there is no such row.
std::string worldIdOf(SqlConnection& connection, std::int64_t id) {
  return connection.queryText("SELECT world_id FROM file WHERE id = ?", id).value_or("");
}

// The order matters: getAttachmentSummariesForTask reads these columns by position, so
// content_hash must stay at index 5 and removed at index 8. A column added in the middle shifts
// every index after it.
constexpr std::string_view kSummaryColumns =
    "id, task_id, world_id, filename, length(content), content_hash, order_id, timestamp, removed";

}  // namespace

std::string QivDatabase::blobId(std::span<const std::uint8_t> bytes) { return sha256Hex(bytes); }

// Inserts the row and one history row for each of filename, content and orderId, with no old value
// because nothing existed before. The hash is computed before the transaction begins, so hashing a
// large file does not lengthen it.
std::int64_t QivDatabase::createAttachment(const NewAttachment& attachment) {
  const std::string hash = blobId(attachment.content);
  return connection_.transaction([&] {
    // Bound straight from the caller's bytes: an insert record would copy
    // them first, for a large file a copy of every byte in the same turn.
    connection_.execute(
        "INSERT INTO file (task_id, world_id, filename, content, content_hash, order_id, timestamp) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        attachment.taskId, attachment.worldId, attachment.filename, std::span<const std::uint8_t>(attachment.content),
        hash, attachment.orderId, nowIso());
    // Must be read before the history rows go in: they are inserts too and would replace the last
    // row id with their own.
    const std::int64_t id = connection_.lastInsertRowId();
    appendHistory(*this, schema_, id, attachment.worldId, "filename", std::nullopt, attachment.filename, std::nullopt);
    appendHistory(*this, schema_, id, attachment.worldId, "content", std::nullopt, blobRefText(hash), std::nullopt);
    appendHistory(*this, schema_, id, attachment.worldId, "orderId", std::nullopt,
                  std::to_string(attachment.orderId), std::nullopt);
    return id;
  });
}

// Writes a history row exactly as the caller describes it. Unlike appendHistory, a missing
// timestamp becomes the current time rather than the store's local change time, and isRemote is
// set independently of whether a timestamp was given. If the file row does not exist, the world id
// is stored as ''.
std::int64_t QivDatabase::insertFileHistory(std::string_view field, std::int64_t fileId,
                                            std::optional<std::string> newValue, const FileHistoryOptions& options) {
  const std::string stamp = stampOf(options.timestamp);
  return schema_.historyFile.insert(HistoryFileCompanion{
      .fileId = fileId,
      .worldId = worldIdOf(connection_, fileId),
      .field = std::string(field),
      .oldValue = options.oldValue,
      .newValue = std::move(newValue),
      .timestamp = stamp,
      .isRemote = options.isRemote ? 1 : 0,
  });
}

// Removed rows are found as well. Should several rows share a world id, the one with the lowest id
// wins, so repeated calls agree on the row.
std::optional<FileEntry> QivDatabase::getAttachmentByWorldId(std::string_view worldId) {
  return schema_.files.selectOne("WHERE world_id = ? ORDER BY id LIMIT 1", worldId);
}

// Loads the bytes along with the row, and finds removed rows too. The update methods use it to get
// the old values for their history.
std::optional<FileEntry> QivDatabase::getAttachmentWithContent(std::int64_t id) {
  return schema_.files.selectOne("WHERE id = ?", id);
}

// Live attachments with their bytes. The id breaks ties between equal order_id values, which keeps
// the order stable; the summaries query sorts the same way, so both lists line up.
std::vector<FileEntry> QivDatabase::getAttachmentsForTask(std::int64_t taskId) {
  return schema_.files.select("WHERE task_id = ? AND removed = 0 ORDER BY order_id ASC, id ASC", taskId);
}

std::vector<QivDatabase::FileSummaryRow> QivDatabase::getAttachmentSummariesForTask(std::int64_t taskId) {
  // length() of a BLOB is answered from the record header: the bytes,
  // which can be large, are never loaded.
  Statement statement = connection_.prepare("SELECT " + std::string(kSummaryColumns) +
                                            " FROM file WHERE task_id = ? AND removed = 0 ORDER BY order_id ASC, id ASC");
  statement.bindAll(taskId);
  std::vector<FileSummaryRow> rows;
  while (statement.step()) {
    // contentSize is optional because length(NULL) is NULL: a row whose bytes have not arrived has
    // no size, which differs from an empty file of size 0.
    rows.push_back(FileSummaryRow{
        .id = statement.int64(0),
        .taskId = statement.int64(1),
        .worldId = statement.text(2),
        .filename = statement.text(3),
        .contentSize = statement.optionalInt64(4),
        .contentHash = statement.text(5),
        .orderId = statement.int64(6),
        .timestamp = statement.text(7),
        .removed = statement.int64(8),
    });
  }
  return rows;
}

// Counts with the same filter as the two lists above, so the number matches their length.
std::int64_t QivDatabase::getAttachmentCount(std::int64_t taskId) {
  return connection_.queryInt64("SELECT count(*) FROM file WHERE task_id = ? AND removed = 0", taskId).value_or(0);
}

// Reads two columns only, never the bytes. Removed attachments still have a label; nullopt means
// there is no such row, while a NULL filename or task becomes '' or 0.
std::optional<QivDatabase::AttachmentLabel> QivDatabase::getAttachmentLabel(std::int64_t id) {
  Statement statement = connection_.prepare("SELECT filename, task_id FROM file WHERE id = ?");
  statement.bindAll(id);
  if (!statement.step()) return std::nullopt;
  return AttachmentLabel{.filename = statement.optionalText(0).value_or(""),
                         .taskId = statement.optionalInt64(1).value_or(0)};
}

// No condition, so removed rows are included, and each row brings its bytes into memory.
std::vector<FileEntry> QivDatabase::getAllFileRows() { return schema_.files.select(); }

// Changes filename and order, each only if given. The row's timestamp moves even when the new
// values equal the old ones; history is stricter. Renaming "a.txt" to "a.txt" locally adds no
// history row, while the same change from remote adds one with the remote time.
bool QivDatabase::updateAttachment(std::int64_t id, const AttachmentUpdate& update) {
  const std::string stamp = stampOf(update.remoteTimestamp);
  // Keeps the origin of the change, which stamp alone no longer shows: empty for a local change,
  // the normalized time for a remote one.
  const std::optional<std::string> remoteStamp = update.remoteTimestamp ? std::optional(stamp) : std::nullopt;
  return connection_.transaction([&] {
    // Read before the update, since history needs the values that the update overwrites.
    const std::optional<FileEntry> old = getAttachmentWithContent(id);
    if (!old) return false;
    FilesCompanion change{.timestamp = stamp};
    if (update.filename) change.filename = *update.filename;
    if (update.orderId) change.orderId = *update.orderId;
    if (schema_.files.updateById(id, change) == 0) return false;
    // A remote value equal to the stored one keeps its time too (see
    // updateTask).
    if (update.filename && (remoteStamp || *update.filename != old->filename)) {
      appendHistory(*this, schema_, *old, "filename", old->filename, *update.filename, remoteStamp);
    }
    if (update.orderId && (remoteStamp || *update.orderId != old->orderId)) {
      appendHistory(*this, schema_, *old, "orderId", std::to_string(old->orderId), std::to_string(*update.orderId),
                    remoteStamp);
    }
    return true;
  });
}

// Replaces bytes, hash and timestamp in one update, so the stored hash keeps describing the stored
// bytes. There is no comparison with the old content: writing identical bytes still adds a history
// row whose old and new references are equal.
bool QivDatabase::updateAttachmentContent(std::int64_t id, std::span<const std::uint8_t> content,
                                          std::optional<std::string> remoteTimestamp) {
  const std::string stamp = stampOf(remoteTimestamp);
  const std::optional<std::string> remoteStamp = remoteTimestamp ? std::optional(stamp) : std::nullopt;
  const std::string hash = blobId(content);
  return connection_.transaction([&] {
    const std::optional<FileEntry> old = getAttachmentWithContent(id);
    if (!old) return false;
    const FilesCompanion change{
        .content = std::optional<Blob>(Blob(content.begin(), content.end())),
        .contentHash = hash,
        .timestamp = stamp,
    };
    if (schema_.files.updateById(id, change) == 0) return false;
    appendHistory(*this, schema_, *old, "content", priorContentRef(*old), blobRefText(hash), remoteStamp);
    return true;
  });
}

// Only sets the removed flag; the row and its bytes stay, which is what lets undeleteAttachment
// bring it back and findBlobLocally still use its content. The history goes through the overload
// taking id and world id, so the bytes are not loaded.
bool QivDatabase::deleteAttachment(std::int64_t id, std::optional<std::string> remoteTimestamp) {
  const std::string stamp = stampOf(remoteTimestamp);
  const std::optional<std::string> remoteStamp = remoteTimestamp ? std::optional(stamp) : std::nullopt;
  return connection_.transaction([&] {
    if (schema_.files.updateById(id, FilesCompanion{.timestamp = stamp, .removed = 1}) == 0) return false;
    appendHistory(*this, schema_, id, worldIdOf(connection_, id), "removed", "0", "1", remoteStamp);
    return true;
  });
}

// The reverse of deleteAttachment, for remote changes only: the time is required and the history
// row is marked remote.
bool QivDatabase::undeleteAttachment(std::int64_t id, std::string_view remoteTimestamp) {
  const std::string stamp = normalizeIso(remoteTimestamp);
  return connection_.transaction([&] {
    if (schema_.files.updateById(id, FilesCompanion{.timestamp = stamp, .removed = 0}) == 0) return false;
    appendHistory(*this, schema_, id, worldIdOf(connection_, id), "removed", "1", "0", stamp);
    return true;
  });
}

// Records that the content changed remotely before its bytes are here. The row gets the new hash
// and NULL content, the state that missingBlobHashes lists and fillBlobFrom later fills.
bool QivDatabase::markAttachmentPendingBlob(std::int64_t id, std::string_view contentHash,
                                            std::string_view remoteTimestamp) {
  const std::string stamp = normalizeIso(remoteTimestamp);
  return connection_.transaction([&] {
    const std::optional<FileEntry> old = getAttachmentWithContent(id);
    if (!old) return false;
    const FilesCompanion change{
        .content = std::optional<Blob>(),
        .contentHash = std::string(contentHash),
        .timestamp = stamp,
    };
    if (schema_.files.updateById(id, change) == 0) return false;
    appendHistory(*this, schema_, *old, "content", priorContentRef(*old), blobRefText(contentHash), stamp);
    return true;
  });
}

// Inserts a bare row with only task, world id and time, and writes no history. Filename, order and
// content are not set here, unlike in createAttachment.
std::int64_t QivDatabase::createAttachmentFromRemote(const RemoteAttachment& attachment) {
  const std::string stamp = normalizeIso(attachment.remoteTimestamp);
  return schema_.files.insert(FilesCompanion{
      .taskId = attachment.taskId,
      .worldId = attachment.worldId,
      .timestamp = stamp,
  });
}

std::optional<HistoryFileData> QivDatabase::getLatestFileHistoryForField(std::int64_t fileId,
                                                                         std::string_view field) {
  // Timestamps are compared as stored, so the newest comes first only while they share one format;
  // normalizing remote times serves this. For equal times the row inserted last wins.
  return schema_.historyFile.selectOne("WHERE file_id = ? AND field = ? ORDER BY timestamp DESC, id DESC LIMIT 1",
                                       fileId, field);
}

std::optional<std::vector<std::uint8_t>> QivDatabase::findBlobLocally(std::string_view hash) {
  // Rows without a known hash hold '', so an empty argument would match any of them and return
  // unrelated bytes.
  if (hash.empty()) return std::nullopt;
  // typeof(): telling NULL apart this way loads the value only once.
  Statement statement =
      connection_.prepare("SELECT content FROM file WHERE content_hash = ? AND typeof(content) != 'null' LIMIT 1");
  statement.bindAll(hash);
  if (!statement.step()) return std::nullopt;
  return statement.optionalBlob(0);
}

// Hashes that sync still has to fetch. Each appears once even if several attachments wait for it,
// because one fill serves all of them. Rows with an empty hash are left out, as there is nothing
// to ask for.
std::vector<std::string> QivDatabase::missingBlobHashes() {
  // typeof(): telling NULL apart this way loads no attachment.
  Statement statement = connection_.prepare(
      "SELECT DISTINCT content_hash FROM file WHERE removed = 0 AND typeof(content) = 'null' AND content_hash != '' "
      "ORDER BY content_hash ASC");
  std::vector<std::string> hashes;
  while (statement.step()) hashes.push_back(statement.text(0));
  return hashes;
}

// Variant for bytes already in memory. The hash is checked before the transaction starts, so wrong
// content is refused without touching a row; fillBlobFrom then hashes again while it streams.
std::int64_t QivDatabase::fillBlob(std::string_view hash, std::span<const std::uint8_t> content) {
  if (blobId(content) != hash) throw std::invalid_argument("Content does not hash to " + std::string(hash));
  SpanByteSource source(content);
  return fillBlobFrom(hash, static_cast<std::int64_t>(content.size()), source);
}

// Streams a blob into every live row waiting for this hash and returns how many were filled. The
// source is read once, into the first row, and the others are copied from that row. Length and
// hash are known only at the end, after bytes were written, so a failed check relies on the
// transaction to undo them. With no waiting row the source is still read and checked, and the
// result is 0.
std::int64_t QivDatabase::fillBlobFrom(std::string_view hash, std::int64_t length, BlobByteSource& source) {
  if (length < 0) throw std::invalid_argument("Negative blob length");
  return connection_.transaction([&] {
    std::vector<std::int64_t> ids;
    {
      // The ids are collected and the statement closed before any update: the updates set content,
      // which this query filters on.
      Statement statement = connection_.prepare(
          "SELECT id FROM file WHERE content_hash = ? AND typeof(content) = 'null' AND removed = 0 ORDER BY id");
      statement.bindAll(hash);
      while (statement.step()) ids.push_back(statement.int64(0));
    }
    // Room first, for every row: changing a row expires a handle open on it.
    for (const std::int64_t id : ids) connection_.execute("UPDATE file SET content = zeroblob(?) WHERE id = ?", length, id);
    // Opened only after the zeroblob updates, since a blob handle can overwrite bytes but cannot
    // change the value's size.
    std::optional<BlobStream> first;
    if (!ids.empty()) first.emplace(connection_, "file", "content", ids.front(), BlobStream::Mode::write);
    Sha256Hasher hasher;
    // At least one byte even for length 0, because reading into an empty buffer would look like
    // the end of the source. An announced length of 0 with one byte delivered is thus caught as
    // too long.
    std::vector<std::uint8_t> slice(static_cast<std::size_t>(std::min<std::int64_t>(kBlobIoSlice, std::max<std::int64_t>(length, 1))));
    std::int64_t done = 0;
    for (;;) {
      const std::size_t n = source.read(slice);
      if (n == 0) break;
      // Checked before the write, which could not go past the reserved room. With length 10, done
      // 8 and n 4, the sum 12 exceeds 10 and nothing of that slice is written.
      if (done + static_cast<std::int64_t>(n) > length) throw std::runtime_error("Blob content is longer than announced");
      const std::span<const std::uint8_t> bytes(slice.data(), n);
      hasher.update(bytes);
      if (first) first->write(done, bytes);
      done += static_cast<std::int64_t>(n);
    }
    // A short source would leave the tail of the row as the zeros reserved above.
    if (done != length) throw std::runtime_error("Blob content is shorter than announced");
    source.finish();
    // The comparison is of text, so the hash must be spelled as toHex writes it.
    if (toHex(hasher.finish()) != hash) throw std::invalid_argument("Content does not hash to " + std::string(hash));
    for (std::size_t i = 1; i < ids.size(); ++i) {
      BlobStream copy(connection_, "file", "content", ids[i], BlobStream::Mode::write);
      for (std::int64_t offset = 0; offset < length;) {
        // The last piece is cut to what remains: for a length of 10 and a slice of 4, n is 4, 4
        // and then 2.
        const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(slice.size(), length - offset));
        first->read(offset, std::span(slice.data(), n));
        copy.write(offset, std::span<const std::uint8_t>(slice.data(), n));
        offset += static_cast<std::int64_t>(n);
      }
    }
    OPENSSL_cleanse(slice.data(), slice.size());
    return static_cast<std::int64_t>(ids.size());
  });
}

// Three outcomes are kept apart: nullopt when there is no live row or its bytes have not arrived,
// an empty vector when the offset is at or past the end, and otherwise the bytes. A length below 1
// returns empty before any lookup, even for an unknown world id.
std::optional<std::vector<std::uint8_t>> QivDatabase::readAttachmentSlice(std::string_view worldId,
                                                                          std::int64_t offset, std::int64_t length) {
  if (length < 1) return std::vector<std::uint8_t>();
  if (offset < 0) throw std::invalid_argument("Negative attachment offset: " + std::to_string(offset));
  // typeof() tells NULL apart without loading the value; "content IS NULL"
  // would read the whole attachment for every slice.
  Statement statement = connection_.prepare(
      "SELECT id, typeof(content) = 'null' FROM file WHERE world_id = ? AND removed = 0 ORDER BY id LIMIT 1");
  statement.bindAll(worldId);
  if (!statement.step() || statement.int64(1) != 0) return std::nullopt;
  // Copied out before the reset, which ends access to the current row.
  const std::int64_t id = statement.int64(0);
  statement.reset();
  // Only the asked range is read, however large the attachment is.
  const BlobStream blob(connection_, "file", "content", id);
  if (offset >= blob.size()) return std::vector<std::uint8_t>();
  // Cut at the end of the content: for a size of 10, offset 8 and length 5, the result has 2
  // bytes. The check above keeps the difference positive.
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min(length, blob.size() - offset)));
  blob.read(offset, bytes);
  return bytes;
}

// Picks its row by the same filter and order as readAttachmentSlice, so the size belongs to the
// attachment whose slices are read.
std::optional<std::int64_t> QivDatabase::getAttachmentSize(std::string_view worldId) {
  return connection_.queryInt64(
      "SELECT length(content) FROM file WHERE world_id = ? AND removed = 0 ORDER BY id LIMIT 1", worldId);
}

}  // namespace qiv
