/*
 * Feeds Markdown to md4c and turns its callbacks into LineWriter calls. md4c reports events
 * instead of a tree, so the open blocks and spans are kept in counters and stacks that an enter
 * raises and a leave lowers. Line attributes are read from that state when a line is broken and
 * inline attributes when text is written, so a line has to be ended before the state of its block
 * changes. Raw HTML blocks are gathered as text, converted by htmlToDelta when they close, and
 * copied into the same writer op by op.
 */
#include "core/delta/markdown_to_delta.h"

#include <md4c.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/delta/html_to_delta.h"
#include "core/delta/line_writer.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

using delta_internal::LineWriter;

// md4c's strings are not zero-terminated, so the size has to be used. The copy lets a link target
// outlive the callback that delivered it.
std::string attributeText(const MD_ATTRIBUTE& a) { return std::string(a.text, a.size); }

// md4c does not always pair its callbacks (it ends a link it never began in
// "![]([)]()"): a leave without its enter changes nothing.
void leave(int& count) {
  if (count > 0) --count;
}
void leave(std::vector<std::string>& stack) {
  if (!stack.empty()) stack.pop_back();
}

// The character an entity names: numeric ones and the few named ones
// Markdown texts use; any other stays as written.
std::string decodeEntity(std::string_view entity) {
  // The entity comes with its "&" and ";". For "&#65;" the digits start at 2 and are 5 - 3 = 2
  // long, giving "65"; for "&#x41;" they start at 3 and are 6 - 4 = 2 long, giving hexadecimal 41,
  // the same "A".
  if (entity.size() > 3 && entity[1] == '#') {
    const bool hex = entity[2] == 'x' || entity[2] == 'X';
    const std::string digits(entity.substr(hex ? 3 : 2, entity.size() - (hex ? 4 : 3)));
    const unsigned long code = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    std::string out;
    // Zero is no usable character and becomes the replacement character; strtoul also gives zero
    // when there are no digits, as in "&#x;".
    appendUtf8(out, code == 0 ? kReplacementCharacter : static_cast<char32_t>(code));
    return out;
  }
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"},
      {"&nbsp;", "\u00A0"}, {"&copy;", "\u00A9"}, {"&reg;", "\u00AE"}, {"&mdash;", "\u2014"},
      {"&ndash;", "\u2013"}, {"&hellip;", "\u2026"}};
  for (const auto& [name, value] : kNamed) {
    if (entity == name) return std::string(value);
  }
  return std::string(entity);
}

