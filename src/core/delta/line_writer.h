// Builds a document line by line for the HTML and Markdown converters:
// white space collapsed the way browsers lay text out (unless kept, as in
// code), a line break added only after a line that holds something.
// Internal to core/delta.
#pragma once

#include <string>
#include <string_view>

#include "core/delta/delta.h"

namespace qiv::delta_internal {

class LineWriter {
 public:
  // Appends running text with `attributes`; unless `keepSpace`, runs of
  // white space become one space, dropped at the start of a line and
  // before its end.
  void text(std::string_view text, const DeltaJson& attributes, bool keepSpace) {
    if (keepSpace) {
      flushSpace();
      std::size_t start = 0;
      while (start <= text.size()) {
        const std::size_t lineEnd = text.find('\n', start);
        std::string_view piece = text.substr(start, lineEnd == std::string_view::npos ? std::string_view::npos
                                                                                    : lineEnd - start);
        if (!piece.empty()) {
          delta_.insert(piece, attributes);
          hasContent_ = true;
        }
        if (lineEnd == std::string_view::npos) break;
        breakLine(keptLineAttributes_, true);
        start = lineEnd + 1;
      }
      return;
    }
    std::string run;
    for (char c : text) {
      const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
      if (blank) {
        if (!run.empty()) {
          emit(run, attributes);
          run.clear();
        }
        if (hasContent_ && !pendingSpace_) {
          pendingSpace_ = true;
          spaceAttributes_ = attributes;
        }
      } else {
        run.push_back(c);
      }
    }
    if (!run.empty()) emit(run, attributes);
  }

  void embed(DeltaJson value, const DeltaJson& attributes) {
    flushSpace();
    delta_.insertEmbed(std::move(value), attributes);
    hasContent_ = true;
  }

  // Ends the current line with `lineAttributes` when it holds something, or
  // always when `force` (an explicit break).
  void breakLine(const DeltaJson& lineAttributes, bool force) {
    pendingSpace_ = false;
    if (!hasContent_ && !force) return;
    delta_.insert("\n", lineAttributes);
    hasContent_ = false;
  }

  // The line attributes that line breaks inside kept text (code) carry.
  void setKeptLineAttributes(DeltaJson attributes) { keptLineAttributes_ = std::move(attributes); }

  bool lineHasContent() const { return hasContent_; }
  Delta take() { return std::move(delta_); }

 private:
  void emit(const std::string& run, const DeltaJson& attributes) {
    flushSpace();
    delta_.insert(run, attributes);
    hasContent_ = true;
  }
  void flushSpace() {
    if (pendingSpace_) delta_.insert(" ", spaceAttributes_);
    pendingSpace_ = false;
  }

  Delta delta_;
  DeltaJson keptLineAttributes_;
  DeltaJson spaceAttributes_;  // of the pending space
  bool hasContent_ = false;
  bool pendingSpace_ = false;
};

}  // namespace qiv::delta_internal
