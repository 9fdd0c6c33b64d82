// A count with its noun in the right number, for every text that shows one.
// Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qiv {

// "<n> <singular>" for exactly one, "<n> <plural>" otherwise:
// countText(1, "change pushed", "changes pushed").
inline std::string countText(std::int64_t n, std::string_view singular, std::string_view plural) {
  return std::to_string(n) + " " + std::string(n == 1 ? singular : plural);
}

}  // namespace qiv
