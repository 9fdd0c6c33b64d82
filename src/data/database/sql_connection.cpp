#include "data/database/sql_connection.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <exception>

#include "data/database/sql_connection_internal.h"
#include "data/database/sql_error.h"

namespace qiv {
namespace {

// Idle statements kept per connection; the store uses far fewer texts.
constexpr std::size_t kMaxCachedStatements = 256;

}  // namespace

std::string sqlPlaceholders(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i == 0 ? "?" : ", ?";
  return text;
}

std::string quoteIdentifier(std::string_view name) {
  std::string text = "\"";
  for (char c : name) {
    if (c == '"') text += '"';
    text += c;
  }
  return text + "\"";
}

SqlConnection::SqlConnection(std::string path, SetUp setUp)
    : path_(std::move(path)), setUp_(std::move(setUp)) {}

SqlConnection::~SqlConnection() { close(); }

void SqlConnection::ensureOpen() {
  switch (state_) {
    case State::Open:
    case State::Opening:
      return;
    case State::Failed:
      throw StateError("The database could not be opened: " + failure_);
    case State::Closed:
      throw StateError("The database is closed");
    case State::Created:
      break;
  }
  // Nothing reads the engine's memory statistics, and keeping them takes a
  // process-wide lock on every allocation it makes. Settable only before
  // the engine starts; a refusal once it runs changes nothing.
  static const bool statisticsOff = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)statisticsOff;
  // The connection lives on one thread (see the header), so the engine's
  // per-call connection mutex only costs: an applied sync packet makes
  // dozens of engine calls per change.
  const int rc =
      sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    state_ = State::Failed;
    failure_ = message;
    throw SqlError(rc, message);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_set_authorizer(db_, &SqlConnection::authorize, this);
  state_ = State::Opening;
  try {
    if (setUp_) setUp_(*this);
  } catch (const std::exception& e) {
    failure_ = e.what();
    close();
    state_ = State::Failed;
    throw;
  } catch (...) {
    failure_ = "set-up failed";
    close();
    state_ = State::Failed;
    throw;
  }
  setUp_ = nullptr;  // drops whatever secrets the set-up captured
  state_ = State::Open;
}

int SqlConnection::authorize(void* self, int action, const char* a, const char*, const char*,
                             const char*) {
  auto* connection = static_cast<SqlConnection*>(self);
  if (connection->capturingWrites_ && a &&
      (action == SQLITE_INSERT || action == SQLITE_UPDATE || action == SQLITE_DELETE) &&
      std::string_view(a).substr(0, 7) != "sqlite_") {
    auto& writes = *connection->capturingWrites_;
    if (std::find(writes.begin(), writes.end(), a) == writes.end()) writes.emplace_back(a);
  }
  return SQLITE_OK;
}

Statement SqlConnection::prepare(std::string_view sql) {
  ensureOpen();
  auto [first, last] = cache_.equal_range(sql);
  for (auto it = first; it != last; ++it) {
    if (!it->second->inUse) {
      it->second->inUse = true;
      return Statement(*this, it->second.get());
    }
  }
  auto cached = std::make_unique<CachedStatement>();
  cached->sql = std::string(sql);
  capturingWrites_ = &cached->writes;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, cached->sql.c_str(), static_cast<int>(cached->sql.size()),
                                    &cached->stmt, &tail);
  capturingWrites_ = nullptr;
  if (rc != SQLITE_OK) {
    sqlite3_finalize(cached->stmt);
    throwEngineError(rc, sql);
  }
  if (!cached->stmt) throw SqlError(SQLITE_MISUSE, "empty statement", std::string(sql));
  for (; tail && *tail; ++tail) {
    if (*tail != ';' && *tail != ' ' && *tail != '\n' && *tail != '\t' && *tail != '\r') {
      sqlite3_finalize(cached->stmt);
      throw SqlError(SQLITE_MISUSE, "more than one statement in prepare()", std::string(sql));
    }
  }
  cached->inUse = true;
  CachedStatement* raw = cached.get();
  cache_.emplace(raw->sql, std::move(cached));
  return Statement(*this, raw);
}

void SqlConnection::releaseStatement(CachedStatement* cached) noexcept {
  sqlite3_reset(cached->stmt);
  sqlite3_clear_bindings(cached->stmt);
  cached->inUse = false;
  if (state_ != State::Closed && state_ != State::Failed && cache_.size() <= kMaxCachedStatements) return;
  auto [first, last] = cache_.equal_range(cached->sql);
  for (auto it = first; it != last; ++it) {
    if (it->second.get() == cached) {
      sqlite3_finalize(cached->stmt);
      cache_.erase(it);
      return;
    }
  }
}

void SqlConnection::executeScript(std::string_view sql) {
  ensureOpen();
  // Scripts are schema statements and pragmas; the authoriser still sees
  // their writes, but they name no table that listeners follow.
  char* error = nullptr;
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errstr(rc);
    sqlite3_free(error);
    throw SqlError(sqlite3_extended_errcode(db_), message, text);
  }
}

void SqlConnection::throwEngineError(int rc, std::string_view sql) const {
  const int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  // The handle's code can lag behind for misuse reported by the call itself.
  const int reported = (code & 0xff) == (rc & 0xff) ? code : rc;
  throw SqlError(reported, db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc), std::string(sql));
}

std::int64_t SqlConnection::lastInsertRowId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

// --- Units --------------------------------------------------------------

