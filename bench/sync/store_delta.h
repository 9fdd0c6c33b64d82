// The rows a measured step wrote into a store, captured so that a baseline
// can write exactly the same rows with raw prepared statements: what the
// file format makes any implementation write, without the engine's own
// reads, checks and bookkeeping around it.
//
//   StoreSnapshot before = StoreSnapshot::of(db);
//   CommitCounter commits(db);            // the step's transactions
//   ... the measured step ...
//   StoreDelta delta = StoreDelta::between(before, StoreSnapshot::of(db));
//   delta.replay(otherDb, commits.count()); // on a file seeded the same way
#pragma once

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qiv::bench {

// One column value as the engine stores it.
struct CellValue {
  int type = SQLITE_NULL;
  sqlite3_int64 integer = 0;
  double real = 0;
  std::string bytes;  // text or blob

  bool operator==(const CellValue&) const = default;

  static CellValue read(sqlite3_stmt* statement, int column) {
    CellValue v;
    v.type = sqlite3_column_type(statement, column);
    switch (v.type) {
      case SQLITE_INTEGER: v.integer = sqlite3_column_int64(statement, column); break;
      case SQLITE_FLOAT: v.real = sqlite3_column_double(statement, column); break;
      case SQLITE_TEXT:
      case SQLITE_BLOB: {
        const void* data = v.type == SQLITE_TEXT ? static_cast<const void*>(sqlite3_column_text(statement, column))
                                                 : sqlite3_column_blob(statement, column);
        v.bytes.assign(static_cast<const char*>(data), static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
        break;
      }
      default: break;
    }
    return v;
  }

  void bind(sqlite3_stmt* statement, int index) const {
    switch (type) {
      case SQLITE_INTEGER: sqlite3_bind_int64(statement, index, integer); break;
      case SQLITE_FLOAT: sqlite3_bind_double(statement, index, real); break;
      case SQLITE_TEXT:
        sqlite3_bind_text(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        break;
      case SQLITE_BLOB:
        sqlite3_bind_blob(statement, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC);
        break;
      default: sqlite3_bind_null(statement, index); break;
    }
  }
};

inline void checkSql(int rc, sqlite3* db, const char* what) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "%s: %s\n", what, sqlite3_errmsg(db));
    std::exit(1);
  }
}

// Every row of every table, by rowid.
class StoreSnapshot {
 public:
  struct Table {
    std::vector<std::string> columns;
    std::map<sqlite3_int64, std::vector<CellValue>> rows;
  };

  static StoreSnapshot of(sqlite3* db) {
    StoreSnapshot snapshot;
    sqlite3_stmt* names = nullptr;
    checkSql(sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'",
                                -1, &names, nullptr),
             db, "list tables");
    std::vector<std::string> tables;
    while (sqlite3_step(names) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(names, 0)));
    sqlite3_finalize(names);
    for (const std::string& name : tables) {
      Table& table = snapshot.tables_[name];
      sqlite3_stmt* rows = nullptr;
      const std::string sql = "SELECT rowid, * FROM \"" + name + "\"";
      checkSql(sqlite3_prepare_v2(db, sql.c_str(), -1, &rows, nullptr), db, "read table");
      const int count = sqlite3_column_count(rows);
      for (int c = 1; c < count; ++c) table.columns.emplace_back(sqlite3_column_name(rows, c));
      while (sqlite3_step(rows) == SQLITE_ROW) {
        std::vector<CellValue> values;
        values.reserve(static_cast<std::size_t>(count - 1));
        for (int c = 1; c < count; ++c) values.push_back(CellValue::read(rows, c));
        table.rows.emplace(sqlite3_column_int64(rows, 0), std::move(values));
      }
      sqlite3_finalize(rows);
    }
    return snapshot;
  }

  const std::map<std::string, Table>& tables() const { return tables_; }

 private:
  std::map<std::string, Table> tables_;
};

// What changed between two snapshots of one store: rows added, the changed
// columns of rows that were there, and rows removed.
class StoreDelta {
 public:
  StoreDelta() = default;
  StoreDelta(StoreDelta&&) = default;
  StoreDelta& operator=(StoreDelta&&) = default;
  StoreDelta(const StoreDelta&) = delete;  // the ops point into columns_
  StoreDelta& operator=(const StoreDelta&) = delete;

  static StoreDelta between(const StoreSnapshot& before, const StoreSnapshot& after) {
    StoreDelta delta;
    for (const auto& [name, table] : after.tables()) {
      const auto old = before.tables().find(name);
      for (const auto& [rowid, values] : table.rows) {
        std::vector<std::size_t> changed;
        if (old != before.tables().end()) {
          const auto was = old->second.rows.find(rowid);
          if (was != old->second.rows.end()) {
            if (was->second == values) continue;
            // A row that was there: only the columns that changed, as an
            // UPDATE writes them (a replacement would rewrite every index).
            for (std::size_t c = 0; c < values.size(); ++c) {
              if (c >= was->second.size() || !(was->second[c] == values[c])) changed.push_back(c);
            }
          }
        }
        delta.ops_.push_back({name, &table.columns, rowid, values, false, std::move(changed)});
      }
      if (old == before.tables().end()) continue;
      for (const auto& [rowid, values] : old->second.rows) {
        if (!table.rows.contains(rowid)) delta.ops_.push_back({name, &table.columns, rowid, {}, true, {}});
      }
    }
    for (const auto& [name, table] : after.tables()) delta.columns_[name] = table.columns;
    for (Op& op : delta.ops_) op.columns = &delta.columns_.at(op.table);
    return delta;
  }

