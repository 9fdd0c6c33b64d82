#include "core/utils/note_content.h"

#include <nlohmann/json.hpp>

#include "core/utils/bounded_json.h"
#include "core/utils/case_fold.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

using Json = nlohmann::json;

bool isTrimmed(char32_t c) { return isUnicodeWhiteSpace(c); }

// The white space that runs of it are collapsed over: the same set without
// U+0085, which pattern white space has never included.
bool isCollapsed(char32_t c) { return c != 0x85 && isTrimmed(c); }

std::u32string_view trimmed(std::u32string_view s) {
  while (!s.empty() && isTrimmed(s.front())) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(s.back())) s.remove_suffix(1);
  return s;
}

bool looksLikeList(std::u32string_view s) { return !s.empty() && s.front() == U'[' && s.back() == U']'; }

// The JSON list in `text`, or nullopt when it is no valid JSON or no list.
std::optional<Json> parseList(std::u32string_view text) {
  Json parsed = parseBoundedJson<Json>(fromCodePoints(text));
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  return parsed;
}

// The "insert" text of a Delta operation, or null when it has none.
const std::string* textInsert(const Json& op) {
  if (!op.is_object()) return nullptr;
  const auto it = op.find("insert");
  if (it == op.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// HTML or plain text: tags become spaces, white space runs one space,
// trimmed at both ends.
std::string flattenMarkup(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  bool inBlank = false;
  auto emitBlank = [&] {
    if (!inBlank) out.push_back(U' ');
    inBlank = true;
  };
  std::size_t i = 0;
  // Beyond this position there is no '>', so no later '<' starts a tag.
  bool tagsPossible = true;
  while (i < text.size()) {
    const char32_t c = text[i];
    if (c == U'<' && tagsPossible) {
      const std::size_t close = text.find(U'>', i + 1);
      if (close != std::u32string_view::npos) {
        emitBlank();
        i = close + 1;
        continue;
      }
      tagsPossible = false;
    }
    if (isCollapsed(c)) {
      emitBlank();
    } else {
      out.push_back(c);
      inBlank = false;
    }
    ++i;
  }
  return fromCodePoints(trimmed(out));
}

constexpr std::size_t kSnippetMargin = 80;  // UTF-16 units on either side

}  // namespace

std::string extractPlaintext(const std::optional<std::string>& content) {
  if (!content || content->empty()) return {};
  const std::u32string text = toCodePoints(*content);
  const std::u32string_view body = trimmed(text);
  if (looksLikeList(body)) {
    if (const std::optional<Json> ops = parseList(body)) {
      std::string out;
      for (const Json& op : *ops) {
        if (const std::string* insert = textInsert(op)) out += *insert;
      }
      return out;
    }
  }
  return flattenMarkup(body);
}

bool contentIsPlain(const std::optional<std::string>& content) {
  if (!content) return true;
  const std::u32string text = toCodePoints(*content);
  const std::u32string_view body = trimmed(text);
  if (body.empty()) return true;
  if (!looksLikeList(body)) return false;
  const std::optional<Json> ops = parseList(body);
  if (!ops) return false;
  for (const Json& op : *ops) {
    if (textInsert(op) == nullptr) return false;
    if (const auto attributes = op.find("attributes"); attributes != op.end() && !attributes->is_null()) {
      return false;
    }
    if (op.contains("retain") || op.contains("delete")) return false;
  }
  return true;
}

std::string plaintextToDelta(std::string_view text) {
  std::string insert = sanitizeUtf8(text);
  if (insert.empty() || insert.back() != '\n') insert.push_back('\n');
  Json op = Json::object();
  op["insert"] = std::move(insert);
  Json document = Json::array();
  document.push_back(std::move(op));
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string extractSnippet(std::string_view text, std::string_view query) {
  if (text.empty() || query.empty()) return {};
  const std::u32string original = toCodePoints(text);
  const std::u32string needle = foldCase(toCodePoints(query));
  const std::size_t at = foldCase(original).find(needle);
  if (at == std::u32string::npos) return {};

  // Margins in UTF-16 units, each stopping before a character it cannot
  // take whole.
  std::size_t start = at;
  for (std::size_t budget = kSnippetMargin; start > 0 && utf16Units(original[start - 1]) <= budget;) {
    budget -= utf16Units(original[--start]);
  }
  std::size_t end = at + needle.size();
  for (std::size_t budget = kSnippetMargin; end < original.size() && utf16Units(original[end]) <= budget;) {
    budget -= utf16Units(original[end++]);
  }

  std::u32string piece = original.substr(start, end - start);
  for (char32_t& c : piece) {
    if (c == U'\n') c = U' ';
  }
  std::string out;
  if (start > 0) out += "...";
  out += fromCodePoints(piece);
  if (end < original.size()) out += "...";
  return out;
}

}  // namespace qiv
