// CSS declaration lists ("width: 320px; float: left"), as inline images
// carry their width in their "style" attribute and pasted HTML its styles.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/delta/delta.h"

namespace qiv {

// Name to value, in order of first appearance. Split at every ";", each
// piece at its first ":"; the name is trimmed and lower-cased, the value
// trimmed; pieces without a colon, starting with one, or with an empty
// name or value are skipped. A repeated name keeps its first place and
// takes the last value. Empty for none.
using CssDeclarations = std::vector<std::pair<std::string, std::string>>;
CssDeclarations cssDeclarations(std::optional<std::string_view> text);

// The value of `name` (lower case), or nullopt.
std::optional<std::string> cssValue(const CssDeclarations& declarations, std::string_view name);

// "name: value; name: value"; nullopt when empty.
std::optional<std::string> joinCssDeclarations(const CssDeclarations& declarations);

// The width of an image embed from its attributes: the number (first match
// of -?\d+(\.\d+)?) in the "width" declaration of "style", else in the
// "width" attribute; units ignored. nullopt when neither holds a number.
std::optional<double> imageWidthOf(const DeltaJson& attributes);

// The widest image a note stores, in pixels: pasted or synced markup may
// name any number, and the editor shows no side beyond this.
inline constexpr double kMaxImageWidth = 16384;

// `style` with its width declaration set to `width`, first brought within
// kMaxImageWidth of 0 (NaN counts as 0), rounded half away from zero and
// "px" (a new one goes last, an existing one keeps its place), or removed
// for nullopt. nullopt when no declaration is left.
std::optional<std::string> styleWithWidth(std::optional<std::string_view> style, std::optional<double> width);

}  // namespace qiv