  std::size_t rowCount() const { return ops_.size(); }

  // Writes the same rows into `db` (seeded like the measured store) with
  // one prepared statement per table and kind, spread over `transactions`
  // transactions of about equal size.
  void replay(sqlite3* db, int transactions) const {
    if (transactions < 1) transactions = 1;
    std::map<std::string, sqlite3_stmt*> cache;
    auto statementFor = [&](const Op& op, bool replacing) {
      std::string key = (op.remove ? "-" : !op.changed.empty() ? "=" : replacing ? "!" : "+") + op.table;
      for (std::size_t c : op.changed) key += "," + std::to_string(c);
      auto found = cache.find(key);
      if (found != cache.end()) return found->second;
      std::string sql;
      if (op.remove) {
        sql = "DELETE FROM \"" + op.table + "\" WHERE rowid = ?";
      } else if (!op.changed.empty()) {
        sql = "UPDATE \"" + op.table + "\" SET ";
        for (std::size_t i = 0; i < op.changed.size(); ++i) {
          sql += (i ? ", \"" : "\"") + (*op.columns)[op.changed[i]] + "\" = ?" + std::to_string(i + 2);
        }
        sql += " WHERE rowid = ?1";
      } else {
        sql = std::string(replacing ? "INSERT OR REPLACE" : "INSERT") + " INTO \"" + op.table + "\" (rowid";
        for (const std::string& column : *op.columns) sql += ", \"" + column + "\"";
        sql += ") VALUES (?";
        for (std::size_t i = 0; i < op.columns->size(); ++i) sql += ", ?";
        sql += ")";
      }
      sqlite3_stmt* statement = nullptr;
      checkSql(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), db, "prepare replay");
      cache.emplace(std::move(key), statement);
      return statement;
    };
    const std::size_t perTransaction = (ops_.size() + static_cast<std::size_t>(transactions) - 1) /
                                       static_cast<std::size_t>(transactions);
    std::size_t done = 0;
    for (int t = 0; t < transactions; ++t) {
      checkSql(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db, "begin");
      for (std::size_t i = 0; i < perTransaction && done < ops_.size(); ++i, ++done) {
        const Op& op = ops_[done];
        auto write = [&](sqlite3_stmt* statement) {
          sqlite3_bind_int64(statement, 1, op.rowid);
          if (!op.changed.empty()) {
            for (std::size_t c = 0; c < op.changed.size(); ++c) {
              op.values[op.changed[c]].bind(statement, static_cast<int>(c) + 2);
            }
          } else {
            for (std::size_t c = 0; c < op.values.size(); ++c) op.values[c].bind(statement, static_cast<int>(c) + 2);
          }
          const int rc = sqlite3_step(statement);
          sqlite3_reset(statement);
          sqlite3_clear_bindings(statement);
          return rc;
        };
        int rc = write(statementFor(op, false));
        // A new row whose key the other file already holds under another
        // rowid (a settings row made in another order): replaced instead.
        // A plain INSERT otherwise, since REPLACE costs a search per index.
        if ((rc & 0xff) == SQLITE_CONSTRAINT && !op.remove && op.changed.empty()) rc = write(statementFor(op, true));
        checkSql(rc, db, "replay");
      }
      checkSql(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db, "commit");
    }
    for (auto& [key, statement] : cache) sqlite3_finalize(statement);
  }

 private:
  struct Op {
    std::string table;
    const std::vector<std::string>* columns;
    sqlite3_int64 rowid;
    std::vector<CellValue> values;
    bool remove;
    std::vector<std::size_t> changed;  // for a row that was there: the columns written
  };
  std::vector<Op> ops_;
  std::map<std::string, std::vector<std::string>> columns_;  // what the ops' column lists point into
};

// Counts the transactions committed on a connection while it lives.
class CommitCounter {
 public:
  explicit CommitCounter(sqlite3* db) : db_(db) { sqlite3_commit_hook(db_, &CommitCounter::onCommit, this); }
  ~CommitCounter() { sqlite3_commit_hook(db_, nullptr, nullptr); }
  CommitCounter(const CommitCounter&) = delete;
  CommitCounter& operator=(const CommitCounter&) = delete;

  int count() const { return count_; }

 private:
  static int onCommit(void* self) {
    ++static_cast<CommitCounter*>(self)->count_;
    return 0;
  }
  sqlite3* db_;
  int count_ = 0;
};

}  // namespace qiv::bench
