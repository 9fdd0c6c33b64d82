// The store's task match: every term in the title or in the plain text of
// the note, letter case folded, never in the note's stored JSON.
#include "data/database/text_match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utils/case_fold.h"

namespace qiv {
namespace {

// Folds the terms first, as taskTextMatches is given them already folded. The views point into
// folded, so they are made only once it is complete: a later push_back could move the strings and
// leave the views dangling.
bool matches(const std::string& title, const std::optional<std::string>& content, std::vector<std::string> terms) {
  std::vector<std::string> folded;
  for (const std::string& term : terms) folded.push_back(foldCase(term));
  std::vector<std::string_view> views(folded.begin(), folded.end());
  return taskTextMatches(title, content, views);
}

TEST(TextMatchTest, MatchesTitleAndPlainNoteTextOnly) {
  // The raw string is the JSON as stored, with its escapes; its plain text reads say "hi" in
  // C:\tmp, followed by ÄPFEL and a line break.
  const std::string note =
      R"([{"insert":"say \"hi\" in C:\\tmp "},{"insert":"ÄPFEL","attributes":{"bold":true}},{"insert":"\n"}])";
  struct Case {
    const char* name;
    std::string title;
    std::optional<std::string> content;
    std::vector<std::string> terms;
    bool found;
  };
  // Terms are judged one by one, so weekly may come from the title and äpfel from the note. With
  // no terms there is nothing left to fail, hence true.
  const Case cases[] = {
      {"title, case folded", "Weekly REVIEW", std::nullopt, {"review", "WEEKLY"}, true},
      {"one term in each", "Weekly", note, {"weekly", "äpfel"}, true},
      {"a quote as typed", "t", note, {"\"hi\""}, true},
      {"a backslash as typed", "t", note, {"c:\\tmp"}, true},
      {"the stored escape", "t", note, {"\\\"hi"}, false},
      {"a word of the storage format", "t", note, {"insert"}, false},
      {"an attribute name", "t", note, {"bold"}, false},
      {"a term in neither", "t", note, {"äpfel", "birnen"}, false},
      {"a tag of an older HTML note", "t", "<p>l'<b>École</b></p>", {"<b>"}, false},
      {"its text", "t", "<p>l'<b>École</b></p>", {"école"}, true},
      {"no note", "t", std::nullopt, {"x"}, false},
      {"no terms", "t", std::nullopt, {}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(matches(c.title, c.content, c.terms), c.found) << c.name;
}

}  // namespace
}  // namespace qiv
