#include "data/services/vault/vault_markdown.h"

#include <glib.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "core/utils/bounded_json.h"
#include "core/utils/utf16.h"

namespace qiv::vault {
namespace {

using Json = nlohmann::json;

// A compiled GRegex; patterns are ours and fixed, so a failure to compile is
// a programming error.
class Pattern {
 public:
  explicit Pattern(const char* pattern, GRegexCompileFlags flags = static_cast<GRegexCompileFlags>(0)) {
    GError* error = nullptr;
    regex_ = g_regex_new(pattern, static_cast<GRegexCompileFlags>(flags | G_REGEX_OPTIMIZE),
                         static_cast<GRegexMatchFlags>(0), &error);
    if (!regex_) {
      std::string message = error ? error->message : "bad pattern";
      g_clear_error(&error);
      throw std::logic_error("vault pattern " + std::string(pattern) + ": " + message);
    }
  }
  ~Pattern() { g_regex_unref(regex_); }
  Pattern(const Pattern&) = delete;
  Pattern& operator=(const Pattern&) = delete;

  // `text` with every match replaced, left to right, by what `replace`
  // answers for it. `text` must be valid UTF-8.
  std::string replaceEach(const std::string& text, const std::function<std::string(const GMatchInfo*)>& replace) const {
    struct Call {
      const std::function<std::string(const GMatchInfo*)>* replace;
    } call{&replace};
    GError* error = nullptr;
    gchar* out = g_regex_replace_eval(
        regex_, text.data(), static_cast<gssize>(text.size()), 0, static_cast<GRegexMatchFlags>(0),
        [](const GMatchInfo* match, GString* result, gpointer data) -> gboolean {
          const std::string piece = (*static_cast<Call*>(data)->replace)(match);
          g_string_append_len(result, piece.data(), static_cast<gssize>(piece.size()));
          return FALSE;
        },
        &call, &error);
    if (!out) {
      std::string message = error ? error->message : "replace failed";
      g_clear_error(&error);
      throw std::runtime_error(message);
    }
    std::string result(out);
    g_free(out);
    return result;
  }

  // `text` with every match replaced by `literal`.
  std::string replaceAll(const std::string& text, const std::string& literal) const {
    return replaceEach(text, [&literal](const GMatchInfo*) { return literal; });
  }

  bool matches(const std::string& text, std::vector<std::string>* groups = nullptr) const {
    GMatchInfo* info = nullptr;
    const bool found = g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0,
                                          static_cast<GRegexMatchFlags>(0), &info, nullptr);
    if (found && groups) {
      groups->clear();
      const int count = g_match_info_get_match_count(info);
      for (int i = 0; i < count; ++i) groups->push_back(group(info, i));
    }
    g_match_info_free(info);
    return found;
  }

  struct Match {
    std::size_t start;  // byte offsets into the text
    std::size_t end;
    std::string group1;
  };
  // Every match in `text`, left to right, with its first group.
  std::vector<Match> findAll(const std::string& text) const {
    std::vector<Match> found;
    GMatchInfo* info = nullptr;
    g_regex_match_full(regex_, text.data(), static_cast<gssize>(text.size()), 0, static_cast<GRegexMatchFlags>(0),
                       &info, nullptr);
    while (g_match_info_matches(info)) {
      gint start = 0;
      gint end = 0;
      g_match_info_fetch_pos(info, 0, &start, &end);
      found.push_back({static_cast<std::size_t>(start), static_cast<std::size_t>(end), group(info, 1)});
      if (!g_match_info_next(info, nullptr)) break;
    }
    g_match_info_free(info);
    return found;
  }

  // Group `index` of a match; empty when it did not take part.
  static std::string group(const GMatchInfo* match, int index) {
    gint start = -1;
    gint end = -1;
    if (!g_match_info_fetch_pos(match, index, &start, &end) || start < 0) return {};
    const gchar* subject = g_match_info_get_string(match);
    return std::string(subject + start, subject + end);
  }

 private:
  GRegex* regex_ = nullptr;
};

constexpr auto kDotAll = G_REGEX_DOTALL;

bool hasKey(const Json& attributes, const char* key) { return attributes.is_object() && attributes.contains(key); }

std::string wrap(const std::string& text, std::string_view mark) {
  std::string out(mark);
  out += text;
  out += mark;
  return out;
}

std::u32string_view trimmedPoints(std::u32string_view points) {
  while (!points.empty() && isUnicodeWhiteSpace(points.front())) points.remove_prefix(1);
  while (!points.empty() && isUnicodeWhiteSpace(points.back())) points.remove_suffix(1);
  return points;
}

}  // namespace

