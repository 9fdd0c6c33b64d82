// How the note editor pastes: keep the formatting, strip styling, or paste
// plain text. Stored by the value's name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

enum class PasteFormatting { keep, stripStyling, plainText };

inline const char* pasteFormattingName(PasteFormatting value) {
  switch (value) {
    case PasteFormatting::stripStyling: return "stripStyling";
    case PasteFormatting::plainText: return "plainText";
    case PasteFormatting::keep: break;
  }
  return "keep";
}

// The value named exactly `name`; keep for none or any other text.
inline PasteFormatting pasteFormattingFromName(const std::optional<std::string>& name) {
  if (name == "stripStyling") return PasteFormatting::stripStyling;
  if (name == "plainText") return PasteFormatting::plainText;
  return PasteFormatting::keep;
}

}  // namespace qiv
