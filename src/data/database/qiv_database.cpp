#include "data/database/qiv_database.h"

// sqlite3_key() is declared only for codec builds, which SQLCipher is.
#define SQLITE_HAS_CODEC 1
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/utils/instant.h"
#include "core/utils/qiv_date_utils.h"
#include "data/database/migration.h"
#include "data/database/text_match.h"

namespace qiv {
namespace {

constexpr const char* kNoCipherMessage =
    "SQLCipher library not loaded: PRAGMA cipher_version returned nothing, so the process is using plain "
    "sqlite3. Refusing to open the database.";

constexpr const char* kReadOnlyMessage = "the database file can be opened for reading only";

constexpr const char* kFolderReadOnlyMessage = "the folder of the database file takes no new file";

// Whether the folder of `database` takes a new file, as the engine's journal
// of every change needs: made and removed again, under a name of our own.
bool folderTakesNewFiles(const std::string& database) {
  if (database.empty() || database == ":memory:" || database.starts_with("file:")) return true;
  const std::string probe = database + "-qiv-write-check";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST && ::unlink(probe.c_str()) == 0;  // one left by a crash
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// What the journal keeps on disk between transactions: the common small
// ones reuse it without growing the file again each time.
constexpr std::int64_t kJournalBytesKept = 1ll << 20;

}  // namespace

std::unique_ptr<QivDatabase> QivDatabase::fromPath(std::string path, std::optional<std::string> password) {
  return std::unique_ptr<QivDatabase>(new QivDatabase(std::move(path), std::move(password)));
}

QivDatabase::QivDatabase(std::string path, std::optional<std::string> password)
    : connection_(std::move(path), [this](SqlConnection& c) { setUp(c); }), schema_(connection_) {
  if (password && !password->empty()) keyText_ = keyTextFor(*password);
  if (password) OPENSSL_cleanse(password->data(), password->size());
}

QivDatabase::~QivDatabase() {
  close();
  OPENSSL_cleanse(keyText_.data(), keyText_.size());
}

std::string QivDatabase::keyTextFor(std::string_view password) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(password.data(), password.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    throw StateError("SHA-256 is not available");
  }
  std::array<unsigned char, 45> base64{};  // 44 characters and the terminator
  EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest.size()));
  std::string text(reinterpret_cast<const char*>(base64.data()), 44);
  OPENSSL_cleanse(digest.data(), digest.size());
  OPENSSL_cleanse(base64.data(), base64.size());
  return text;
}

