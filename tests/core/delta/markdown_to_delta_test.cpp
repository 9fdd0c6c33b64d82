/*
 * Checks the conversion of Markdown to note operations: exact results for blocks and spans, input
 * on which the parser's callbacks do not pair up, and real files that must keep their text. Where
 * an outside opinion is needed, cmark-gfm renders the same Markdown and its HTML is compared. The
 * operations follow the same shape as those from HTML, with line formats on the newline.
 */
#include "core/delta/markdown_to_delta.h"

#include <gtest/gtest.h>

#include "converter_peers.h"

namespace qiv {
namespace {

struct Case {
  const char* name;
  const char* markdown;
  const char* expected;
};

TEST(MarkdownToDeltaTest, MapsBlocksAndSpans) {
  // The code block has three lines, "x  y", an empty one and "z". The newlines of the first two
  // carry equal attributes and touch, so they merge into "\n\n". A soft line break becomes a
  // space, and two spaces before the break make it a newline. Table cells are joined by tabs, with
  // the header row in bold.
  const Case cases[] = {
      {"heading and paragraph", "# Title\n\nsome *em* **strong** ~~gone~~ `code`\nsoft",
       R"([{"insert":"Title"},{"insert":"\n","attributes":{"header":1}},{"insert":"some "},)"
       R"({"insert":"em","attributes":{"italic":true}},{"insert":" "},{"insert":"strong","attributes":{"bold":true}},)"
       R"({"insert":" "},{"insert":"gone","attributes":{"strike":true}},{"insert":" "},)"
       R"({"insert":"code","attributes":{"code":true}},{"insert":" soft\n"}])"},
      {"lists, nesting and tasks", "- a\n  - b\n1. c\n- [x] done\n- [ ] open\n",
       R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"b"},)"
       R"({"insert":"\n","attributes":{"list":"bullet","indent":1}},{"insert":"c"},{"insert":"\n","attributes":{"list":"ordered"}},)"
       R"({"insert":"done"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"open"},{"insert":"\n","attributes":{"list":"unchecked"}}])"},
      {"quote and code block", "> q\n\n```\nx  y\n\nz\n```\n",
       R"([{"insert":"q"},{"insert":"\n","attributes":{"blockquote":true}},{"insert":"x  y"},)"
       R"({"insert":"\n\n","attributes":{"code-block":true}},{"insert":"z"},{"insert":"\n","attributes":{"code-block":true}}])"},
      {"links and images", "[site](https://x.org) ![alt](pic.png)",
       R"([{"insert":"site","attributes":{"link":"https://x.org"}},{"insert":" "},{"insert":{"image":"pic.png"}},{"insert":"\n"}])"},
      {"table", "| a | b |\n|---|---|\n| c | d |\n",
       R"([{"insert":"a","attributes":{"bold":true}},{"insert":"\t"},{"insert":"b","attributes":{"bold":true}},)"
       R"({"insert":"\nc\td\n"}])"},
      {"entities and raw html", "a &amp; &#x2713;\n\n<div>in <b>html</b></div>\n",
       R"([{"insert":"a & ✓\nin "},{"insert":"html","attributes":{"bold":true}},{"insert":"\n"}])"},
      {"hard break", "a  \nb", R"([{"insert":"a\nb\n"}])"},
      {"nothing", "\n\n", "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(deltaToJsonText(markdownToDelta(c.markdown)), c.expected) << c.name;
}

// md4c does not always pair its callbacks: in "![]([)]()" it ends a link it
// never began. The converter keeps the image every reader shows and the
// text around it (cmark-gfm agrees on the image and its source).
TEST(MarkdownToDeltaTest, CallbacksTheParserDoesNotPairChangeNothing) {
  // The unpaired link end must not disturb state on either side: the second case has a finished
  // link before it, and the third expects bold and a new link to work after it.
  const Case cases[] = {
      {"a link ended that never began", "![]([)]()", R"([{"insert":{"image":"["}},{"insert":"\n"}])"},
      {"after a real link", "[x](y) ![]([)]()",
       R"([{"insert":"x","attributes":{"link":"y"}},{"insert":" "},{"insert":{"image":"["}},{"insert":"\n"}])"},
      {"and text after it", "![]([)]()\n\n**b** [c](d)",
       R"([{"insert":{"image":"["}},{"insert":"\n"},{"insert":"b","attributes":{"bold":true}},{"insert":" "},)"
       R"({"insert":"c","attributes":{"link":"d"}},{"insert":"\n"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(deltaToJsonText(markdownToDelta(c.markdown)), c.expected) << c.name;
  // "%5B" is "[" percent-encoded, so the other tool sees the same image source as the cases above.
  // The program is looked up on the PATH and must be installed.
  EXPECT_NE(test::runTool({"cmark-gfm"}, "![]([)]()").find("<img src=\"%5B\""), std::string::npos);
}

TEST(MarkdownToDeltaTest, FilesWrittenByOthersLoseNoText) {
  const char* files[] = {
      "/usr/share/doc/ccache/README.md",
      "/usr/share/doc/libgtk-3-dev/README.md",
      "/usr/share/doc/git/README.md",
      "/usr/share/doc/libglib2.0-0/README.md",
  };
  for (const char* file : files) {
    const std::string markdown = test::readFile(file);
    // The extensions turn on tables, strikethrough, task lists and bare links, and --unsafe keeps
    // raw HTML, which cmark-gfm would otherwise leave out. Without these flags the two texts could
    // differ though nothing was lost.
    const std::string html = test::runTool(
        {"cmark-gfm", "--unsafe", "-e", "table", "-e", "strikethrough", "-e", "tasklist", "-e", "autolink"}, markdown);
    const Delta d = markdownToDelta(markdown);
    // A file read as empty would give two equal empty texts below; a minimum number of operations
    // rules that out.
    EXPECT_GT(d.ops().size(), 10u) << file;
    // The Markdown reaches the comparison by two routes: our delta to plain text, and cmark-gfm's
    // HTML through the Python parser.
    EXPECT_EQ(test::withoutSpace(deltaToPlainText(d)), test::htmlTextByPython(html)) << file;
  }
}

}  // namespace
}  // namespace qiv
