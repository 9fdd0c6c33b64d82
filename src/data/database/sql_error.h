// The error types of the store and its SQL layer. Any thread.
#pragma once

#include <stdexcept>
#include <string>

namespace qiv {

// A call into the SQL engine failed. Keeps the engine's extended result code
// (for example SQLITE_BUSY = 5, SQLITE_NOTADB = 26, SQLITE_CONSTRAINT_PRIMARYKEY
// = 1555) and its message; what() reads "<message> (code <n>)" followed by the
// statement text when one was being run. Bound values are never part of it.
class SqlError : public std::runtime_error {
 public:
  SqlError(int extendedCode, std::string engineMessage, std::string sql = {});

  // The extended result code.
  int code() const { return code_; }
  // The primary result code: the low 8 bits of code().
  int primaryCode() const { return code_ & 0xff; }
  // The engine's own message, without code or statement.
  const std::string& engineMessage() const { return engineMessage_; }
  // The statement that failed, or empty when the failure was not a statement's.
  const std::string& sql() const { return sql_; }

 private:
  int code_;
  std::string engineMessage_;
  std::string sql_;
};

// What a failure of the store means to the user, in our words, for a
// screen to put after its own prefix ("Could not create the task: "):
// "the disk is full", "the disk could not be written", ... An SqlError of a
// kind without words of ours, and any other exception, gives its what().
// The engine's own text (message, code, statement) goes to the log, once
// per call. Main loop only (it logs through GLib).
std::string failureInWords(const std::exception& failure);

// A row or an insert record does not fit its table: a required column is
// absent, a NOT NULL column is present without a value or reads as NULL, a
// result column is missing. Nothing reached the file.
class InvalidDataError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store cannot serve the call in its present state: the engine has no
// encryption, the store is closed or failed to open, the file's schema
// version cannot be handled.
class StateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qiv