std::string trimWhiteSpace(std::string_view text) {
  // Well-formed text trims byte for byte; only ill-formed text is rebuilt
  // from its code points, its bad sequences replaced.
  if (isValidUtf8(text)) return std::string(trimUnicodeWhiteSpace(text));
  const std::u32string points = toCodePoints(text);
  return fromCodePoints(trimmedPoints(points));
}

std::string deltaToMarkdown(const Json& operations, const ImageLinker& linkImage) {
  std::string out;
  for (const Json& op : operations) {
    if (!op.is_object()) continue;
    const auto insert = op.find("insert");
    if (insert == op.end()) continue;
    if (insert->is_object()) {
      const auto image = insert->find("image");
      if (image != insert->end() && image->is_string() && !image->get_ref<const std::string&>().empty()) {
        if (std::optional<std::string> link = linkImage(image->get<std::string>())) {
          out += "\n![](" + *link + ")\n";
        }
      }
      continue;
    }
    if (!insert->is_string()) continue;
    std::string text = insert->get<std::string>();
    Json attributes;
    if (const auto found = op.find("attributes"); found != op.end() && !found->is_null()) {
      if (!found->is_object()) throw std::invalid_argument("a Delta operation's attributes are not an object");
      attributes = *found;
    }
    if (hasKey(attributes, "bold")) text = wrap(text, "**");
    if (hasKey(attributes, "italic")) text = wrap(text, "*");
    if (hasKey(attributes, "code")) text = wrap(text, "`");
    out += text;
  }
  return out;
}

namespace {

// `html` without its tags; entities stay as they are.
std::string removeTags(const std::string& html) {
  static const Pattern tag("<[^>]*>");
  return tag.replaceAll(html, "");
}

// &amp; &lt; &gt; &quot; decoded in one pass, so that the text of an
// escaped entity ("&amp;lt;") comes out as written ("&lt;").
std::string decodeEntities(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    bool decoded = false;
    if (text[at] == '&') {
      for (const auto& [entity, character] : kEntities) {
        if (text.substr(at, entity.size()) == entity) {
          out.push_back(character);
          at += entity.size();
          decoded = true;
          break;
        }
      }
    }
    if (!decoded) out.push_back(text[at++]);
  }
  return out;
}

// Rules for the HTML outside code blocks. Tags are removed as the rules go
// and entities decoded once at the end: a "<" decoded early would let a
// later rule take the text up to the next ">" for a tag. Opening tags are
// matched by their whole name ("<p" alone would also take "<pre").
std::string proseToMarkdown(const std::string& html) {
  static const Pattern heading("<h([1-6])(?:\\s[^>]*)?>(.*?)</h\\1>", kDotAll);
  static const Pattern paragraph("<p(?:\\s[^>]*)?>(.*?)</p>", kDotAll);
  static const Pattern item("<li(?:\\s[^>]*)?>(.*?)</li>", kDotAll);
  static const Pattern bold("<b>(.*?)</b>|<strong>(.*?)</strong>", kDotAll);
  static const Pattern italic("<i>(.*?)</i>|<em>(.*?)</em>", kDotAll);
  static const Pattern code("<code>(.*?)</code>", kDotAll);
  static const Pattern listStart("<(?:ul|ol)[^>]*>");
  static const Pattern listEnd("</(?:ul|ol)[^>]*>");
  static const Pattern lineBreak("<br\\s*/?>");
  static const Pattern blankLines("\\n{3,}");

  std::string text = heading.replaceEach(html, [](const GMatchInfo* m) {
    return std::string(std::stoul(Pattern::group(m, 1)), '#') + " " + removeTags(Pattern::group(m, 2)) + "\n\n";
  });
  text = paragraph.replaceEach(text, [](const GMatchInfo* m) { return removeTags(Pattern::group(m, 1)) + "\n\n"; });
  text = item.replaceEach(text, [](const GMatchInfo* m) { return "- " + removeTags(Pattern::group(m, 1)) + "\n"; });
  text = bold.replaceEach(
      text, [](const GMatchInfo* m) { return "**" + Pattern::group(m, 1) + Pattern::group(m, 2) + "**"; });
  text = italic.replaceEach(
      text, [](const GMatchInfo* m) { return "*" + Pattern::group(m, 1) + Pattern::group(m, 2) + "*"; });
  text = code.replaceEach(text, [](const GMatchInfo* m) { return "`" + Pattern::group(m, 1) + "`"; });
  // The line feed at a list's end keeps what follows out of its last item.
  text = listStart.replaceAll(text, "");
  text = listEnd.replaceAll(text, "\n");
  text = lineBreak.replaceAll(text, "\n");
  text = decodeEntities(removeTags(text));
  return blankLines.replaceAll(text, "\n\n");
}

void trimTrailingLineFeeds(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
}

}  // namespace

std::string stripTags(std::string_view html) { return decodeEntities(removeTags(sanitizeUtf8(html))); }

