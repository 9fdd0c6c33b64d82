/*
 * Pins the exact output of the vault's text conversions: notes from HTML or delta JSON to Markdown
 * and back to a small HTML set, title detection, file names and links, and the time record file.
 * The conversion tests are mostly tables of input and expected text, so a new rule is one more
 * row. The name tests pass one set through successive calls, so their order matters: each name
 * returned is taken for the calls after it. The time record tests need a fixed local zone and
 * therefore run in a fixture that changes the process environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "core/utils/utf16.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/vault/obsidian_import_service.h"
#include "data/services/vault/vault_markdown.h"
#include "data/services/vault/vault_names.h"
#include "data/services/vault/vault_time_file.h"

namespace qiv::vault {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

// Tag matching has its limits, and some rows pin them: `<BR>` in capitals gives no line break, so
// "three" and "four" join, and `<h1>a</h2>` yields plain text because the closing level differs.
TEST(VaultMarkdown, HtmlNotesFollowTheRulesInOrder) {
  const std::vector<Case> cases = {
      {"<p>A <b>bold</b> word</p><ul><li>one</li><li>two</li></ul>", "A bold word\n\n- one\n- two"},
      {"<h2 class=\"x\">Head <i>ing</i></h2>text", "## Head ing\n\ntext"},
      {"<pre><code>if (a &lt; b)\n  c();</code></pre>", "```\nif (a < b)\n  c();\n```"},
      {"<b>B</b> <strong>S</strong> <em>E</em> <i>I</i> <code>x</code>", "**B** **S** *E* *I* `x`"},
      // Entities are decoded once, after the last tag is gone: the text of
      // an entity, and a "<" or ">" of the text, come out as written.
      {"&amp;lt;", "&lt;"},
      {"<ul><li>x &lt; 18</li><li>y &gt;= 2</li></ul><p>a &lt; b and b &gt; c</p>", "- x < 18\n- y >= 2\n\na < b and b > c"},
      {"<p>&lt;span&gt;kept&lt;/span&gt;</p>", "<span>kept</span>"},
      // A code block is not a paragraph, and nothing after it joins it.
      {"<pre><code># one\n\n\ntwo\n</code></pre><ul><li>a</li><li>b</li></ul>", "```\n# one\n\n\ntwo\n```\n\n- a\n- b"},
      {"<p>before</p><pre><code>x\n</code></pre><p>after</p><pre><code></code></pre>", "before\n\n```\nx\n```\n\nafter\n\n```\n```"},
      {"<p class=\"c\">styled</p><link rel=\"x\">", "styled"},
      {"one<br>two<br/>three<BR>four", "one\ntwo\nthreefour"},
      {"<P>upper</P>", "upper"},
      {"<p>a</p>\n\n\n\n<p>b</p>", "a\n\nb"},
      {"  plain text, no tags  ", "plain text, no tags"},
      {"<h1>a</h2>", "a"},
  };
  for (const Case& c : cases) EXPECT_EQ(htmlToMarkdown(c.input), c.expected) << c.input;
}

TEST(VaultMarkdown, DeltaNotesKeepTextAndEmphasisAndLinkImages) {
  std::vector<std::string> asked;
  // Stands in for the image export. It records each source it is asked for, and nullopt makes the
  // converter leave that image out.
  const ImageLinker linker = [&asked](const std::string& source) -> std::optional<std::string> {
    asked.push_back(source);
    if (source == "gone") return std::nullopt;
    return "_images/" + source;
  };
  // The second "all" case shows that an attribute counts by being present: `"bold":false` still
  // gives the two asterisks, and code wraps outside the emphasis. The header attribute adds no
  // "#", a link keeps only its text, and the video, the bare 7, the retain and the numeric insert
  // add nothing. An image brings a line feed on both sides, hence the blank line before it after
  // the inserted "\n".
  const std::string delta = R"([{"insert":"Title"},{"insert":"\n","attributes":{"header":1}},
      {"insert":"both","attributes":{"bold":true,"italic":true}},{"insert":" and "},
      {"insert":"all","attributes":{"bold":false,"italic":true,"code":true}},{"insert":"\n"},
      {"insert":{"image":"a.png"}},{"insert":{"image":"gone"}},{"insert":{"image":""}},{"insert":{"video":"v"}},
      {"insert":"link","attributes":{"link":"https://example.org"}},7,{"retain":3},{"insert":5}])";
  EXPECT_EQ(contentToMarkdown(delta, linker),
            "Title\n***both*** and `***all***`\n\n![](_images/a.png)\nlink");
  // The empty image source is missing here: it is dropped before the linker is called.
  EXPECT_EQ(asked, (std::vector<std::string>{"a.png", "gone"}));

  // A document that cannot be converted falls back to its text as HTML.
  EXPECT_EQ(contentToMarkdown(R"([{"insert":"x<b>y</b>","attributes":"bold"}])", linker),
            R"([{"insert":"x**y**","attributes":"bold"}])");
  // An exception from the linker must not escape the conversion. The whole JSON text then goes
  // through the HTML rules instead, which is why "kept" is followed by two line feeds inside the
  // quotes.
  const ImageLinker failing = [](const std::string&) -> std::optional<std::string> {
    throw std::runtime_error("disk full");
  };
  EXPECT_EQ(contentToMarkdown(R"([{"insert":{"image":"a"}},{"insert":"<p>kept</p>"}])", failing),
            "[{\"insert\":{\"image\":\"a\"}},{\"insert\":\"kept\n\n\"}]");
  EXPECT_EQ(contentToMarkdown("  [not json]  ", linker), "[not json]");
}

// Inline marks are replaced in passes, bold before italic. In `***a** b **** c**d** **` bold first
// takes `*a`, `** c` and a single space; italic then pairs the asterisk before "a" with the next
// one left over, across the tags already written. A line ending in a carriage return is neither a
// heading nor a list item, and numbered items share the `<ul>` of bulleted ones.
TEST(VaultMarkdown, MarkdownBecomesTheSmallHtmlSet) {
  const std::vector<Case> cases = {
      {"**Due** *today* and `x<y`", "<p><b>Due</b> <i>today</i> and <code>x&lt;y</code></p>"},
      // No emphasis inside a word or a code span.
      {"snake_case_name, `a_b_c` and _x_ or __y__", "<p>snake_case_name, <code>a_b_c</code> and <i>x</i> or <b>y</b></p>"},
      {"`**no**` **`yes`** mid*word*s", "<p><code>**no**</code> <b><code>yes</code></b> mid<i>word</i>s</p>"},
      {"_a_b_ and caf\u00e9_x_", "<p><i>a_b</i> and caf\u00e9_x_</p>"},
      {"1. first\n- second", "<ul><li>first</li><li>second</li></ul>"},
      {"# One\n###### Six\n####### seven", "<h1>One</h1><h6>Six</h6><p>####### seven</p>"},
      {"- a\n  * b\n\npara\n+ c\n## h\n- d", "<ul><li>a</li><li>b</li></ul><p>para</p><ul><li>c</li></ul><h2>h</h2><ul><li>d</li></ul>"},
      {"- a\n```js\n<tag> & \"q\"\n  **not bold**\n```\nafter", "<ul><li>a</li></ul><pre><code>&lt;tag&gt; &amp; &quot;q&quot;\n  **not bold**\n</code></pre><p>after</p>"},
      {"```\nnever closed\n- x", "<pre><code>never closed\n- x\n</code></pre>"},
      {"# Heading\r\n- item\r", "<p># Heading\r</p><p>- item\r</p>"},
      {"  indented [link](http://x) ![i](a.png)", "<p>  indented [link](http://x) ![i](a.png)</p>"},
      {"- open list", "<ul><li>open list</li></ul>"},
      // What opens a line decides its form, whatever script or space it is in.
      {"2024 was the year\n12. twelve\n-no space", "<p>2024 was the year</p><ul><li>twelve</li></ul><p>-no space</p>"},
      {"\u00a0- no-break space\n\t+ tab\n\u0661. Arabic-Indic one",
       "<ul><li>no-break space</li><li>tab</li><li>Arabic-Indic one</li></ul>"},
      {"\u00e9t\u00e9 *hot* a*b*c_d_e x\u00a0", "<p>\u00e9t\u00e9 <i>hot</i> a<i>b</i>c_d_e x\u00a0</p>"},
      // A code span is the shortest from the leftmost backtick, never across a line end.
      {"x ``a` b ` `c`\t`` d`", "<p>x <code>`a</code> b <code> </code>c<code>\t</code><code> d</code></p>"},
      {"lone ` tick `\rx` and <9> kept", "<p>lone <code> tick </code>\rx` and &lt;9&gt; kept</p>"},
      // So is bold, with or without an underscore beside it.
      {"***a** b **** c**d** **", "<p><b><i>a</b> b <b></i>* c</b>d<b> </b></p>"},
      {"x **a\r** y ** z**", "<p>x **a\r<b> y </b> z**</p>"},
      {"_x_ **y** __z__", "<p><i>x</i> <b>y</b> <b>z</b></p>"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdownToHtml(c.input), c.expected) << c.input;
}

// The title is the first line that is not blank, if it is "# " with text after it; it is trimmed
// and taken out of the body. Otherwise the fallback name passed as second argument is the title
// and the line stays in the body. A body with nothing but blank lines is nullopt, not an empty
// string.
TEST(VaultMarkdown, NotesFindTheirTitleLine) {
  struct NoteCase {
    std::string text;
    ParsedMd expected;
  };
  const std::vector<NoteCase> cases = {
      {"\n  # Meeting  \n\nAgenda\n\n\n", {"Meeting", "<p>Agenda</p>"}},
      {"# Meeting\nAgenda", {"Meeting", "<p>Agenda</p>"}},
      {"# Only a title\n\n   \n", {"Only a title", std::nullopt}},
      {"# \n\nbody", {"file", "<p># </p><p>body</p>"}},
      {"## Sub\ntext", {"file", "<h2>Sub</h2><p>text</p>"}},
      {"#tag\ntext", {"file", "<p>#tag</p><p>text</p>"}},
      {"\nno title", {"file", "<p>no title</p>"}},
      {"", {"file", std::nullopt}},
      {"# Windows\r\n\r\n## Part\r\ntext\r\n", {"Windows", "<p>## Part\r</p><p>text\r</p>"}},
  };
  for (const NoteCase& c : cases) EXPECT_EQ(parseMdFile(c.text, "file"), c.expected) << c.text;
}

TEST(VaultNames, TaskNamesAreSafeAndUniquePerFolder) {
  // Only trailing dots and spaces are cut, so leading spaces survive. The number passed along
  // serves the fallback name when nothing is left. The last row fits the 200 limit in code points
  // but not in UTF-16 units: 199 plus the two of the emoji make 201, and the emoji goes as a whole
  // instead of being split.
  const std::vector<Case> cases = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"  lead stays. . ", "  lead stays"},
      {"...", "untitled_7"},
      {"   ", "untitled_7"},
      {"", "untitled_7"},
      {"..", "untitled_7"},
      {std::string(250, 'x'), std::string(200, 'x')},
      {std::string(199, 'x') + "\xF0\x9F\x98\x80", std::string(199, 'x')},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeFilename(c.input, 7), c.expected) << c.input;

  // 120 CJK characters are 360 bytes: cut whole, leaving room for every suffix.
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "\xE6\xBC\xA2";
  const std::string name = sanitizeFilename(cjk, 1);
  EXPECT_TRUE(isValidUtf8(name));
  // The longest suffix tried here, " (99) - timeline.txt", takes 20 bytes, so the name itself must
  // stay that far below the limit.
  EXPECT_LE((name + " (99) - timeline.txt").size(), kMaxFileNameBytes);
  // Shows that the 200 above is not a byte limit: three-byte characters may go beyond it.
  EXPECT_GT(name.size(), 200u);

  // The set holds names in lower case, so an entry put in by hand must be lower case too. Seeding
  // it with the image folder keeps a task from claiming that name in any spelling. Folding covers
  // letters beyond ASCII, as the umlaut pair shows.
  std::set<std::string> used{"_images"};
  EXPECT_EQ(uniqueName("Note", used), "Note");
  EXPECT_EQ(uniqueName("note", used), "note (2)");
  EXPECT_EQ(uniqueName("NOTE", used), "NOTE (3)");
  EXPECT_EQ(uniqueName("_Images", used), "_Images (2)");
  EXPECT_EQ(uniqueName("\xC3\x84pfel", used), "\xC3\x84pfel");
  EXPECT_EQ(uniqueName("\xC3\xA4pfel", used), "\xC3\xA4pfel (2)");

  // The names derived from a name take part: its note, its time records.
  std::set<std::string> folder;
  // Reserves three entries at once: "report", "report.md" and "report - timeline.txt". The next
  // two calls collide with the derived ones, not with the name itself.
  EXPECT_EQ(uniqueName("Report", folder, {".md", " - timeline.txt"}), "Report");
  EXPECT_EQ(uniqueName("report.MD", folder), "report.MD (2)");
  EXPECT_EQ(uniqueName("Report - Timeline.txt", folder), "Report - Timeline.txt (2)");
  EXPECT_EQ(uniqueName("Plan.md", folder), "Plan.md");
  // "Plan" alone is still free, but its note "plan.md" was taken by the call before, so the number
  // goes up until the name and its derived names are all free.
  EXPECT_EQ(uniqueName("Plan", folder, {".md"}), "Plan (2)");
  EXPECT_TRUE(folder.contains("plan (2).md"));
}

// Unlike task names, image names lose leading spaces as well. The length limit shortens the stem
// and spares the extension: 196 characters plus ".png" make 200.
TEST(VaultNames, ImageNamesKeepTheirExtensionAndNeverTrustAForeignId) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  EXPECT_EQ(sanitizeImageName(" a:b.png. ", id), "a_b.png");
  EXPECT_EQ(sanitizeImageName(". .", id), id + ".png");
  EXPECT_EQ(sanitizeImageName(std::string(250, 'y') + ".png", id), std::string(196, 'y') + ".png");
  // The id becomes a file name when the image has none, so one that is not a canonical UUID is
  // replaced by a UUID. Its value is not known in advance; the test checks its form, 36 characters
  // and then the extension.
  const std::string foreign = sanitizeImageName("", "../../etc/passwd");
  EXPECT_TRUE(isCanonicalUuid(foreign.substr(0, 36))) << foreign;
  EXPECT_EQ(foreign.substr(36), ".png");

  // The number goes before the last dot, so "archive.tar.gz" becomes "archive.tar (2).gz". A dot
  // at the very start does not begin an extension, which is why ".hidden" gets its number at the
  // end.
  std::set<std::string> used;
  EXPECT_EQ(uniqueImageName("photo.png", used), "photo.png");
  EXPECT_EQ(uniqueImageName("Photo.PNG", used), "Photo (2).PNG");
  EXPECT_EQ(uniqueImageName(".hidden", used), ".hidden");
  EXPECT_EQ(uniqueImageName(".hidden", used), ".hidden (2)");
  EXPECT_EQ(uniqueImageName("archive.tar.gz", used), "archive.tar.gz");
  EXPECT_EQ(uniqueImageName("archive.tar.gz", used), "archive.tar (2).gz");
}

// The arguments are the target, the folder of the note and the vault root. Each folder between
// root and note adds one "../"; empty segments as in "A//B/" do not count, and backslashes
// separate like slashes. Characters outside ASCII are encoded byte by byte in UTF-8.
TEST(VaultNames, LinksClimbOneLevelPerFolderAndAreEncoded) {
  EXPECT_EQ(relativeLink("/v/_images/a b.png", "/v", "/v"), "_images/a%20b.png");
  EXPECT_EQ(relativeLink("/v/_images/a.png", "/v/Top", "/v"), "../_images/a.png");
  EXPECT_EQ(relativeLink("C:\\v\\_images\\x(1)'~!*.png", "C:\\v\\A\\B", "C:\\v"), "../../_images/x(1)'~!*.png");
  EXPECT_EQ(relativeLink("/v/_images/\xE6\xBC\xA2#?%.png", "/v/A//B/", "/v"), "../../_images/%E6%BC%A2%23%3F%25.png");
}

// Runs each test in the Berlin zone and puts the former TZ back, since the variable belongs to the
// whole process and would affect later tests.
class VaultTimeFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer that getenv returned.
    saved_ = zone ? std::optional<std::string>(zone) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    // Makes the C library read the changed TZ; the same is needed after restoring it.
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which is different from set to an empty string: TearDown
  // then removes the variable.
  std::optional<std::string> saved_;
};

TEST_F(VaultTimeFile, RecordsGoOutInLocalTimeAndComeBackInUtc) {
  const std::vector<TimelineEntry> records = {
      {.startTime = "2024-03-01T08:00:00.000000Z", .endTime = "2024-03-01T09:30:15.000000Z"},
      // Across the change to summer time: 01:30 CET to 03:30 CEST is one hour.
      {.startTime = "2024-03-31T00:30:00.000000Z", .endTime = "2024-03-31T01:30:00.000000Z"},
      {.startTime = "2024-04-01T10:00:00.000000Z", .endTime = std::nullopt},
      {.startTime = "not a time", .endTime = "2024-04-01T10:00:00Z"},
      {.startTime = "2024-05-01T00:00:00Z", .endTime = "2024-05-05T04:00:00Z"},
  };
  // The running record and the one with an unreadable start are left out of both lines and total:
  // 01:30:15 + 01:00:00 + 100:00:00 = 102:30:15. Hours do not wrap into days.
  const std::string file = buildTimeline("Work: \"x\"", records);
  EXPECT_EQ(file,
            "# Time records for: Work: \"x\"\n"
            "# Total time: 102:30:15\n"
            "\n"
            "2024-03-01 09:00:00  ->  2024-03-01 10:30:15  (01:30:15)\n"
            "2024-03-31 01:30:00  ->  2024-03-31 03:30:00  (01:00:00)\n"
            "2024-05-01 02:00:00  ->  2024-05-05 06:00:00  (100:00:00)\n");
  EXPECT_EQ(buildTimeline("Running", {records[2]}), "# Time records for: Running\n# Total time: 00:00:00\n\n");

  // A tab or a second space between date and time makes a line no record, while a record in the
  // middle of other text is found. Its 12:00 is summer time and comes back as 10:00 UTC.
  const std::vector<ParsedTimeRecord> back = parseTimelineFile(
      file + "2024-03-01\t09:00:00  ->  2024-03-01 10:00:00\n2024-03-01  09:00:00  ->  2024-03-01 10:00:00\n"
             "noise 2024-06-01 12:00:00 -> 2024-06-01 13:00:00 noise");
  // The expected times pass through the store's own parser and formatter, so the comparison does
  // not depend on how many fraction digits it writes.
  const std::vector<ParsedTimeRecord> expected = {
      {QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-01T08:00:00Z")),
       QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-01T09:30:15Z"))},
      {QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-31T00:30:00Z")),
       QivDatabase::formatIso(*QivDatabase::parseIso("2024-03-31T01:30:00Z"))},
      {QivDatabase::formatIso(*QivDatabase::parseIso("2024-05-01T00:00:00Z")),
       QivDatabase::formatIso(*QivDatabase::parseIso("2024-05-05T04:00:00Z"))},
      {QivDatabase::formatIso(*QivDatabase::parseIso("2024-06-01T10:00:00Z")),
       QivDatabase::formatIso(*QivDatabase::parseIso("2024-06-01T11:00:00Z"))},
  };
  EXPECT_EQ(back, expected);
}

}  // namespace
}  // namespace qiv::vault
