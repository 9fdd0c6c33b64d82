#include "data/database/text_match.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace qiv {

namespace {

// Folds a block at a time: a simple loop the compiler vectorises, then one
// library search per block, which runs far ahead of a byte-at-a-time loop.
constexpr std::size_t kBlock = 64 * 1024;

void lowerInto(const char* from, std::size_t size, char* to) {
  for (std::size_t i = 0; i < size; ++i) {
    const unsigned char c = static_cast<unsigned char>(from[i]);
    to[i] = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 32 : 0));
  }
}

void containsFunction(sqlite3_context* context, int, sqlite3_value** values) {
  if (sqlite3_value_type(values[0]) == SQLITE_NULL || sqlite3_value_type(values[1]) == SQLITE_NULL) {
    sqlite3_result_int(context, 0);
    return;
  }
  const char* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const std::size_t textSize = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  const char* needle = reinterpret_cast<const char*>(sqlite3_value_text(values[1]));
  const std::size_t needleSize = static_cast<std::size_t>(sqlite3_value_bytes(values[1]));
  if (text == nullptr || needle == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  sqlite3_result_int(context, containsIgnoringAsciiCase({text, textSize}, {needle, needleSize}) ? 1 : 0);
}

}  // namespace

std::string lowerAscii(std::string_view text) {
  std::string lowered(text.size(), '\0');
  lowerInto(text.data(), text.size(), lowered.data());
  return lowered;
}

bool containsIgnoringAsciiCase(std::string_view text, std::string_view loweredNeedle) {
  if (loweredNeedle.empty()) return true;
  if (loweredNeedle.size() > text.size()) return false;
  // strstr is the library's fastest search here; both sides get their
  // terminator (the text, like LIKE, ends at a NUL byte).
  thread_local std::string needle, folded;
  needle.assign(loweredNeedle);
  if (needle.find('\0') != std::string::npos) return false;
  // Blocks overlap by the needle's length less one, so a match across two
  // blocks is found in the second.
  const std::size_t overlap = loweredNeedle.size() - 1;
  folded.resize(std::min(text.size(), kBlock + overlap) + 1);
  for (std::size_t at = 0; at + overlap < text.size(); at += kBlock) {
    const std::size_t size = std::min(text.size() - at, kBlock + overlap);
    lowerInto(text.data() + at, size, folded.data());
    folded[size] = '\0';
    if (std::strstr(folded.data(), needle.c_str()) != nullptr) return true;
  }
  return false;
}

int registerTextMatch(sqlite3* db) {
  return sqlite3_create_function_v2(db, "qiv_contains", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, containsFunction,
                             nullptr, nullptr, nullptr);
}

}  // namespace qiv