std::string htmlToMarkdown(std::string_view html) {
  static const Pattern codeBlock("<pre[^>]*><code[^>]*>(.*?)</code></pre>", kDotAll);

  // Code blocks first, each a fenced block of its lines as they were, on
  // lines of their own: no other rule reaches inside one, so its "#" lines,
  // blank lines and escaped tags stay code.
  const std::string text = sanitizeUtf8(html);
  std::string out;
  std::size_t from = 0;
  bool afterCode = false;
  auto appendProse = [&](const std::string& piece) {
    std::string prose = proseToMarkdown(piece);
    if (afterCode) {
      prose.erase(0, prose.find_first_not_of('\n'));
      if (!prose.empty()) out += "\n\n";
    }
    out += prose;
  };
  for (const Pattern::Match& block : codeBlock.findAll(text)) {
    appendProse(text.substr(from, block.start - from));
    trimTrailingLineFeeds(out);
    if (!out.empty()) out += "\n\n";
    // Every line ends in its line feed, so an empty block stays empty and
    // a last empty line stays.
    std::string lines = stripTags(block.group1);
    if (!lines.empty() && !lines.ends_with('\n')) lines += '\n';
    out += "```\n" + lines + "```";
    from = block.end;
    afterCode = true;
  }
  appendProse(text.substr(from));
  return trimWhiteSpace(out);
}

std::string contentToMarkdown(std::string_view content, const ImageLinker& linkImage) {
  const std::string trimmed = trimWhiteSpace(content);
  if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
    Json parsed = parseBoundedJson<Json>(trimmed);
    if (!parsed.is_discarded() && parsed.is_array()) {
      try {
        return deltaToMarkdown(parsed, linkImage);
      } catch (const std::bad_alloc&) {
        throw;
      } catch (const std::exception&) {
        // An unreadable document or an image that could not be written:
        // the note still goes out, as the text of its HTML form.
      }
    }
  }
  return htmlToMarkdown(trimmed);
}

std::string escapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

namespace {

// False when `text` holds none of `markers`, so that a pattern needing one
// of them cannot match and its pass can be left out. A NUL counts as a
// marker: every pass ends its text at a NUL (GLib answers a C string), and
// leaving a pass out must not change that.
bool mayHold(std::string_view text, std::string_view markers) {
  return text.find_first_of(markers) != std::string_view::npos || text.find('\0') != std::string_view::npos;
}

// A line opening with an ASCII letter or sign that opens none of the line
// forms (no white space, fence, heading or list mark, no digit) is a plain
// paragraph line: every one of those forms needs one of these first.
bool opensPlainLine(std::string_view line) {
  if (line.empty()) return false;
  const char first = line.front();
  return first > ' ' && first < 0x7F && !g_ascii_isdigit(first) &&
         std::string_view("#-*+`").find(first) == std::string_view::npos;
}

// `text` up to its first NUL. The passes made with Pattern answer C
// strings; a pass made by hand ends its text there too, so that every
// pass keeps the same text.
void endAtNul(std::string& text) {
  if (const std::size_t nul = text.find('\0'); nul != std::string::npos) text.resize(nul);
}

// `text` with each `mark`x`mark` (x one or more characters, no line end,
// the shortest such from the leftmost mark on) replaced by what `replace`
// answers for x.
std::string replaceMarked(const std::string& text, std::string_view mark,
                          const std::function<std::string(std::string_view)>& replace) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(mark, at);
    if (open == std::string::npos) break;
    const std::size_t inner = open + mark.size();
    std::size_t close = std::string::npos;
    for (std::size_t i = inner; i < text.size() && text[i] != '\r' && text[i] != '\n'; ++i) {
      if (i > inner && text.compare(i, mark.size(), mark) == 0) {
        close = i;
        break;
      }
    }
    if (close == std::string::npos) {
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    out += replace(std::string_view(text).substr(inner, close - inner));
    at = close + mark.size();
  }
  out.append(text, at, std::string::npos);
  endAtNul(out);
  return out;
}

// `text` with each code span "`x`" replaced by what `replace` answers for x.
std::string replaceCodeSpans(const std::string& text, const std::function<std::string(std::string_view)>& replace) {
  return replaceMarked(text, "`", replace);
}

// `text` with each "**x**" as <b>x</b>: the bold pattern's matches in a
// text with no underscore, where its other form cannot match.
std::string boldAsterisks(const std::string& text) {
  return replaceMarked(text, "**", [](std::string_view x) { return "<b>" + std::string(x) + "</b>"; });
}

