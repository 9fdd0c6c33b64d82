/*
 * Parses HTML with Gumbo and replays its tree as calls on a LineWriter, which builds the Delta.
 * The walk goes depth first and hands a Context down by copy, so formatting ends with the element
 * that set it. Text takes the context's inline attributes when it is written, while line
 * attributes are given only when the line is broken, because a Delta keeps them on the line break.
 * Block elements therefore break the line twice: on entry with the outer attributes, on exit with
 * their own. The tree belongs to Gumbo's output, which must live until the walk is over.
 */
#include "core/delta/html_to_delta.h"

#include <gumbo.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/delta/css_declarations.h"
#include "core/delta/line_writer.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

using delta_internal::LineWriter;

// Deeper nesting is flattened: a pasted page must not exhaust the stack.
constexpr int kMaxDepth = 400;

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through untouched.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Null means the attribute is absent; one written without a value, such as a bare "checked", gives
// an empty string. The pointer leads into the parse tree and dies with it.
const char* attributeOf(const GumboElement& element, const char* name) {
  const GumboAttribute* a = gumbo_get_attribute(&element.attributes, name);
  return a != nullptr ? a->value : nullptr;
}

// "rgb(255, 0, 10)" as "#ff000a"; other colours as written.
std::string cssColour(const std::string& value) {
  int r = 0, g = 0, b = 0;
  const std::string v = lower(value);
  // %d skips white space before a number, and a blank in a pattern matches any run of it, even
  // none, so the second form of each pair also takes blanks before the commas. Alpha is ignored:
  // "rgba(255,0,0,0.5)" gives "#ff0000". Percentages stop the scan early and are returned as
  // written.
  if ((std::sscanf(v.c_str(), "rgb(%d,%d,%d)", &r, &g, &b) == 3 ||
       std::sscanf(v.c_str(), "rgb( %d , %d , %d )", &r, &g, &b) == 3 ||
       std::sscanf(v.c_str(), "rgba(%d,%d,%d", &r, &g, &b) == 3 ||
       std::sscanf(v.c_str(), "rgba( %d , %d , %d", &r, &g, &b) == 3) &&
      r >= 0 && r <= 255 && g >= 0 && g <= 255 && b >= 0 && b <= 255) {
    // The range check above keeps each part to two digits, so "#", six digits and the terminator
    // fill the eight bytes exactly.
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%02x%02x%02x", r, g, b);
    return hex;
  }
  return value;
}

// True for values that bring no colour of their own; applyStyle then leaves an inherited colour in
// place. The rgba forms are compared as prefixes.
bool isTransparent(const std::string& value) {
  const std::string v = lower(value);
  return v == "transparent" || v == "inherit" || v == "initial" || v.find("rgba(0, 0, 0, 0)") == 0 ||
         v.find("rgba(0,0,0,0)") == 0;
}

