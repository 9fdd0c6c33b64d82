// One connection to one SQLite/SQLCipher database file, with prepared
// statements from a cache, transactions that nest as savepoints, and change
// notifications per table delivered after commit.
//
// Main loop only: the connection and every Statement, transaction and
// listener of it run on the thread that made it (the UI loop). Calls are
// synchronous. A transaction must never span a co_await: prepare what it
// needs first, then write in one synchronous stretch.
//
// The file is untouched until the first statement: that one opens it
// (creating it when absent) and runs the set-up function given at
// construction (keying, pragmas, schema creation). A set-up that throws
// leaves the connection failed: every later call throws StateError.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sigc++/sigc++.h>

#include "data/database/statement.h"

struct sqlite3;

namespace qiv {

// Most bound parameters one statement may have in this engine build.
inline constexpr int kMaxBoundParameters = 999;

// Table names, as the schema spells them.
using TableSet = std::set<std::string, std::less<>>;

// A statement text with `count` placeholders separated by ", " ("?, ?, ?"),
// for IN lists; count must not exceed kMaxBoundParameters.
std::string sqlPlaceholders(std::size_t count);

// `name` in double quotes for use as an SQL identifier, inner quotes doubled.
std::string quoteIdentifier(std::string_view name);

struct CachedStatement;

class SqlConnection {
 public:
  using SetUp = std::function<void(SqlConnection&)>;
  using ChangeListener = sigc::slot<void(const TableSet& changedTables)>;

  // Remembers `path` and `setUp`; touches nothing.
  SqlConnection(std::string path, SetUp setUp);
  // Closes the connection when still open.
  ~SqlConnection();
  SqlConnection(const SqlConnection&) = delete;
  SqlConnection& operator=(const SqlConnection&) = delete;

  // Opens the file and runs the set-up unless done already. Throws what the
  // set-up threw (and StateError on any later call), SqlError when the file
  // cannot be opened, StateError when closed.
  void ensureOpen();
  bool isOpen() const { return state_ == State::Open || state_ == State::Opening; }

  // A statement for `sql` (one statement; a trailing ';' is allowed). Opens
  // the file first. Throws SqlError when the text does not compile.
  Statement prepare(std::string_view sql);

  // Prepares `sql`, binds `args` to parameters 1, 2, ..., runs it to the end
  // and answers the number of rows it changed.
  template <class... Args>
  std::int64_t execute(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bindAll(args...);
    return statement.run();
  }

  // Runs a statement text that may hold several statements and no
  // parameters (schema scripts, PRAGMAs). Throws SqlError.
  void executeScript(std::string_view sql);

  // The first column of the first row of `sql` as an integer; nullopt when
  // there is no row or the value is NULL.
  template <class... Args>
  std::optional<std::int64_t> queryInt64(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bindAll(args...);
    if (!statement.step()) return std::nullopt;
    return statement.optionalInt64(0);
  }
  // The same for a text.
  template <class... Args>
  std::optional<std::string> queryText(std::string_view sql, const Args&... args) {
    Statement statement = prepare(sql);
    statement.bindAll(args...);
    if (!statement.step()) return std::nullopt;
    return statement.optionalText(0);
  }

  // Runs `action` as one unit and answers its result. The outermost unit is
  // a transaction (BEGIN IMMEDIATE ... COMMIT); a unit started inside
  // another is a savepoint. When `action` throws, its unit alone is rolled
  // back and the exception passes on unchanged: a caller that catches the
  // failure of an inner unit keeps its own unit usable. When the engine has
  // dropped the whole transaction on its own (it does so after some I/O,
  // full-disk and busy failures) the unit that finds this out throws
  // SqlError(SQLITE_ABORT) instead of reporting success. Change
  // notifications of the writes run after the outermost COMMIT.
  template <class F>
  std::invoke_result_t<F&> transaction(F&& action) {
    return runUnit(action, Undo{});
  }
  // transaction(), for a batch that any failure ends: the units begun
  // inside it open no savepoints. A savepoint copies each page its unit
  // touches into the statement journal, encrypted, which costs more than
  // a small write itself. A unit that fails inside it dooms the whole
  // transaction: its commit rolls everything back and throws SqlError
  // (SQLITE_ABORT), however the failure was handled. Inside another unit
  // it is an ordinary unit.
  template <class F>
  std::invoke_result_t<F&> batchTransaction(F&& action) {
    if (depth_ > 0) return transaction(std::forward<F>(action));
    const BatchScope batch(*this);
    return transaction(std::forward<F>(action));
  }
  // transaction(), for a unit that can remove its own writes: inside an
  // open transaction it opens no savepoint, and when `action` throws,
  // `undo` runs in that transaction before the exception passes on. A
  // savepoint copies each page its unit touches into the statement journal,
  // which for a unit of a few single-row inserts costs about as much as the
  // inserts. `undo` must leave every table as rolling the unit back would,
  // whichever of `action`'s writes failed; it runs only while the engine
  // still holds the transaction. When `undo` throws too, the transaction
  // must not commit: its commit rolls everything back and throws SqlError
  // (SQLITE_ABORT). As the outermost unit, or inside a batch, it is an
  // ordinary unit and `undo` never runs.
  template <class F, class U>
  std::invoke_result_t<F&> transactionWithUndo(F&& action, U&& undo) {
    return runUnit(action, Undo{[](void* u) { (*static_cast<std::remove_reference_t<U>*>(u))(); },
                                const_cast<void*>(static_cast<const void*>(std::addressof(undo)))});
  }
  // True while a transaction is open.
  bool inTransaction() const { return depth_ > 0; }