SqlConnection::UnitGuard::UnitGuard(SqlConnection& connection, Undo undo) : connection_(connection) {
  if (undo.run && connection_.depth_ > 0 && !connection_.batch_) undo_ = undo;
  connection_.beginUnit(!undo_.run);
}

SqlConnection::UnitGuard::~UnitGuard() {
  if (!done_) connection_.rollbackUnit(undo_);
}

void SqlConnection::UnitGuard::commit() {
  done_ = true;  // a failed commit has rolled its unit back already
  connection_.commitUnit(!undo_.run);
}

namespace {

std::string savepointName(int depth) { return "qiv_unit_" + std::to_string(depth); }

}  // namespace

void SqlConnection::beginUnit(bool savepoint) {
  ensureOpen();
  if (depth_ > 0 && sqlite3_get_autocommit(db_)) {
    throw SqlError(SQLITE_ABORT, "the transaction was rolled back by the database engine after an earlier failure");
  }
  if (depth_ == 0) {
    executeScript("BEGIN IMMEDIATE");
    doomed_ = false;
  } else if (!batch_ && savepoint) {
    // Savepoints open and close once per store operation inside a caller's
    // transaction (an import, an applied packet): cached statements spare
    // the engine a parse each time.
    while (savepointSql_.size() <= static_cast<std::size_t>(depth_)) {
      const std::string name = savepointName(static_cast<int>(savepointSql_.size()));
      savepointSql_.emplace_back("SAVEPOINT " + name, "RELEASE " + name);
    }
    prepare(savepointSql_[static_cast<std::size_t>(depth_)].first).run();
  }
  ++depth_;
  unitWrites_.emplace_back();
}

void SqlConnection::commitUnit(bool savepoint) {
  if (sqlite3_get_autocommit(db_)) {
    // The engine ended the transaction behind our back; nothing of it stays.
    rollbackUnit();
    throw SqlError(SQLITE_ABORT, "the transaction was rolled back by the database engine after an earlier failure");
  }
  if (depth_ > 1) {
    if (!batch_ && savepoint) {
      try {
        prepare(savepointSql_[static_cast<std::size_t>(depth_ - 1)].second).run();
      } catch (...) {
        rollbackUnit();
        throw;
      }
    }
    TableSet writes = std::move(unitWrites_.back());
    unitWrites_.pop_back();
    --depth_;
    unitWrites_.back().merge(writes);
    return;
  }
  if (doomed_) {
    rollbackUnit();
    throw SqlError(SQLITE_ABORT, "the transaction was rolled back: a part of it failed");
  }
  try {
    executeScript("COMMIT");
  } catch (...) {
    rollbackUnit();
    throw;
  }
  TableSet writes = std::move(unitWrites_.back());
  unitWrites_.clear();
  depth_ = 0;
  batch_ = false;  // listeners' own writes are ordinary units
  deliver(writes);
}

void SqlConnection::rollbackUnit(Undo undo) noexcept {
  if (depth_ == 0) return;
  const int level = depth_ - 1;
  if (undo.run && level > 0 && db_ && !sqlite3_get_autocommit(db_)) {
    // What the undo writes falls into this unit's set, dropped with it.
    try {
      undo.run(undo.context);
    } catch (...) {
      doomed_ = true;  // part of the unit may be left: nothing of it may commit
    }
  }
  unitWrites_.pop_back();
  --depth_;
  if (!db_) return;
  if (level == 0) {
    if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    unitWrites_.clear();
    batch_ = false;
    return;
  }
  if (sqlite3_get_autocommit(db_)) return;  // already gone; outer units will find out
  if (batch_) {
    // No savepoint to go back to: the batch's commit rolls it all back.
    doomed_ = true;
    return;
  }
  if (undo.run) return;  // undone above, without a savepoint
  const std::string name = savepointName(level);
  sqlite3_exec(db_, ("ROLLBACK TO " + name + "; RELEASE " + name).c_str(), nullptr, nullptr, nullptr);
}

// --- Notifications ------------------------------------------------------

void SqlConnection::noteWrites(const std::vector<std::string>& tables) {
  if (depth_ > 0) {
    unitWrites_.back().insert(tables.begin(), tables.end());
    return;
  }
  deliver(TableSet(tables.begin(), tables.end()));
}

void SqlConnection::deliver(const TableSet& changed) {
  if (changed.empty()) return;
  changed_.emit(changed);
}

sigc::connection SqlConnection::subscribe(TableSet tables, ChangeListener listener) {
  return changed_.connect([tables = std::move(tables), listener = std::move(listener)](const TableSet& changed) {
    TableSet hit;
    for (const auto& t : changed)
      if (tables.count(t)) hit.insert(t);
    if (hit.empty()) return;
    try {
      listener(hit);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "qiv: a table-change listener failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "qiv: a table-change listener failed\n");
    }
  });
}

void SqlConnection::close() noexcept {
  if (state_ == State::Closed) return;
  if (db_) {
    if (depth_ > 0 && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    for (auto it = cache_.begin(); it != cache_.end();) {
      if (!it->second->inUse) {
        sqlite3_finalize(it->second->stmt);
        it = cache_.erase(it);
      } else {
        ++it;
      }
    }
    // close_v2 keeps the handle as a zombie until the statements still held
    // by live Statement objects are finalised.
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
  depth_ = 0;
  unitWrites_.clear();
  state_ = State::Closed;
}

}  // namespace qiv
