// Notes as they are stored and what each search of them answers: the
// store's search (every term in the title or the note) and the search panel
// and the agent's search tool (the whole query, in the title or the note).
// The notes reach the text a person sees through formatting runs, JSON
// escapes and letters of several scripts, so a shortcut taken on the stored
// bytes shows here as an answer that changed. Header-only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qiv::test {

// Builds one constant table in which each row pairs a stored title and note with a query and the
// two answers expected for it. Every row is a positional SearchCase, so the order of its fields is
// part of the table's format. Only three rows set the two answers apart: there every term occurs,
// but not as one unbroken run in a single field.
struct SearchCase {
  // A string literal in each row, so the bare pointer stays valid for the whole run.
  const char* name;
  // Rows about the note use the bare title "t", which contains none of their queries, so a hit
  // there has to come from the note.
  std::string title;
  // Holds a JSON array of runs, older HTML or plain text; nullopt stands for a title without a
  // note. Text that does not parse as JSON is searched as it stands, which is why "insert" is
  // found in the row with the unpaired surrogate.
  std::optional<std::string> content;  // as stored
  // Compared with the text as read, not with the stored bytes: a backslash before a quote finds
  // nothing, although the stored JSON contains it. Case is ignored in both directions, but letter
  // for letter, so "straße" finds "STRAẞE" and not "STRASSE".
  std::string query;
  // Terms may be found in different fields: "zebra crossing" is true for the title "Zebra" with
  // the note "crossing".
  bool byTerms;   // found by the store's search
  // That same row is false here, as neither field holds the whole query. A line break does not
  // count as a blank either, so "quartz lantern" misses "quartz\nlantern". No row is true here and
  // false in byTerms.
  bool asPhrase;  // found by the panel and the agent's tool
};

// The table is built on the first call and shared by every caller, so the reference stays valid
// until the program ends.
inline const std::vector<SearchCase>& searchCases() {
  static const std::vector<SearchCase> cases = {
      {"a word split by formatting runs", "t",
       R"([{"insert":"Zeph"},{"insert":"yr","attributes":{"bold":true}},{"insert":"ine\n"}])", "zephyrine", true, true},
      {"a phrase split by formatting", "t",
       R"([{"insert":"quartz "},{"insert":"Lantern","attributes":{"italic":true}},{"insert":"\n"}])",
       "quartz lantern", true, true},
      {"runs spelled with blanks between the tokens", "t",
       R"( [ { "insert" : "Zeph" } , { "attributes" : { "bold" : true } , "insert" : "yrine" } ] )", "zephyrine",
       true, true},
      {"an embed between the runs adds nothing", "t",
       R"([{"insert":"zeph"},{"insert":{"image":"a.png"}},{"insert":"yrine\n"}])", "zephyrine", true, true},
      {"an insert key spelled with an escape", "t", R"([{"inser\u0074":"Zeph"},{"insert":"yrine"}])", "zephyrine",
       true, true},
      {"a key in capitals is no insert", "t", R"([{"INSERT":"zephyrine"}])", "zephyrine", false, false},
      {"the later of two inserts in one run", "t", R"([{"insert":"zeph"},{"insert":"x","insert":"yrine"}])",
       "zephyrine", true, true},
      {"an escaped quote", "t", R"([{"insert":"say \"quoted\" words\n"}])", "\"quoted\"", true, true},
      {"the escape is not the text", "t", R"([{"insert":"say \"quoted\" words\n"}])", "\\\"quoted", false, false},
      {"escaped quotes at the edges of runs", "t", R"([{"insert":"\"zeph"},{"insert":"yrine\""}])",
       "\"zephyrine\"", true, true},
      {"backslashes", "t", R"([{"insert":"in C:\\Temp\\x\n"}])", "c:\\temp\\x", true, true},
      {"a run ending in a backslash", "t", R"([{"insert":"back\\"},{"insert":"slash"}])", "back\\slash", true, true},
      {"an escaped slash", "t", R"([{"insert":"either\/or\n"}])", "either/or", true, true},
      {"escapes of letters", "t", R"([{"insert":"\u00c9cole and \u007aebra\n"}])", "école zebra", true, false},
      {"an escaped capital", "t", R"([{"insert":"\u00C9COLE\n"}])", "école", true, true},
      {"a surrogate pair", "t", R"([{"insert":"smile \ud83d\ude00 now\n"}])", "\U0001F600", true, true},
      {"a surrogate pair of a capital", "t", R"([{"insert":"\ud801\udc00\n"}])", "\U00010428", true, true},
      {"a capital outside the first plane", "t", "[{\"insert\":\"\U00010400\\n\"}]", "\U00010428", true, true},
      {"an unpaired surrogate leaves the note unread as JSON", "t", R"([{"insert":"x\ud800y"}])", "insert", true,
       true},
      {"Greek with a final sigma", "t", "[{\"insert\":\"ΣΟΦΊΑ ΚΑΙ ΛΌΓΟΣ\\n\"}]", "λόγος", true, true},
      {"Greek in lower case found by capitals", "t", "[{\"insert\":\"σοφία\\n\"}]", "ΣΟΦΊΑ", true, true},
      {"Cyrillic", "t", "[{\"insert\":\"В МОСКВЕ\\n\"}]", "москве", true, true},
      {"Armenian", "t", "[{\"insert\":\"ԱՐԵՎ\\n\"}]", "արեվ", true, true},
      {"a sharp s in capitals", "t", "[{\"insert\":\"STRAẞE\\n\"}]", "straße", true, true},
      {"one letter never becomes two", "t", "[{\"insert\":\"STRASSE\\n\"}]", "straße", false, false},
      {"a dotted capital I", "t", "[{\"insert\":\"İSTANBUL\\n\"}]", "istanbul", true, true},
      {"the Kelvin sign", "t", "[{\"insert\":\"zero \u212A\\n\"}]", "k", true, true},
      {"a long s", "t", "[{\"insert\":\"Cla\u017Fs\\n\"}]", "class", true, true},
      {"a phrase across a line break", "t", R"([{"insert":"quartz\nlantern\n"}])", "quartz lantern", true, false},
      {"a word only in the title", "Zebra Crossing", R"([{"insert":"nothing here\n"}])", "ZEBRA", true, true},
      {"a title and no note", "Zebra Crossing", std::nullopt, "crossing", true, true},
      {"one word in the title, one in the note", "Zebra", R"([{"insert":"crossing\n"}])", "zebra crossing", true,
       false},
      {"words of the storage format", "t", R"([{"insert":"plain","attributes":{"bold":true}}])", "insert", false,
       false},
      {"an attribute", "t", R"([{"insert":"plain","attributes":{"bold":true}}])", "bold", false, false},
      {"a bad byte reads as a replacement character", "t", "[{\"insert\":\"a\xFF" "b\\n\"}]", "a\uFFFDb", true,
       true},
      {"text of an older HTML note", "t", "<p>l'<b>École</b></p>", "école", true, true},
      {"a tag of an older HTML note", "t", "<p>l'<b>École</b></p>", "<b>", false, false},
      {"a bracketed note that is no JSON", "t", "[draft] Zephyrine", "zephyrine", true, true},
      {"a plain text note", "t", "Zephyrine,\tthen more", "zephyrine,", true, true},
  };
  return cases;
}

}  // namespace qiv::test