void QivDatabase::setUp(SqlConnection& connection) {
  {
    Statement cipher = connection.prepare("PRAGMA cipher_version");
    if (!cipher.step()) {
      engineRefused_ = true;
      throw StateError(kNoCipherMessage);
    }
  }
  const bool encrypted = !keyText_.empty();
  if (encrypted) {
    // The key goes through the codec API rather than a PRAGMA text, so it
    // never appears in a statement; SQLCipher treats it exactly like
    // PRAGMA key = '<key text>'.
    const int rc = sqlite3_key(connection.handle(), keyText_.data(), static_cast<int>(keyText_.size()));
    OPENSSL_cleanse(keyText_.data(), keyText_.size());
    keyText_.clear();
    if (rc != SQLITE_OK) throw SqlError(rc, "cannot set the database key");
  }
  // Exclusive locking keeps other processes out from the first read on;
  // a rollback journal on disk (DELETE mode) survives a crash, which an
  // in-memory journal would not.
  if (const int rc = registerTextMatch(connection.handle()); rc != SQLITE_OK) {
    throw SqlError(rc, "cannot register the text search");
  }
  connection.prepare("PRAGMA locking_mode = EXCLUSIVE").run();
  connection.prepare("PRAGMA journal_mode = DELETE").run();
  // Under the exclusive lock the engine keeps the journal file between
  // transactions instead of deleting it, at the size of the largest one: a
  // compaction would leave a journal as large as the old file until quit,
  // holding twice the space it gave back. Trimmed to this after each commit.
  connection.prepare("PRAGMA journal_size_limit = " + std::to_string(kJournalBytesKept)).run();
  connection.prepare("PRAGMA temp_store = MEMORY").run();
  // The file is never mapped into memory: every page read through a
  // mapping stays resident while the mapping lasts (a whole large file
  // after the outline's first load), and mapping it for each piece of a
  // search only made the search slower than plain reads, by its page faults.
  // More page cache than the engine's 2 MiB: every page read from an
  // encrypted file is decrypted again once it has left the cache, and a
  // sync reads the tasks and the history just written (10,000 edited notes
  // are some 20 MiB of pages; with 8 MiB, packaging them spent a third of
  // its time decrypting). A plain file costs no decryption to read again,
  // so it keeps a smaller cache. The cache grows only
  // with the pages actually read, so a small file stays small.
  connection.prepare(encrypted ? "PRAGMA cache_size = -32768" : "PRAGMA cache_size = -8192").run();
  // Taking the write lock now, not at the first change, keeps a second
  // process (another window on the same file) out from the start: it gets
  // "locked" at opening instead of reading a file that neither can save.
  connection.executeScript("BEGIN EXCLUSIVE; COMMIT;");
  runMigration(connection, schema_);
  // The engine falls back to read-only without a word when it cannot open
  // the file for writing; every later change would then fail.
  if (sqlite3_db_readonly(connection.handle(), "main") == 1) {
    readOnly_ = true;
    throw StateError(kReadOnlyMessage);
  }
  // Opening and reading need no journal, every change does: a folder that
  // refuses one would let the file open and then fail each save.
  if (!folderTakesNewFiles(connection.path())) {
    folderReadOnly_ = true;
    throw StateError(kFolderReadOnlyMessage);
  }
  // Taking back a failed import needs room for its journal; a full disk
  // must not keep the whole file closed for it. The marker stays, so the
  // import's rows stay held back from sync, and a later opening or import
  // tries again.
  try {
    discardUnfinishedImport();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& failure) {
    openingDiscardFailure_ = failure.what();
  }
}

bool QivDatabase::verifyAccess() {
  // A store whose opening failed stays failed; keep the first cause rather
  // than the "could not be opened" of every later call.
  if (openingFailed_) return false;
  lastAccessFailure_ = AccessFailure::None;
  lastAccessFailureMessage_.clear();
  lastAccessFailureWords_.clear();
  try {
    connection_.queryInt64("SELECT count(*) FROM sqlite_master");
    return true;
  } catch (const SqlError& e) {
    switch (e.primaryCode()) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        lastAccessFailure_ = AccessFailure::Locked;
        break;
      case SQLITE_NOTADB:
        lastAccessFailure_ = AccessFailure::NotADatabaseOrWrongKey;
        break;
      case SQLITE_READONLY:
        lastAccessFailure_ = AccessFailure::ReadOnly;
        break;
      default:
        lastAccessFailure_ = AccessFailure::Other;
    }
    lastAccessFailureMessage_ = e.what();
    lastAccessFailureWords_ = failureInWords(e);
  } catch (const NewerSchemaVersionError& e) {
    lastAccessFailure_ = AccessFailure::NewerVersion;
    lastAccessFailureMessage_ = e.what();
  } catch (const std::exception& e) {
    lastAccessFailure_ = engineRefused_ ? AccessFailure::EngineWithoutEncryption
                         : readOnly_    ? AccessFailure::ReadOnly
                         : folderReadOnly_ ? AccessFailure::FolderReadOnly
                                           : AccessFailure::Other;
    lastAccessFailureMessage_ = e.what();
  }
  if (lastAccessFailureWords_.empty()) lastAccessFailureWords_ = lastAccessFailureMessage_;
  openingFailed_ = !connection_.isOpen();
  return false;
}

void QivDatabase::close() noexcept { connection_.close(); }

// --- Timestamps ---------------------------------------------------------

std::string QivDatabase::nowIso() {
  return formatIso(instantNow());
}

Instant QivDatabase::currentTime() const {
  if (clock_) return clock_();
  return instantNow();
}

