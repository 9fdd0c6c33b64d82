// Outside JSON is refused past the nesting bound, whatever the shape, and
// parsed as nlohmann parses it below it.
#include "core/utils/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace qiv {
namespace {

// Two levels give `[[]]`: the innermost array is empty, and the depth equals `levels`.
std::string arrays(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Two levels give `{"a":{"a":1}}`. The scalar in the middle adds no level, so the depth equals
// `levels` here as well.
std::string objects(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"a":)";
  text += "1";
  return text + std::string(levels, '}');
}

TEST(BoundedJsonTest, RefusesNestingPastTheBoundAndNothingElse) {
  struct Case {
    const char* name;
    std::string text;
    bool accepted;
  };
  // Depth is what is open at once, over arrays and objects together: the object around
  // `kMaxJsonDepth` arrays makes one too many, while two siblings of 200 reach only 201. That case
  // needs a bound of at least 201. Brackets inside a string open nothing.
  const Case cases[] = {
      {"arrays at the bound", arrays(kMaxJsonDepth), true},
      {"arrays one past", arrays(kMaxJsonDepth + 1), false},
      {"objects at the bound", objects(kMaxJsonDepth), true},
      {"objects one past", objects(kMaxJsonDepth + 1), false},
      {"100,000 arrays", arrays(100000), false},
      {"mixed one past", "{\"x\":" + arrays(kMaxJsonDepth) + "}", false},
      {"brackets in a string", "[\"" + std::string(100000, '[') + "\"]", true},
      {"siblings do not add up", "[" + arrays(200) + "," + arrays(200) + "]", true},
      {"cut short", "[[1,2]", false},
      {"trailing text", "{} x", false},
      {"a comment", "/* c */ {}", false},
      {"empty", "", false},
      {"a scalar", " 42 ", true},
      {"invalid UTF-8", "[\"\xC3\"]", false},
  };
  for (const Case& c : cases) {
    // Refusal and bad syntax both come back as a discarded value, not as an exception, and the two
    // JSON types must agree on each case.
    EXPECT_EQ(!parseBoundedJson<nlohmann::json>(c.text).is_discarded(), c.accepted) << c.name;
    EXPECT_EQ(!parseBoundedJson<nlohmann::ordered_json>(c.text).is_discarded(), c.accepted) << c.name;
  }
  // The second argument replaces the default bound and is itself still allowed: 32 levels pass, 33
  // do not.
  EXPECT_TRUE(parseBoundedJson<nlohmann::json>(arrays(33), 32).is_discarded());
  EXPECT_FALSE(parseBoundedJson<nlohmann::json>(arrays(32), 32).is_discarded());
}

TEST(BoundedJsonTest, GivesTheValueNlohmannGives) {
  const std::string text = R"({"z":[1,2.5,"x\u00e9",null,true],"a":{"b":{}}})";
  EXPECT_EQ(parseBoundedJson<nlohmann::json>(text), nlohmann::json::parse(text));
  // The keys stand as `z` before `a`, so comparing the dumped text also checks that the ordered
  // type keeps their order.
  EXPECT_EQ(parseBoundedJson<nlohmann::ordered_json>(text).dump(), nlohmann::ordered_json::parse(text).dump());
  const std::uint8_t bytes[] = {'[', '1', ']'};
  EXPECT_EQ(parseBoundedJson<nlohmann::json>(std::span<const std::uint8_t>(bytes)), nlohmann::json::array({1}));
}

}  // namespace
}  // namespace qiv