// Takes the name before the first comma, without quotes or outer blanks: "'Open Sans', Arial"
// gives "Open Sans". The result can be empty, as for ", Arial".
std::string firstFontFamily(const std::string& value) {
  std::string family = value.substr(0, value.find(','));
  std::string out;
  for (char c : family) {
    if (c != '"' && c != '\'') out.push_back(c);
  }
  while (!out.empty() && out.front() == ' ') out.erase(out.begin());
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// Tags that start and end a line. TD and TH are left out on purpose: the cells of a row share one
// line and are parted by tabs in element().
bool isBlock(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_P: case GUMBO_TAG_DIV: case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3:
    case GUMBO_TAG_H4: case GUMBO_TAG_H5: case GUMBO_TAG_H6: case GUMBO_TAG_LI: case GUMBO_TAG_UL:
    case GUMBO_TAG_OL: case GUMBO_TAG_BLOCKQUOTE: case GUMBO_TAG_PRE: case GUMBO_TAG_TABLE:
    case GUMBO_TAG_TR: case GUMBO_TAG_SECTION: case GUMBO_TAG_ARTICLE: case GUMBO_TAG_HEADER:
    case GUMBO_TAG_FOOTER: case GUMBO_TAG_NAV: case GUMBO_TAG_ASIDE: case GUMBO_TAG_MAIN:
    case GUMBO_TAG_ADDRESS: case GUMBO_TAG_DL: case GUMBO_TAG_DT: case GUMBO_TAG_DD:
    case GUMBO_TAG_FIGURE: case GUMBO_TAG_FIGCAPTION: case GUMBO_TAG_HR: case GUMBO_TAG_FORM:
    case GUMBO_TAG_FIELDSET: case GUMBO_TAG_DETAILS: case GUMBO_TAG_SUMMARY: case GUMBO_TAG_CAPTION:
    case GUMBO_TAG_CENTER: case GUMBO_TAG_BODY: case GUMBO_TAG_THEAD: case GUMBO_TAG_TBODY:
    case GUMBO_TAG_TFOOT:
      return true;
    default:
      return false;
  }
}

// Tags dropped with everything below them, text included. The flat walk for deep nesting asks here
// too, so both ways skip the same content.
bool isSkipped(GumboTag tag) {
  switch (tag) {
    case GUMBO_TAG_HEAD: case GUMBO_TAG_SCRIPT: case GUMBO_TAG_STYLE: case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEMPLATE: case GUMBO_TAG_NOSCRIPT: case GUMBO_TAG_META: case GUMBO_TAG_LINK:
    case GUMBO_TAG_IFRAME: case GUMBO_TAG_OBJECT: case GUMBO_TAG_SELECT: case GUMBO_TAG_BUTTON:
      return true;
    default:
      return false;
  }
}

// What a node inherits from its ancestors. element() changes a copy, so siblings do not see each
// other's formatting; the one write to the parent's context is for checkboxes.
struct Context {
  DeltaJson inlineAttributes = DeltaJson::object();
  std::vector<std::string> lists;  // "ordered" or "bullet", outermost first
  std::string listItem;            // the list value of the item being read
  int header = 0;
  bool blockquote = false;
  bool code = false;  // inside <pre>
};

class Converter {
 public:
  // Usable once, since take() moves the document out of the writer. The break before it ends a
  // last line that no block element closed, and adds nothing if that line is empty.
  Delta run(const GumboNode* root) {
    Context context;
    walk(root, context, 0);
    writer_.breakLine(lineAttributes(context), false);
    return writer_.take();
  }

 private:
  // Builds the attributes for a line break from the whole context, so an item inside a quote
  // carries both "list" and "blockquote". Gives null, not an empty object, when nothing applies.
  DeltaJson lineAttributes(const Context& c) const {
    DeltaJson a = DeltaJson::object();
    if (c.header > 0) a["header"] = c.header;
    if (!c.listItem.empty()) {
      a["list"] = c.listItem;
      // The outermost list has no indent: one open list writes nothing, three open lists write 2.
      if (c.lists.size() > 1) a["indent"] = static_cast<int>(c.lists.size() - 1);
    }
    if (c.code) a["code-block"] = true;
    if (c.blockquote) a["blockquote"] = true;
    return a.empty() ? DeltaJson() : a;
  }