std::string QivDatabase::localChangeTime(HistoryOf history, std::int64_t id, std::string_view field) {
  static constexpr std::string_view kNewest[] = {
      "SELECT max(timestamp) FROM history_task WHERE task_id = ? AND field = ?",
      "SELECT max(timestamp) FROM history_file WHERE file_id = ? AND field = ?",
      "SELECT max(timestamp) FROM history_timeline WHERE timeline_id = ? AND field = ?",
  };
  Instant time = currentTime();
  const std::optional<std::string> newest = connection_.queryText(kNewest[static_cast<int>(history)], id, field);
  if (const std::optional<Instant> seen = newest ? parseIso(*newest) : std::nullopt) {
    time = std::max(time, *seen + std::chrono::microseconds(1));
  }
  return formatIso(time);
}

std::string QivDatabase::formatIso(Instant time) {
  using namespace std::chrono;
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<microseconds> clock{time - day};
  const int year = static_cast<int>(date.year());
  if (year >= 0 && year <= 9999) {
    // By hand: every stored change stamps a time, and the formatted print
    // cost more than the rest of making the text.
    std::string text = "0000-00-00T00:00:00.000000Z";
    auto put = [&text](std::size_t at, long long value, int width) {
      for (int i = width - 1; i >= 0; --i, value /= 10) text[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
    };
    put(0, year, 4);
    put(5, static_cast<unsigned>(date.month()), 2);
    put(8, static_cast<unsigned>(date.day()), 2);
    put(11, clock.hours().count(), 2);
    put(14, clock.minutes().count(), 2);
    put(17, clock.seconds().count(), 2);
    put(20, clock.subseconds().count(), 6);
    return text;
  }
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<long long>(clock.subseconds().count()));
  return text;
}

std::string QivDatabase::formatIsoMillis(Instant time) {
  std::string text = formatIso(time);
  // formatIso ends in ".uuuuuuZ"; drop the last three digits when zero.
  if (text.compare(text.size() - 4, 3, "000") == 0) text.erase(text.size() - 4, 3);
  return text;
}

namespace {

// Reads exactly `count` digits at `pos`.
bool digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool literal(std::string_view text, std::size_t& pos, char c) {
  if (pos < text.size() && text[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

}  // namespace

std::optional<Instant> QivDatabase::parseIso(std::string_view text) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;
  if (!digits(text, pos, 4, year) || !literal(text, pos, '-') || !digits(text, pos, 2, month) ||
      !literal(text, pos, '-') || !digits(text, pos, 2, day)) {
    return std::nullopt;
  }
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok()) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'T' || text[pos] == 't' || text[pos] == ' ')) {
    ++pos;
    if (!digits(text, pos, 2, hour) || !literal(text, pos, ':') || !digits(text, pos, 2, minute)) return std::nullopt;
    if (literal(text, pos, ':')) {
      if (!digits(text, pos, 2, second)) return std::nullopt;
      if (literal(text, pos, '.') || literal(text, pos, ',')) {
        std::size_t count = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          if (count < 6) micros = micros * 10 + (text[pos] - '0');
          ++count;
          ++pos;
        }
        if (count == 0) return std::nullopt;
        for (std::size_t i = count; i < 6; ++i) micros *= 10;
      }
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::optional<minutes> offset;
  if (pos < text.size()) {
    const char zone = text[pos];
    if (zone == 'Z' || zone == 'z') {
      ++pos;
      offset = minutes(0);
    } else if (zone == '+' || zone == '-') {
      ++pos;
      int oh = 0, om = 0;
      if (!digits(text, pos, 2, oh)) return std::nullopt;
      if (literal(text, pos, ':')) {
        if (!digits(text, pos, 2, om)) return std::nullopt;
      } else if (pos < text.size()) {
        if (!digits(text, pos, 2, om)) return std::nullopt;
      }
      if (oh > 23 || om > 59) return std::nullopt;
      offset = minutes(oh * 60 + om) * (zone == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  if (pos != text.size()) return std::nullopt;

  const auto fields = hours(hour) + minutes(minute) + seconds(second);
  if (offset) {
    return time_point_cast<microseconds>(sys_days(date) + fields - *offset) + microseconds(micros);
  }
  return LocalDateTime{year, month, day, hour, minute, second, static_cast<int>(micros)}.toInstant();
}

std::string QivDatabase::normalizeIso(std::string_view text) {
  const std::optional<Instant> time = parseIso(text);
  if (!time) throw InvalidDataError("Not an ISO 8601 timestamp: " + std::string(text));
  return formatIso(*time);
}

}  // namespace qiv
