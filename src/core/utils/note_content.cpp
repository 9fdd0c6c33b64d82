#include "core/utils/note_content.h"

#include <nlohmann/json.hpp>

#include <utility>

#include "core/utils/bounded_json.h"
#include "core/utils/case_fold.h"
#include "core/utils/json_string.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

using Json = nlohmann::json;

// The white space that runs of it are collapsed over: the trimmed set
// without U+0085, which pattern white space has never included.
bool isCollapsed(char32_t c) { return c != 0x85 && isUnicodeWhiteSpace(c); }

bool looksLikeList(std::string_view s) { return !s.empty() && s.front() == '[' && s.back() == ']'; }

// The JSON list in `text`, or nullopt when it is no valid JSON or no list.
std::optional<Json> parseList(std::string_view text) {
  Json parsed = parseBoundedJson<Json>(text);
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

// The code point that starts at `text[i]` of well-formed UTF-8, and its
// length in bytes.
std::pair<char32_t, std::size_t> decodeAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) return {lead, 1};
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, length};
}

// HTML or plain text, well-formed UTF-8: tags become spaces, white space
// runs one space, trimmed at both ends. Text between blanks is copied a
// run at a time: notes can be many megabytes.
std::string flattenMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inBlank = false;
  std::size_t runStart = 0;
  // A blank from `i` to `next`: the text before it goes out first.
  auto blankAt = [&](std::size_t i, std::size_t next) {
    if (i > runStart) {
      out.append(text, runStart, i - runStart);
      inBlank = false;
    }
    if (!inBlank) out.push_back(' ');
    inBlank = true;
    runStart = next;
  };
  std::size_t i = 0;
  // Beyond this position there is no '>', so no later '<' starts a tag.
  bool tagsPossible = true;
  while (i < text.size()) {
    const char byte = text[i];
    if (byte == '<' && tagsPossible) {
      const std::size_t close = text.find('>', i + 1);
      if (close != std::string_view::npos) {
        blankAt(i, close + 1);
        i = close + 1;
        continue;
      }
      tagsPossible = false;
    }
    if (byte > ' ' && byte < 0x7F) {  // the common case, kept cheap
      ++i;
      continue;
    }
    const auto [c, length] = decodeAt(text, i);
    if (isCollapsed(c)) blankAt(i, i + length);
    i += length;
  }
  out.append(text, runStart, text.size() - runStart);
  return std::string(trimUnicodeWhiteSpace(out));
}

constexpr std::size_t kSnippetMargin = 80;  // UTF-16 units on either side

}  // namespace

std::string extractPlaintext(const std::optional<std::string>& content) {
  if (!content || content->empty()) return {};
  const std::string text = sanitizeUtf8(*content);
  const std::string_view body = trimUnicodeWhiteSpace(text);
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
  const std::string text = sanitizeUtf8(*content);
  const std::string_view body = trimUnicodeWhiteSpace(text);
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
  // Written without building a document: an agent's note of a megabyte
  // cost 20 ms through one.
  std::string out;
  out.reserve(insert.size() + insert.size() / 16 + 16);
  out += R"([{"insert":)";
  appendJsonString(out, insert);
  out += "}]";
  return out;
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