// `text` with each "<n>" (n decimal digits) replaced by spans[n]. Throws
// std::out_of_range for an n with no span.
std::string putBackSpans(const std::string& text, const std::vector<std::string>& spans) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find('<', at);
    if (open == std::string::npos) break;
    std::size_t end = open + 1;
    while (end < text.size() && g_ascii_isdigit(text[end])) ++end;
    if (end == open + 1 || end == text.size() || text[end] != '>') {
      out.append(text, at, open + 1 - at);
      at = open + 1;
      continue;
    }
    out.append(text, at, open - at);
    out += spans.at(std::stoul(text.substr(open + 1, end - open - 1)));
    at = end + 1;
  }
  out.append(text, at, std::string::npos);
  endAtNul(out);
  return out;
}

}  // namespace

std::string inlineMarkdown(std::string_view text) {
  // "." stands for any character but a line end, carriage returns included.
  // An underscore opens or closes emphasis only at the edge of a word, so
  // that identifiers (price_per_unit) keep theirs; asterisks work inside
  // words too, as Markdown readers take them.
  static const Pattern bold("\\*\\*([^\\r\\n]+?)\\*\\*|(?<![\\p{L}\\p{N}])__([^\\r\\n]+?)__(?![\\p{L}\\p{N}])");
  static const Pattern italic("\\*([^\\r\\n]+?)\\*|(?<![\\p{L}\\p{N}])_([^\\r\\n]+?)_(?![\\p{L}\\p{N}])");
  // Code spans are taken out first and put back last, so no emphasis is
  // found inside one. The text is escaped, so a "<" is never its own and
  // "<n>" can stand for the n-th span.
  // Most lines hold no mark at all: a pass that cannot match is left out.
  // The code spans' passes are plain scans: nearly every note has one.
  std::vector<std::string> spans;
  std::string out = replaceCodeSpans(sanitizeUtf8(text), [&spans](std::string_view code) {
    spans.push_back("<code>" + std::string(code) + "</code>");
    return "<" + std::to_string(spans.size() - 1) + ">";
  });
  if (mayHold(out, "_")) {
    out = bold.replaceEach(
        out, [](const GMatchInfo* m) { return "<b>" + Pattern::group(m, 1) + Pattern::group(m, 2) + "</b>"; });
  } else {
    out = boldAsterisks(out);
  }
  if (mayHold(out, "*_")) {
    out = italic.replaceEach(
        out, [](const GMatchInfo* m) { return "<i>" + Pattern::group(m, 1) + Pattern::group(m, 2) + "</i>"; });
  }
  if (spans.empty()) return out;
  return putBackSpans(out, spans);
}

std::string markdownToHtml(std::string_view markdown) {
  // Anchored at the very end ("\\z"): "$" would also match before a final
  // carriage return, which must stay part of the line.
  static const Pattern heading("^(#{1,6})\\s+([^\\r\\n]+)\\z");
  static const Pattern bullet("^[\\s]*[-*+]\\s+([^\\r\\n]+)\\z");
  static const Pattern numbered("^[\\s]*\\d+\\.\\s+([^\\r\\n]+)\\z");

  const std::string text = sanitizeUtf8(markdown);
  std::string out;
  bool inList = false;
  bool inCode = false;
  auto closeList = [&] {
    if (inList) out += "</ul>";
    inList = false;
  };
  std::vector<std::string> groups;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string line = text.substr(start, end - start);
    start = end + 1;

    // Most lines are plain prose: they need neither their code points
    // nor the patterns.
    const bool plain = opensPlainLine(line);
    bool blank = false;
    if (!plain) {
      const std::u32string points = toCodePoints(line);
      std::u32string_view leading(points);
      while (!leading.empty() && isUnicodeWhiteSpace(leading.front())) leading.remove_prefix(1);
      if (leading.starts_with(U"```")) {
        if (!inCode) {
          closeList();
          out += "<pre><code>";
        } else {
          out += "</code></pre>";
        }
        inCode = !inCode;
        continue;
      }
      blank = trimmedPoints(points).empty();
    }
    if (inCode) {
      out += escapeHtml(line) + "\n";
      continue;
    }
    if (blank) {
      closeList();
      continue;
    }
    if (plain) {
      closeList();
      out += "<p>" + inlineMarkdown(escapeHtml(line)) + "</p>";
    } else if (heading.matches(line, &groups)) {
      closeList();
      const std::string level = std::to_string(groups[1].size());
      out += "<h" + level + ">" + inlineMarkdown(escapeHtml(groups[2])) + "</h" + level + ">";
    } else if (bullet.matches(line, &groups) || numbered.matches(line, &groups)) {
      if (!inList) out += "<ul>";
      inList = true;
      out += "<li>" + inlineMarkdown(escapeHtml(groups[1])) + "</li>";
    } else {
      closeList();
      out += "<p>" + inlineMarkdown(escapeHtml(line)) + "</p>";
    }
  }
  if (inCode) out += "</code></pre>";
  closeList();
  return out;
}

}  // namespace qiv::vault
