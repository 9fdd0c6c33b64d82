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

std::string stripTags(std::string_view html) {
  static const Pattern tag("<[^>]*>");
  std::string text = tag.replaceAll(sanitizeUtf8(html), "");
  auto replace = [&text](std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at; (at = text.find(from, start)) != std::string::npos; start = at + from.size()) {
      out.append(text, start, at - start);
      out += to;
    }
    out.append(text, start);
    text = std::move(out);
  };
  replace("&amp;", "&");
  replace("&lt;", "<");
  replace("&gt;", ">");
  replace("&quot;", "\"");
  return text;
}

std::string htmlToMarkdown(std::string_view html) {
  static const Pattern heading("<h([1-6])[^>]*>(.*?)</h\\1>", kDotAll);
  static const Pattern paragraph("<p[^>]*>(.*?)</p>", kDotAll);
  static const Pattern item("<li[^>]*>(.*?)</li>", kDotAll);
  static const Pattern codeBlock("<pre[^>]*><code[^>]*>(.*?)</code></pre>", kDotAll);
  static const Pattern bold("<b>(.*?)</b>|<strong>(.*?)</strong>", kDotAll);
  static const Pattern italic("<i>(.*?)</i>|<em>(.*?)</em>", kDotAll);
  static const Pattern code("<code>(.*?)</code>", kDotAll);
  static const Pattern list("</?(?:ul|ol)[^>]*>");
  static const Pattern lineBreak("<br\\s*/?>");
  static const Pattern blankLines("\\n{3,}");

  std::string text = sanitizeUtf8(html);
  text = heading.replaceEach(text, [](const GMatchInfo* m) {
    return std::string(std::stoul(Pattern::group(m, 1)), '#') + " " + stripTags(Pattern::group(m, 2)) + "\n\n";
  });
  text = paragraph.replaceEach(text, [](const GMatchInfo* m) { return stripTags(Pattern::group(m, 1)) + "\n\n"; });
  text = item.replaceEach(text, [](const GMatchInfo* m) { return "- " + stripTags(Pattern::group(m, 1)) + "\n"; });
  text = codeBlock.replaceEach(
      text, [](const GMatchInfo* m) { return "```\n" + stripTags(Pattern::group(m, 1)) + "\n```\n\n"; });
  text = bold.replaceEach(
      text, [](const GMatchInfo* m) { return "**" + Pattern::group(m, 1) + Pattern::group(m, 2) + "**"; });
  text = italic.replaceEach(
      text, [](const GMatchInfo* m) { return "*" + Pattern::group(m, 1) + Pattern::group(m, 2) + "*"; });
  text = code.replaceEach(text, [](const GMatchInfo* m) { return "`" + Pattern::group(m, 1) + "`"; });
  text = list.replaceAll(text, "");
  text = lineBreak.replaceAll(text, "\n");
  text = stripTags(text);
  text = blankLines.replaceAll(text, "\n\n");
  return trimWhiteSpace(text);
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

std::string inlineMarkdown(std::string_view text) {
  // "." stands for any character but a line end, carriage returns included.
  static const Pattern bold("\\*\\*([^\\r\\n]+?)\\*\\*|__([^\\r\\n]+?)__");
  static const Pattern italic("\\*([^\\r\\n]+?)\\*|_([^\\r\\n]+?)_");
  static const Pattern code("`([^\\r\\n]+?)`");
  std::string out = sanitizeUtf8(text);
  out = bold.replaceEach(
      out, [](const GMatchInfo* m) { return "<b>" + Pattern::group(m, 1) + Pattern::group(m, 2) + "</b>"; });
  out = italic.replaceEach(
      out, [](const GMatchInfo* m) { return "<i>" + Pattern::group(m, 1) + Pattern::group(m, 2) + "</i>"; });
  out = code.replaceEach(out, [](const GMatchInfo* m) { return "<code>" + Pattern::group(m, 1) + "</code>"; });
  return out;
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
    if (inCode) {
      out += escapeHtml(line) + "\n";
      continue;
    }
    if (trimmedPoints(points).empty()) {
      closeList();
      continue;
    }
    if (heading.matches(line, &groups)) {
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
