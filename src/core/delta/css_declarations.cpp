/*
 * Parses declaration lists into ordered pairs and writes them back, so that an image's width can
 * be read or changed while its other styles keep their values and places. The width reader and the
 * width writer both go through cssDeclarations, which delivers names trimmed and in lower case, so
 * comparing with plain "width" is enough.
 */
#include "core/delta/css_declarations.h"

#include <glib.h>

#include <algorithm>
#include <cmath>
#include <regex>

namespace qiv {
namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only, so the result does not depend on the locale and the bytes of other
// UTF-8 characters stay as they are.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<double> firstNumber(const std::string& text) {
  static const std::regex number(R"(-?\d+(\.\d+)?)");
  std::smatch match;
  if (!std::regex_search(text, match, number)) return std::nullopt;
  // Not strtod: it follows LC_NUMERIC, which GTK sets from the desktop, and
  // a comma-decimal locale would read "12.5" as 12.
  return g_ascii_strtod(match.str().c_str(), nullptr);
}

}  // namespace

CssDeclarations cssDeclarations(std::optional<std::string_view> text) {
  CssDeclarations out;
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    // Without a further semicolon substr takes the whole remainder, so an unterminated last
    // declaration is still read before the loop ends.
    std::string_view piece = rest.substr(0, semicolon);
    const std::size_t colon = piece.find(':');
    if (colon != std::string_view::npos && colon > 0) {
      std::string name = lower(trim(piece.substr(0, colon)));
      std::string value(trim(piece.substr(colon + 1)));
      if (!name.empty() && !value.empty()) {
        // "color: red; width: 5px; COLOR: blue" gives color blue, then width 5px.
        auto existing = std::find_if(out.begin(), out.end(), [&](const auto& d) { return d.first == name; });
        if (existing != out.end()) {
          existing->second = std::move(value);
        } else {
          out.emplace_back(std::move(name), std::move(value));
        }
      }
    }
    if (semicolon == std::string_view::npos) break;
    rest.remove_prefix(semicolon + 1);
  }
  return out;
}

std::optional<std::string> cssValue(const CssDeclarations& declarations, std::string_view name) {
  for (const auto& [key, value] : declarations) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::optional<std::string> joinCssDeclarations(const CssDeclarations& declarations) {
  if (declarations.empty()) return std::nullopt;
  std::string out;
  for (const auto& [name, value] : declarations) {
    if (!out.empty()) out += "; ";
    out += name + ": " + value;
  }
  return out;
}

std::optional<double> imageWidthOf(const DeltaJson& attributes) {
  if (!attributes.is_object()) return std::nullopt;
  auto text = [](const DeltaJson& value) -> std::optional<std::string> {
    if (value.is_string()) return value.get<std::string>();
    // A number becomes its JSON text, so 320 and "320px" go through the same search; a boolean
    // holds no digits and ends as no width.
    if (value.is_number() || value.is_boolean()) return value.dump();
    return std::nullopt;
  };
  std::optional<std::string> style;
  if (auto it = attributes.find("style"); it != attributes.end()) style = text(*it);
  std::optional<std::string> width = cssValue(cssDeclarations(style), "width");
  if (!width) {
    if (auto it = attributes.find("width"); it != attributes.end()) width = text(*it);
  }
  if (!width) return std::nullopt;
  return firstNumber(*width);
}

std::optional<std::string> styleWithWidth(std::optional<std::string_view> style, std::optional<double> width) {
  CssDeclarations declarations = cssDeclarations(style);
  auto existing = std::find_if(declarations.begin(), declarations.end(), [](const auto& d) { return d.first == "width"; });
  if (width) {
    // Clamping must precede the cast, since converting a double beyond the range of long long is
    // undefined. NaN needs its own case because clamp would pass it on. 320.5 gives 321px and
    // 1e300 gives 16384px.
    const double sane = std::isnan(*width) ? 0 : std::clamp(*width, -kMaxImageWidth, kMaxImageWidth);
    const std::string value = std::to_string(static_cast<long long>(std::round(sane))) + "px";
    if (existing != declarations.end()) {
      existing->second = value;
    } else {
      declarations.emplace_back("width", value);
    }
  } else if (existing != declarations.end()) {
    declarations.erase(existing);
  }
  // Removing the only declaration leaves an empty list, which becomes nullopt rather than an empty
  // style.
  return joinCssDeclarations(declarations);
}

}  // namespace qiv
