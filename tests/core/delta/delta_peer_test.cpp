// Note documents built by our Delta against the quill-delta package run by
// node on the same inputs.
#include <gtest/gtest.h>

#include <sstream>

#include "converter_peers.h"
#include "core/delta/delta.h"
#include "core/delta/note_document.h"

namespace qiv {
namespace {

// Each case: the ops pushed one by one, then changes composed over them.
const char* const kCases = R"([
  {"ops": [{"insert": "a"}, {"insert": "b"}, {"insert": "c\n"}]},
  {"ops": [{"insert": "x", "attributes": {"bold": true}}, {"insert": "y", "attributes": {"bold": true}}]},
  {"ops": [{"insert": "x", "attributes": {"color": "#f00", "bold": true}}, {"insert": "y", "attributes": {"bold": true, "color": "#f00"}}]},
  {"ops": [{"insert": "a", "attributes": {"italic": true}}, {"insert": "\n"}, {"insert": "b\n", "attributes": {"list": "bullet"}}]},
  {"ops": [{"insert": {"image": "qiv-attachment://1"}}, {"insert": {"image": "qiv-attachment://1"}, "attributes": {"style": "width: 20px"}}]},
  {"ops": [{"insert": "über ✓ 😀"}]},
  {"ops": [{"insert": "abc\n"}], "changes": [[{"retain": 1}, {"insert": "X", "attributes": {"bold": true}}]]},
  {"ops": [{"insert": "abcdef\n"}], "changes": [[{"retain": 1}, {"retain": 3, "attributes": {"bold": true}}], [{"retain": 2}, {"retain": 1, "attributes": {"bold": null, "color": "blue"}}]]},
  {"ops": [{"insert": "ab", "attributes": {"bold": true}}, {"insert": "cd\n"}], "changes": [[{"retain": 2, "attributes": {"bold": null}}]]},
  {"ops": [{"insert": "line one\nline two\n"}], "changes": [[{"retain": 8}, {"retain": 1, "attributes": {"header": 2}}, {"retain": 8}, {"retain": 1, "attributes": {"list": "ordered", "indent": 1}}]]},
  {"ops": [{"insert": "😀😀\n"}], "changes": [[{"retain": 2}, {"delete": 2}, {"insert": "-"}]]},
  {"ops": [{"insert": "hello world\n"}], "changes": [[{"retain": 5}, {"delete": 6}], [{"retain": 5}, {"insert": "!", "attributes": {"link": "https://x.org", "underline": true}}]]},
  {"ops": [{"insert": "a"}, {"insert": {"image": "p"}}, {"insert": "b"}], "changes": [[{"retain": 1}, {"retain": 1, "attributes": {"style": "width: 9px"}}], [{"delete": 1}]]},
  {"ops": [{"insert": "tail", "attributes": {"code": true}}], "changes": [[{"retain": 4}, {"insert": "\n", "attributes": {"code-block": true}}]]},
  {"ops": []}
])";

// Builds the document of one case the way the node script is expected to: ops first, then changes,
// then the written form. The compared text is therefore the stored JSON and not the Delta in
// memory.
std::string ours(const nlohmann::json& c) {
  Delta d;
  for (const nlohmann::json& op : c["ops"]) {
    // The parser takes a list, so each op is wrapped in an array of one and taken out again. Going
    // through push lets neighbours merge: "a", "b" and "c\n" end as one insert, "abc\n". An op
    // that fails to parse would be dereferenced unchecked, so the cases must hold valid ops.
    d.push(deltaFromJson(nlohmann::json::array({op}))->ops().front());
  }
  if (c.contains("changes")) {
    // Order matters, since a later change counts from the result of the earlier one. "hello
    // world\n" first loses six units after "hello", and then "!" goes in at 5, giving "hello!\n".
    for (const nlohmann::json& change : c["changes"]) d = d.compose(*deltaFromJson(change));
  }
  return documentToJson(d);
}

TEST(DeltaPeerTest, DocumentsMatchQuillDelta) {
  // Node runs once for all cases and answers with one line per case, in the order of the array.
  const std::string out = test::runTool(
      {"/usr/bin/env", "NODE_PATH=" QIV_TEST_NODE_MODULES, QIV_NODE, QIV_TEST_SUPPORT_DIR "/node/delta_documents.js"},
      kCases);
  std::istringstream lines(out);
  const nlohmann::json cases = nlohmann::json::parse(kCases);
  for (const nlohmann::json& c : cases) {
    std::string theirs;
    // Stops at the first missing line, because no later case would have an answer to compare with.
    ASSERT_TRUE(std::getline(lines, theirs)) << "node gave fewer answers than cases";
    // Texts are compared, so a different key order in the attributes counts as a mismatch.
    EXPECT_EQ(ours(c), theirs) << c.dump();
  }
}

}  // namespace
}  // namespace qiv
