#include "data/database/sql_error.h"

#include <utility>

namespace qiv {
namespace {

std::string describe(int code, const std::string& message, const std::string& sql) {
  std::string text = message + " (code " + std::to_string(code) + ")";
  if (!sql.empty()) text += " in: " + sql;
  return text;
}

}  // namespace

SqlError::SqlError(int extendedCode, std::string engineMessage, std::string sql)
    : std::runtime_error(describe(extendedCode, engineMessage, sql)),
      code_(extendedCode),
      engineMessage_(std::move(engineMessage)),
      sql_(std::move(sql)) {}

}  // namespace qiv
