/*
 * Copies text into a quoted JSON literal in whole runs, breaking a run only at a quote, a
 * backslash or a control character, which is written as its escape.
 */
#include "core/utils/json_string.h"

#include "core/utils/utf16.h"

namespace qiv {

void appendJsonString(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // An empty `clean` means `text` was valid and is used uncopied. It must outlive the loop, since
  // `text` may view it.
  const std::string clean = isValidUtf8(text) ? std::string() : sanitizeUtf8(text);
  if (!clean.empty()) text = clean;
  out.push_back('"');
  std::size_t run = 0;  // start of the pending unescaped run
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xf]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

}  // namespace qiv
