#include "data/database/text_match.h"

#include <sqlite3.h>

#include <algorithm>
#include <vector>

#include "core/utils/case_fold.h"
#include "core/utils/note_content.h"

namespace qiv {

namespace {

bool allIn(std::string_view folded, std::span<const std::string_view> terms, std::vector<bool>& found) {
  bool all = true;
  for (std::size_t i = 0; i < terms.size(); ++i) {
    if (!found[i]) found[i] = folded.find(terms[i]) != std::string_view::npos;
    all = all && found[i];
  }
  return all;
}

std::string_view textOf(sqlite3_value* value) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
  return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value))) : std::string_view();
}

void matchesFunction(sqlite3_context* context, int count, sqlite3_value** values) {
  if (count < 2) {
    sqlite3_result_error(context, "qiv_task_matches needs a title and a content", -1);
    return;
  }
  std::vector<std::string_view> terms;
  terms.reserve(static_cast<std::size_t>(count - 2));
  for (int i = 2; i < count; ++i) terms.push_back(textOf(values[i]));
  std::optional<std::string> content;
  if (sqlite3_value_type(values[1]) != SQLITE_NULL) content = std::string(textOf(values[1]));
  sqlite3_result_int(context, taskTextMatches(textOf(values[0]), content, terms) ? 1 : 0);
}

}  // namespace

bool taskTextMatches(std::string_view title, const std::optional<std::string>& content,
                     std::span<const std::string_view> foldedTerms) {
  std::vector<bool> found(foldedTerms.size(), false);
  // The title is short and often enough: the note is read only when needed.
  if (allIn(foldCase(title), foldedTerms, found)) return true;
  if (!content) return false;
  return allIn(foldCase(extractPlaintext(content)), foldedTerms, found);
}

int registerTextMatch(sqlite3* db) {
  return sqlite3_create_function_v2(db, "qiv_task_matches", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    matchesFunction, nullptr, nullptr, nullptr);
}

}  // namespace qiv