  // Runs after the tag has set its own attributes, so inline CSS wins: <b
  // style="font-weight:normal"> ends up not bold. Keywords are compared in lower case, but
  // colours, fonts and sizes are taken from the original value.
  void applyStyle(const char* style, DeltaJson& a) {
    if (style == nullptr) return;
    for (const auto& [name, value] : cssDeclarations(std::string_view(style))) {
      const std::string v = lower(value);
      if (name == "font-weight") {
        // atoi gives 0 for words, so keywords are tested by name. A value that is neither, such as
        // "inherit", changes nothing and the inherited weight stays.
        const int weight = std::atoi(v.c_str());
        if (v == "bold" || v == "bolder" || weight >= 600) {
          a["bold"] = true;
        } else if (v == "normal" || v == "lighter" || (weight > 0 && weight < 600)) {
          a.erase("bold");
        }
      } else if (name == "font-style") {
        if (v == "italic" || v == "oblique") {
          a["italic"] = true;
        } else if (v == "normal") {
          a.erase("italic");
        }
      } else if (name == "text-decoration" || name == "text-decoration-line") {
        // One value can name several decorations, so "underline line-through" sets both. Nothing
        // is erased here: "none" leaves a decoration set further out.
        if (v.find("underline") != std::string::npos) a["underline"] = true;
        if (v.find("line-through") != std::string::npos) a["strike"] = true;
      } else if (name == "color") {
        if (!isTransparent(value)) a["color"] = cssColour(value);
      } else if (name == "background-color" || name == "background") {
        // The shorthand can hold a picture instead of a plain colour; a value with url( is passed
        // over.
        if (!isTransparent(value) && v.find("url(") == std::string::npos) a["background"] = cssColour(value);
      } else if (name == "font-family") {
        if (std::string family = firstFontFamily(value); !family.empty()) a["font"] = family;
      } else if (name == "font-size") {
        a["size"] = value;
      }
    }
  }

  void image(const GumboElement& element, const Context& c) {
    const char* src = attributeOf(element, "src");
    if (src == nullptr || *src == '\0') return;
    DeltaJson embed = DeltaJson::object();
    embed["image"] = sanitizeUtf8(src);
    DeltaJson attributes = DeltaJson::object();
    std::optional<double> width;
    // imageWidthOf reads an attribute object, so the raw HTML value is wrapped in one under the
    // matching key. A width found in the CSS wins over the width attribute, which is read only
    // when the CSS gave none.
    if (const char* style = attributeOf(element, "style")) {
      DeltaJson probe = DeltaJson::object();
      probe["style"] = sanitizeUtf8(style);
      width = imageWidthOf(probe);
    }
    if (!width) {
      if (const char* w = attributeOf(element, "width")) {
        DeltaJson probe = DeltaJson::object();
        probe["width"] = sanitizeUtf8(w);
        width = imageWidthOf(probe);
      }
    }
    // Whichever source the width came from, it is stored as CSS under "style". Zero and negative
    // widths are left out.
    if (width && *width > 0) attributes["style"] = *styleWithWidth(std::nullopt, width);
    writer_.embed(std::move(embed), attributes.empty() ? DeltaJson() : attributes);
  }

  // Sends a node to its handler; comments and other kinds fall through and show nothing. The
  // context is passed by reference because a checkbox below may change the list value of its
  // parent.
  void walk(const GumboNode* node, Context& context, int depth) {
    switch (node->type) {
      case GUMBO_NODE_TEXT:
      case GUMBO_NODE_WHITESPACE:
      case GUMBO_NODE_CDATA: {
        const DeltaJson& a = context.inlineAttributes;
        // Line breaks inside preformatted text are made by the writer itself, so it must know the
        // line attributes before the text arrives. For "a\nb" the break after "a" already needs
        // "code-block".
        if (context.code) writer_.setKeptLineAttributes(lineAttributes(context));
        writer_.text(sanitizeUtf8(node->v.text.text), a.empty() ? DeltaJson() : a, context.code);
        return;
      }
      case GUMBO_NODE_DOCUMENT:
        for (unsigned i = 0; i < node->v.document.children.length; ++i) {
          walk(static_cast<const GumboNode*>(node->v.document.children.data[i]), context, depth + 1);
        }
        return;
      case GUMBO_NODE_ELEMENT:
      case GUMBO_NODE_TEMPLATE:
        element(node->v.element, context, depth);
        return;
      default:
        return;
    }
  }