// Holds the parse state of one document, so each conversion needs a new object.
class Converter {
 public:
  Delta run(std::string_view markdown) {
    // Zeroed, because md4c expects unused callbacks to be null and the ABI version to be 0.
    MD_PARSER parser{};
    parser.flags = MD_DIALECT_GITHUB;
    // md4c takes C function pointers, which only lambdas without captures convert to. The object
    // therefore travels as the user data given to md_parse and is cast back in each callback.
    parser.enter_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Converter*>(self)->enterBlock(type, detail);
    };
    parser.leave_block = [](MD_BLOCKTYPE type, void* detail, void* self) {
      return static_cast<Converter*>(self)->leaveBlock(type, detail);
    };
    parser.enter_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Converter*>(self)->enterSpan(type, detail);
    };
    parser.leave_span = [](MD_SPANTYPE type, void* detail, void* self) {
      return static_cast<Converter*>(self)->leaveSpan(type, detail);
    };
    parser.text = [](MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* self) {
      return static_cast<Converter*>(self)->text(type, std::string_view(text, size));
    };
    const std::string input = sanitizeUtf8(markdown);
    md_parse(input.data(), static_cast<MD_SIZE>(input.size()), &parser, this);
    writer_.breakLine(lineAttributes(), false);
    return writer_.take();
  }

 private:
  struct ListLevel {
    std::string kind;
  };

  // Follows the same scheme as the HTML converter: the innermost item names the list value, and
  // the indent is one less than the number of open lists.
  DeltaJson lineAttributes() const {
    DeltaJson a = DeltaJson::object();
    if (header_ > 0) a["header"] = header_;
    if (!item_.empty()) {
      a["list"] = item_.back();
      if (lists_.size() > 1) a["indent"] = static_cast<int>(lists_.size() - 1);
    }
    if (code_) a["code-block"] = true;
    if (quote_ > 0) a["blockquote"] = true;
    return a.empty() ? DeltaJson() : a;
  }

  DeltaJson inlineAttributes() const {
    DeltaJson a = DeltaJson::object();
    if (bold_ > 0) a["bold"] = true;
    if (italic_ > 0) a["italic"] = true;
    if (underline_ > 0) a["underline"] = true;
    if (strike_ > 0) a["strike"] = true;
    if (codeSpan_ > 0) a["code"] = true;
    if (!links_.empty()) a["link"] = links_.back();
    return a.empty() ? DeltaJson() : a;
  }

  int enterBlock(MD_BLOCKTYPE type, void* detail) {
    // Runs before the switch, so text ahead of the new block ends with the old state: in "- a"
    // with a nested "- b", the line "a" is closed while one list is open and gets no indent. Cells
    // are excepted because a row stays on one line.
    if (type != MD_BLOCK_TD && type != MD_BLOCK_TH) writer_.breakLine(lineAttributes(), false);
    switch (type) {
      case MD_BLOCK_UL: lists_.push_back("bullet"); break;
      case MD_BLOCK_OL: lists_.push_back("ordered"); break;
      case MD_BLOCK_LI: {
        const auto* li = static_cast<const MD_BLOCK_LI_DETAIL*>(detail);
        std::string kind = lists_.empty() ? "bullet" : lists_.back();
        // A task mark replaces the kind of the enclosing list, so a numbered task item becomes a
        // checklist item too.
        if (li->is_task) kind = (li->task_mark == 'x' || li->task_mark == 'X') ? "checked" : "unchecked";
        item_.push_back(kind);
        break;
      }
      case MD_BLOCK_H: header_ = static_cast<int>(static_cast<const MD_BLOCK_H_DETAIL*>(detail)->level); break;
      case MD_BLOCK_QUOTE: ++quote_; break;
      case MD_BLOCK_CODE:
        code_ = true;
        // Must follow the line above, since the writer stores these attributes as they are now:
        // "code-block" plus the list or quote around it. They go on each line break inside the
        // code.
        writer_.setKeptLineAttributes(lineAttributes());
        break;
      case MD_BLOCK_HTML: html_.clear(); inHtml_ = true; break;
      case MD_BLOCK_TD: case MD_BLOCK_TH:
        // Counts cells, not content, so a tab appears from the second cell on even if the first
        // was empty, and the columns stay aligned. The count starts again with each row.
        if (cellsInRow_++ > 0) writer_.text("\t", DeltaJson(), true);
        if (type == MD_BLOCK_TH) ++bold_;
        break;
      case MD_BLOCK_TR: cellsInRow_ = 0; break;
      default: break;
    }
    // A nonzero result from a callback would make md4c stop parsing.
    return 0;
  }

  int leaveBlock(MD_BLOCKTYPE type, void*) {
    switch (type) {
      case MD_BLOCK_CODE:
        // The code's last line break ended the block already.
        code_ = false;
        return 0;
      case MD_BLOCK_HTML:
        inHtml_ = false;
        // Converted only when the block is complete, because its text arrives in several callbacks
        // and a tag may span them.
        if (std::optional<Delta> converted = htmlToDelta(html_)) {
          writer_.breakLine(lineAttributes(), false);
          for (const DeltaOp& op : converted->ops()) {
            if (op.isEmbed()) {
              writer_.embed(op.embed, op.attributes);
            } else if (op.text == "\n") {
              // An op that is just a line break carries the attributes of the line it ends, so
              // they are passed on. Forced, to keep empty lines.
              writer_.breakLine(op.attributes, true);
            } else {
              // A text op can hold several lines: "a\nb\n" is written as "a", a break, "b", a
              // break. White space is kept here, as htmlToDelta has already collapsed it.
              std::string_view rest = op.text;
              while (!rest.empty()) {
                const std::size_t lineEnd = rest.find('\n');
                writer_.text(rest.substr(0, lineEnd), op.attributes, true);
                if (lineEnd == std::string_view::npos) break;
                writer_.breakLine(DeltaJson(), true);
                rest.remove_prefix(lineEnd + 1);
              }
            }
          }
        }
        return 0;
      case MD_BLOCK_TH: leave(bold_); return 0;
      case MD_BLOCK_TD: return 0;
      default: break;
    }
    // Ends the line while the block still counts as open. A heading needs this order: with header_
    // reset first, its line break would lose the "header" attribute.
    writer_.breakLine(lineAttributes(), false);
    switch (type) {
      case MD_BLOCK_UL: case MD_BLOCK_OL: leave(lists_); break;
      case MD_BLOCK_LI: leave(item_); break;
      case MD_BLOCK_H: header_ = 0; break;
      case MD_BLOCK_QUOTE: leave(quote_); break;
      default: break;
    }
    return 0;
  }

  int enterSpan(MD_SPANTYPE type, void* detail) {
    switch (type) {
      case MD_SPAN_EM: ++italic_; break;
      case MD_SPAN_STRONG: ++bold_; break;
      case MD_SPAN_U: ++underline_; break;
      case MD_SPAN_DEL: ++strike_; break;
      case MD_SPAN_CODE: ++codeSpan_; break;
      case MD_SPAN_A: links_.push_back(attributeText(static_cast<const MD_SPAN_A_DETAIL*>(detail)->href)); break;
      case MD_SPAN_IMG: {
        DeltaJson embed = DeltaJson::object();
        embed["image"] = attributeText(static_cast<const MD_SPAN_IMG_DETAIL*>(detail)->src);
        // Written on entry, when the source is known. Until the matching leave, image_ makes
        // text() drop the alternative text.
        writer_.embed(std::move(embed), DeltaJson());
        ++image_;
        break;
      }
      default: break;
    }
    return 0;
  }

  int leaveSpan(MD_SPANTYPE type, void*) {
    switch (type) {
      case MD_SPAN_EM: leave(italic_); break;
      case MD_SPAN_STRONG: leave(bold_); break;
      case MD_SPAN_U: leave(underline_); break;
      case MD_SPAN_DEL: leave(strike_); break;
      case MD_SPAN_CODE: leave(codeSpan_); break;
      case MD_SPAN_A: leave(links_); break;
      case MD_SPAN_IMG: leave(image_); break;
      default: break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE type, std::string_view text) {
    // Comes before the switch because HTML blocks arrive as MD_TEXT_HTML, which is dropped below
    // for inline tags.
    if (inHtml_) {
      html_ += text;
      return 0;
    }
    if (image_ > 0) return 0;  // the alternative text; the image shows itself
    switch (type) {
      case MD_TEXT_BR: writer_.breakLine(lineAttributes(), true); break;
      // A line end within a paragraph is only a space, and a collapsible one: "a" and "b" on two
      // lines become "a b".
      case MD_TEXT_SOFTBR: writer_.text(" ", inlineAttributes(), false); break;
      case MD_TEXT_HTML: break;  // inline tags carry no text of their own
      case MD_TEXT_NULLCHAR: writer_.text("\uFFFD", inlineAttributes(), code_); break;
      // Kept as written, so a space spelled "&#32;" is not collapsed with its neighbours.
      case MD_TEXT_ENTITY: writer_.text(decodeEntity(text), inlineAttributes(), true); break;
      // Code keeps its white space. In a code block, the line breaks in the text then end lines
      // with the attributes stored in enterBlock.
      default: writer_.text(text, inlineAttributes(), code_ || type == MD_TEXT_CODE); break;
    }
    return 0;
  }

  LineWriter writer_;
  std::vector<std::string> lists_;
  std::vector<std::string> item_;
  std::vector<std::string> links_;
  std::string html_;
  bool inHtml_ = false;
  bool code_ = false;
  // Counters instead of flags because spans nest: strong text in a table heading takes bold_ to 2,
  // and leaving it returns to 1, so the rest of the heading stays bold.
  int header_ = 0, quote_ = 0, bold_ = 0, italic_ = 0, underline_ = 0, strike_ = 0, codeSpan_ = 0, image_ = 0;
  int cellsInRow_ = 0;
};

}  // namespace

Delta markdownToDelta(std::string_view markdown) { return Converter().run(markdown); }

}  // namespace qiv