  // Calls `listener` once after every commit (or every statement outside a
  // transaction) that changed rows of at least one of `tables`, with the
  // changed ones among them. Never inside a transaction, never for a unit
  // that was rolled back. The listener runs synchronously on the loop and
  // may use the connection; an exception out of it is reported on standard
  // error and swallowed, because the writes it reports are committed. The
  // subscription lasts until the connection is disconnected or the slot's
  // tracked object dies.
  sigc::connection subscribe(TableSet tables, ChangeListener listener);

  // The rowid of the last successful insert on this connection.
  std::int64_t lastInsertRowId() const;

  // Finalises the cached statements and closes the file; later calls throw
  // StateError. Statements still alive are finalised when destroyed.
  // Throws nothing.
  void close() noexcept;

  // The file path given at construction.
  const std::string& path() const { return path_; }

  // For set-up functions (keying needs sqlite3_key) and BlobStream (the
  // engine's incremental blob I/O) only: the raw handle. Null before
  // opening and after close.
  sqlite3* handle() const { return db_; }

 private:
  friend class Statement;
  enum class State { Created, Opening, Open, Failed, Closed };

  // What removes the writes of a unit that holds no savepoint; `{}` for
  // none.
  struct Undo {
    void (*run)(void* context);
    void* context;
  };

  // `action` as one unit, taken back by `undo` when it has one (see
  // UnitGuard).
  template <class F>
  std::invoke_result_t<F&> runUnit(F& action, Undo undo) {
    using Result = std::invoke_result_t<F&>;
    static_assert(!std::is_reference_v<Result>, "a transaction returns a value, not a reference into it");
    static_assert(!requires { typename Result::promise_type; },
                  "a transaction must not span a co_await: prepare first, then write synchronously");
    UnitGuard unit(*this, undo);
    if constexpr (std::is_void_v<Result>) {
      action();
      unit.commit();
    } else {
      auto result = action();
      unit.commit();
      return result;
    }
  }

  // Begins a transaction or savepoint on construction; commit() ends it,
  // the destructor rolls it back when commit() did not run. Given an undo,
  // a unit inside an open transaction other than a batch takes no
  // savepoint and is rolled back by running the undo.
  class UnitGuard {
   public:
    explicit UnitGuard(SqlConnection& connection, Undo undo = {});
    ~UnitGuard();
    void commit();

   private:
    SqlConnection& connection_;
    Undo undo_{};  // set only for a unit that took no savepoint in its place
    bool done_ = false;
  };

  // Marks the transaction about to begin as a batch, for its lifetime.
  class BatchScope {
   public:
    explicit BatchScope(SqlConnection& connection) : connection_(connection) { connection_.batch_ = true; }
    ~BatchScope() { connection_.batch_ = false; }
    BatchScope(const BatchScope&) = delete;
    BatchScope& operator=(const BatchScope&) = delete;

   private:
    SqlConnection& connection_;
  };

  void beginUnit(bool savepoint = true);
  void commitUnit(bool savepoint = true);
  void rollbackUnit(Undo undo = {}) noexcept;
  void noteWrites(const std::vector<std::string>& tables);
  void deliver(const TableSet& changed);
  void releaseStatement(CachedStatement* cached) noexcept;
  [[noreturn]] void throwEngineError(int rc, std::string_view sql = {}) const;
  static int authorize(void* self, int action, const char* a, const char* b, const char* c,
                       const char* d);

  // Fixed after construction.
  const std::string path_;
  SetUp setUp_;

  State state_ = State::Created;
  std::string failure_;  // what the set-up threw, for later calls
  sqlite3* db_ = nullptr;
  // Looked up by any view of the text: a lookup, made for every statement
  // run, allocates nothing.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };
  // Statements by text; an entry is in use while a Statement holds it.
  std::unordered_multimap<std::string, std::unique_ptr<CachedStatement>, TextHash, std::equal_to<>> cache_;
  // "SAVEPOINT …" and "RELEASE …" of each nesting depth, made once.
  std::vector<std::pair<std::string, std::string>> savepointSql_;
  std::vector<std::string>* capturingWrites_ = nullptr;  // set while preparing
  int depth_ = 0;
  bool batch_ = false;  // units inside the open transaction take no savepoints
  bool doomed_ = false;  // a unit failed beyond undoing; the transaction must not commit
  std::vector<TableSet> unitWrites_;  // one per open unit, outermost first
  sigc::signal<void(const TableSet&)> changed_;
};

}  // namespace qiv