  void element(const GumboElement& e, Context& outer, int depth) {
    const GumboTag tag = e.tag;
    if (isSkipped(tag)) return;
    if (tag == GUMBO_TAG_BR) {
      // Forced, so a second <br> in a row yields an empty line instead of vanishing.
      writer_.breakLine(lineAttributes(outer), true);
      return;
    }
    if (tag == GUMBO_TAG_IMG) {
      image(e, outer);
      return;
    }
    Context c = outer;
    DeltaJson& a = c.inlineAttributes;
    switch (tag) {
      case GUMBO_TAG_B: case GUMBO_TAG_STRONG: a["bold"] = true; break;
      case GUMBO_TAG_I: case GUMBO_TAG_EM: case GUMBO_TAG_CITE: case GUMBO_TAG_VAR: a["italic"] = true; break;
      case GUMBO_TAG_U: case GUMBO_TAG_INS: a["underline"] = true; break;
      case GUMBO_TAG_S: case GUMBO_TAG_STRIKE: case GUMBO_TAG_DEL: a["strike"] = true; break;
      case GUMBO_TAG_CODE: case GUMBO_TAG_KBD: case GUMBO_TAG_SAMP: case GUMBO_TAG_TT:
        // Inside <pre> the line is marked as code, so the inline mark is not set as well. The
        // <pre> case below erases it for the opposite nesting, <code> around <pre>.
        if (!c.code) a["code"] = true;
        break;
      case GUMBO_TAG_MARK: a["background"] = "#ffff00"; break;
      case GUMBO_TAG_A:
        // Empty targets and links within the page ("#top") set no link; the text itself is still
        // written.
        if (const char* href = attributeOf(e, "href"); href != nullptr && *href != '\0' && *href != '#') {
          a["link"] = sanitizeUtf8(href);
        }
        break;
      case GUMBO_TAG_FONT:
        if (const char* colour = attributeOf(e, "color")) a["color"] = sanitizeUtf8(colour);
        if (const char* face = attributeOf(e, "face")) a["font"] = firstFontFamily(sanitizeUtf8(face));
        break;
      case GUMBO_TAG_H1: case GUMBO_TAG_H2: case GUMBO_TAG_H3: case GUMBO_TAG_H4: case GUMBO_TAG_H5:
      case GUMBO_TAG_H6:
        // Relies on Gumbo numbering H1 to H6 one after another: H3 is two past H1 and gives 3.
        c.header = static_cast<int>(tag - GUMBO_TAG_H1) + 1;
        break;
      case GUMBO_TAG_UL: case GUMBO_TAG_OL: {
        std::string kind = tag == GUMBO_TAG_OL ? "ordered" : "bullet";
        if (const char* checked = attributeOf(e, "data-checked")) {
          // A checklist puts its state on the list element, and items without a mark of their own
          // take it from there.
          kind = std::strcmp(checked, "true") == 0 ? "checked" : "unchecked";
        }
        c.lists.push_back(kind);
        // Text that stands in the new list but outside an item must not inherit the list value of
        // the item around it.
        c.listItem.clear();
        break;
      }
      case GUMBO_TAG_LI:
        // The item's own data-checked wins over data-list, and both win over the kind of the list.
        // An item outside any list becomes a bullet.
        c.listItem = c.lists.empty() ? "bullet" : c.lists.back();
        if (const char* checked = attributeOf(e, "data-checked")) {
          c.listItem = std::strcmp(checked, "true") == 0 ? "checked" : "unchecked";
        } else if (const char* list = attributeOf(e, "data-list")) {
          c.listItem = sanitizeUtf8(list);
        }
        break;
      case GUMBO_TAG_BLOCKQUOTE: c.blockquote = true; break;
      case GUMBO_TAG_PRE: c.code = true; a.erase("code"); break;
      case GUMBO_TAG_INPUT:
        if (const char* type = attributeOf(e, "type"); type != nullptr && lower(type) == "checkbox") {
          // A checkbox at the start of an item makes it a checklist item.
          c.listItem = attributeOf(e, "checked") != nullptr ? "checked" : "unchecked";
          // An <input> has no text, and its line is ended later with the context of an enclosing
          // element, so the value goes into the direct parent's context. In <li><input
          // type="checkbox" checked>Milk</li> that is the item's own, and the line "Milk" ends as
          // "checked".
          outer.listItem = c.listItem;
        }
        return;
      default: break;
    }
    applyStyle(attributeOf(e, "style"), a);

    const bool block = isBlock(tag);
    // Ends the text ahead of the block with the attributes that applied to it. In
    // <ul><li>A<ul><li>B, entering the inner list ends "A" without an indent, while "B" later gets
    // indent 1. Unforced, so blocks that open together leave no empty lines.
    if (block) writer_.breakLine(lineAttributes(outer), false);
    const bool cell = tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH;
    // The tab goes between cells, hence only when the line holds something. It must be kept text,
    // as the writer would otherwise collapse it like any white space.
    if (cell && writer_.lineHasContent()) writer_.text("\t", DeltaJson(), true);
    if (depth < kMaxDepth) {
      for (unsigned i = 0; i < e.children.length; ++i) {
        walk(static_cast<const GumboNode*>(e.children.data[i]), c, depth + 1);
      }
    } else {
      // Too deep: keep the text, drop the structure; walked without
      // recursion.
      std::vector<const GumboNode*> pending;
      // Pushed from last to first because the stack is popped from its end; this restores document
      // order. The same holds for the children pushed below.
      for (unsigned i = e.children.length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(e.children.data[i - 1]));
      while (!pending.empty()) {
        const GumboNode* node = pending.back();
        pending.pop_back();
        if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE) {
          writer_.text(sanitizeUtf8(node->v.text.text), DeltaJson(), false);
        } else if (node->type == GUMBO_NODE_ELEMENT && !isSkipped(node->v.element.tag)) {
          const GumboVector& children = node->v.element.children;
          for (unsigned i = children.length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
        }
      }
    }
    // Adds nothing when an inner block has just ended the line: in
    // <blockquote><p>x</p></blockquote> the paragraph's break already carries the inherited quote.
    if (block) writer_.breakLine(lineAttributes(c), false);
  }

