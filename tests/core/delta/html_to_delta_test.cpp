/*
 * Checks the conversion of HTML to note operations, from small snippets with exact results to
 * whole pages compared with another parser's text. Character formats are expected on the text
 * itself, and line formats such as headings, lists and quotes on the newline that ends the line.
 * The later tests cover clipboard wrappers, text loss on real pages and very deep nesting.
 */
#include "core/delta/html_to_delta.h"

#include <gtest/gtest.h>

#include "converter_peers.h"

namespace qiv {
namespace {

struct Case {
  const char* name;
  const char* html;
  const char* expected;
};

TEST(HtmlToDeltaTest, MapsStructureAndStyles) {
  // Each code line ends in its own formatted newline, so the pre block gives two. In the nested
  // list the outer item has no indent and the inner one has indent 1. White space collapses
  // outside pre, but a no-break space stays as U+00A0. A width of 33.4px is stored as 33px, and
  // font-weight:normal cancels the bold of its b element.
  const Case cases[] = {
      {"paragraphs and white space", "<p>  a\n  b </p><p>c</p>", R"([{"insert":"a b\nc\n"}])"},
      {"inline elements", "<p><b>b</b><i>i</i><u>u</u><s>s</s><code>c</code><a href=\"https://x.org\">l</a></p>",
       R"([{"insert":"b","attributes":{"bold":true}},{"insert":"i","attributes":{"italic":true}},)"
       R"({"insert":"u","attributes":{"underline":true}},{"insert":"s","attributes":{"strike":true}},)"
       R"({"insert":"c","attributes":{"code":true}},{"insert":"l","attributes":{"link":"https://x.org"}},{"insert":"\n"}])"},
      {"css styles",
       "<span style=\"font-weight:700;color:rgb(255, 0, 0);background-color:#ff0;font-family:'DejaVu Serif',serif;font-size:20px\">x</span>"
       "<b style=\"font-weight:normal\">n</b>",
       R"([{"insert":"x","attributes":{"bold":true,"color":"#ff0000","background":"#ff0","font":"DejaVu Serif","size":"20px"}},{"insert":"n\n"}])"},
      {"headings, quote, code",
       "<h1>T</h1><blockquote>q</blockquote><pre>a  b\nc</pre>",
       R"([{"insert":"T"},{"insert":"\n","attributes":{"header":1}},{"insert":"q"},{"insert":"\n","attributes":{"blockquote":true}},)"
       R"({"insert":"a  b"},{"insert":"\n","attributes":{"code-block":true}},{"insert":"c"},{"insert":"\n","attributes":{"code-block":true}}])"},
      {"nested lists as indents",
       "<ul><li>a<ul><li>b</li></ul></li></ul><ol><li>c</li></ol>",
       R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"b"},)"
       R"({"insert":"\n","attributes":{"list":"bullet","indent":1}},{"insert":"c"},{"insert":"\n","attributes":{"list":"ordered"}}])"},
      {"checklists", "<ul data-checked=\"true\"><li>done</li></ul><ul><li><input type=checkbox>open</li></ul>",
       R"([{"insert":"done"},{"insert":"\n","attributes":{"list":"checked"}},{"insert":"open"},{"insert":"\n","attributes":{"list":"unchecked"}}])"},
      {"line breaks and empty paragraphs", "a<br>b<p><br></p>c", R"([{"insert":"a\nb\n\nc\n"}])"},
      {"images with widths", "<p>x<img src=\"data:image/png;base64,AA\" width=\"120\"><img src=\"a.png\" style=\"width: 33.4px\"></p>",
       R"([{"insert":"x"},{"insert":{"image":"data:image/png;base64,AA"},"attributes":{"style":"width: 120px"}},)"
       R"({"insert":{"image":"a.png"},"attributes":{"style":"width: 33px"}},{"insert":"\n"}])"},
      // Widths past any screen are kept at the widest a note stores.
      {"a width of 10^23", "<img src=x width=99999999999999999999999>",
       R"([{"insert":{"image":"x"},"attributes":{"style":"width: 16384px"}},{"insert":"\n"}])"},
      {"hidden parts", "<head><title>t</title><style>p{}</style></head><body><script>x()</script>seen</body>",
       R"([{"insert":"seen\n"}])"},
      {"entities and bad bytes", "a &amp; b&nbsp;c \xFF", "[{\"insert\":\"a & b\u00A0c \uFFFD\\n\"}]"},
      {"table rows and cells", "<table><tr><td>a</td><td>b</td></tr><tr><td>c</td></tr></table>",
       R"([{"insert":"a\tb\nc\n"}])"},
      {"nothing", "<div> </div>", "[]"},
  };
  for (const Case& c : cases) {
    std::optional<Delta> d = htmlToDelta(c.html);
    // The result is optional, so it must hold a value before it is dereferenced below.
    ASSERT_TRUE(d) << c.name;
    EXPECT_EQ(deltaToJsonText(*d), c.expected) << c.name;
  }
}

TEST(HtmlToDeltaTest, ClipboardHtmlIsCutToItsFragment) {
  // As browsers put a selection on the clipboard.
  const char* clipboard =
      "<html><body>\n<!--StartFragment--><b style=\"color: rgb(0, 0, 0);\">Hi</b> there"
      "<!--EndFragment-->\n</body></html>";
  // The line breaks between body and the markers are outside the fragment and leave no trace,
  // while the space before "there" is inside it and stays.
  EXPECT_EQ(deltaToJsonText(*htmlToDelta(clipboard)),
            R"([{"insert":"Hi","attributes":{"bold":true,"color":"#000000"}},{"insert":" there\n"}])");
  // The markup begins at byte 55 of 89, not at the 105 the header names. The expected "x" shows
  // that the header lines are left out without relying on that offset.
  const char* header =
      "Version:0.9\r\nStartHTML:0000000105\r\nEndHTML:0000000200\r\n<html><body><p>x</p></body></html>";
  EXPECT_EQ(deltaToJsonText(*htmlToDelta(header)), R"([{"insert":"x\n"}])");
}

TEST(HtmlToDeltaTest, PagesWrittenByOthersLoseNoText) {
  // These pages must be installed: readFile fails the test when one cannot be opened.
  const char* pages[] = {
      "/usr/share/doc/ccache/manual.html",
      "/usr/share/doc/python3/python-policy.html",
  };
  for (const char* page : pages) {
    const std::string html = test::readFile(page);
    std::optional<Delta> d = htmlToDelta(html);
    ASSERT_TRUE(d) << page;
    // Guards against an empty or collapsed result, which the text comparison alone would not
    // describe well.
    EXPECT_GT(d->ops().size(), 100u) << page;
    // White space is removed on both sides because line breaks and tabs made from blocks and cells
    // need not match the Python text.
    EXPECT_EQ(test::withoutSpace(deltaToPlainText(*d)), test::htmlTextByPython(html)) << page;
  }
}

TEST(HtmlToDeltaTest, DeepNestingKeepsTheText) {
  std::string html;
  // None of the 6000 elements is closed, so the text sits at the bottom of the nesting and must
  // neither be dropped nor exhaust the stack.
  for (int i = 0; i < 3000; ++i) html += "<div><span>";
  html += "deep";
  EXPECT_EQ(test::withoutSpace(deltaToPlainText(*htmlToDelta(html))), "deep");
}

}  // namespace
}  // namespace qiv
