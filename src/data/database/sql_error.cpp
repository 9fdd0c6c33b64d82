/*
 * Composes the text of an SQL failure and turns failures into words for the user. The constructor
 * builds the full text with code and statement, which failureInWords sends to the log, while the
 * user gets a fixed phrase or the engine's bare message.
 */
#include "data/database/sql_error.h"

#include <glib.h>
#include <sqlite3.h>

#include <utility>

namespace qiv {
namespace {

std::string describe(int code, const std::string& message, const std::string& sql) {
  std::string text = message + " (code " + std::to_string(code) + ")";
  if (!sql.empty()) text += " in: " + sql;
  return text;
}

// Our words for the engine's result codes that a user can act on; null for
// the others.
const char* wordsFor(int primaryCode) {
  switch (primaryCode) {
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_READONLY:
      return "the database file cannot be written (the disk or the file is read-only)";
    case SQLITE_IOERR:
      return "the disk could not be read or written";
    case SQLITE_CANTOPEN:
      return "a file beside the database could not be made (is its folder writable?)";
    case SQLITE_CORRUPT:
      return "the database file is damaged";
    case SQLITE_NOTADB:
      return "the password is wrong, or this is not a qiv database";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database file is in use by another program";
    case SQLITE_NOMEM:
      return "the memory ran out";
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return "access to the database file was refused";
    default:
      return nullptr;
  }
}

}  // namespace

std::string failureInWords(const std::exception& failure) {
  const auto* sql = dynamic_cast<const SqlError*>(&failure);
  if (sql == nullptr) return failure.what();
  g_message("store: %s", sql->what());
  // The primary code lets the variants of one failure share a phrase: 266 (SQLITE_IOERR_READ) &
  // 0xff is 10, SQLITE_IOERR. 1555 becomes 19, which has no phrase, so the engine's message is the
  // answer.
  const char* words = wordsFor(sql->primaryCode());
  return words != nullptr ? std::string(words) : sql->engineMessage();
}

// The base is initialised before the members, so describe() reads both strings before they are
// moved from.
SqlError::SqlError(int extendedCode, std::string engineMessage, std::string sql)
    : std::runtime_error(describe(extendedCode, engineMessage, sql)),
      code_(extendedCode),
      engineMessage_(std::move(engineMessage)),
      sql_(std::move(sql)) {}

}  // namespace qiv