  LineWriter writer_;
};

// The part of clipboard HTML between its fragment markers, or the whole.
std::string_view fragmentOf(std::string_view html) {
  constexpr std::string_view kStart = "<!--StartFragment-->";
  constexpr std::string_view kEnd = "<!--EndFragment-->";
  const std::size_t start = html.find(kStart);
  if (start != std::string_view::npos) {
    const std::size_t from = start + kStart.size();
    // Without an end marker the fragment runs to the end of the input. The result is a view into
    // the caller's text, so nothing is copied here.
    const std::size_t end = html.find(kEnd, from);
    return html.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
  }
  // The clipboard header of another desktop ("Version:0.9 StartHTML:...")
  // ahead of the markup.
  if (html.substr(0, 8) == "Version:") {
    const std::size_t tag = html.find('<');
    if (tag != std::string_view::npos) return html.substr(tag);
  }
  return html;
}

}  // namespace

std::optional<Delta> htmlToDelta(std::string_view html) {
  // Gumbo keeps pointers into this buffer, so it has to outlive the parse output.
  const std::string text = sanitizeUtf8(fragmentOf(html));
  GumboOptions options = kGumboDefaultOptions;
  // Parse errors are not recorded: malformed markup is repaired by the parser and is no reason to
  // fail.
  options.max_errors = 0;
  GumboOutput* output = gumbo_parse_with_options(&options, text.data(), text.size());
  if (output == nullptr) return std::nullopt;
  Delta delta = Converter().run(output->root);
  gumbo_destroy_output(&options, output);
  return delta;
}

}  // namespace qiv
