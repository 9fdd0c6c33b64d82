// JSON read from outside the process (agent requests, relay and peer
// answers, packets, preferences, the clipboard, vault files) is parsed here
// and nowhere else. nlohmann's parser itself needs no stack per level, but
// copying, comparing and dumping a value recurse once per level: a small
// body of 100,000 nested arrays would overflow the stack in the first copy.
// So nesting is bounded while parsing, far above anything this program or a
// peer writes. Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace qiv {

// Deepest nesting of arrays and objects accepted from outside; the
// outermost array or object is level 1.
inline constexpr std::size_t kMaxJsonDepth = 256;

// `text` parsed as one JSON value (RFC 8259, no comments, nothing after it
// but white space). A discarded value (is_discarded()) when the text is not
// JSON, is cut short, or nests arrays and objects deeper than `maxDepth`.
// Never throws except std::bad_alloc. Instantiated for nlohmann::json and
// nlohmann::ordered_json.
template <class JsonType>
JsonType parseBoundedJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

// Whether `text` is not JSON only because it stops too early: every byte
// read so far fits, and the input ended before the value was complete (an
// answer cut off with its connection, rather than garbled). False for JSON
// and for text that fails before its end. Never throws.
bool jsonStopsShort(std::string_view text);

// Whether `text` is JSON, however deeply it nests: what tells a value
// refused for its nesting alone from text that is not JSON. Reads without
// building a value, so it needs no stack per level. Never throws.
bool isWellFormedJson(std::string_view text);

template <class JsonType>
JsonType parseBoundedJson(std::span<const std::uint8_t> bytes, std::size_t maxDepth = kMaxJsonDepth) {
  return parseBoundedJson<JsonType>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                    maxDepth);
}

}  // namespace qiv
