/*
 * Reads note content into a Delta, writes it back as JSON, and extracts or reduces what a Delta
 * holds. Content may be a JSON array of ops or HTML; the parser tries JSON first when the brackets
 * suggest it, then HTML, and falls back to a single line break. A document consists of inserts
 * only: reading JSON refuses anything else, while normalizing drops it.
 */
#include "core/delta/note_document.h"

#include <array>

#include "core/delta/html_to_delta.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

// Shared by the test and the removal below, so that whatever is detected is also stripped.
constexpr std::array<const char*, 4> kAppearance = {"color", "background", "font", "size"};

bool carriesAppearance(const DeltaJson& attributes) {
  if (!attributes.is_object()) return false;
  for (const char* key : kAppearance) {
    if (attributes.contains(key)) return true;
  }
  return false;
}

DeltaJson withoutAppearance(const DeltaJson& attributes) {
  // An op without attributes holds no object here. Null is also the result when nothing remains,
  // so no empty object is left behind.
  if (!attributes.is_object()) return nullptr;
  DeltaJson out = attributes;
  for (const char* key : kAppearance) out.erase(key);
  return out.empty() ? DeltaJson() : out;
}

std::string_view trimmedView(std::string_view text) {
  // ASCII white space suffices for the bracket test: JSON allows no other
  // around its values.
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

Delta normalizeDocument(const Delta& document) {
  Delta out;
  for (const DeltaOp& op : document.ops()) {
    if (!op.isInsert()) continue;
    DeltaOp copy = op;
    copy.attributes = canonicalAttributes(op.attributes);
    out.push(std::move(copy));
  }
  // The emptiness test guards back(). "Hi" becomes "Hi\n", an empty document "\n", and a closing
  // embed gets a line break after it.
  const bool endsWithBreak =
      !out.empty() && out.ops().back().isTextInsert() && out.ops().back().text.back() == '\n';
  if (!endsWithBreak) out.insert("\n");
  return out;
}

std::string documentToJson(const Delta& document) { return deltaToJsonText(normalizeDocument(document)); }

std::optional<Delta> documentFromJson(std::string_view text) {
  std::optional<Delta> delta = deltaFromJsonText(text);
  if (!delta) return std::nullopt;
  for (const DeltaOp& op : delta->ops()) {
    // Retains and deletes describe a change to a document, not a document, so one of them rejects
    // the whole text.
    if (!op.isInsert()) return std::nullopt;
  }
  return delta;
}

Delta parseContentSync(std::string_view content) {
  if (content.empty()) return Delta().insert("\n");
  const std::string_view trimmed = trimmedView(content);
  // A cheap test that spares most HTML a JSON parse. Text like "[x] buy [y]" passes it, fails as
  // JSON and is then read as HTML, from the untrimmed content.
  if (!trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']') {
    if (std::optional<Delta> document = documentFromJson(trimmed)) return std::move(*document);
  }
  if (std::optional<Delta> converted = htmlToDelta(content); converted && !converted->empty()) {
    return std::move(*converted);
  }
  return Delta().insert("\n");
}

Delta parseContentDirect(const std::optional<std::string>& content) {
  if (!content || content->empty()) return Delta().insert("\n");
  Delta delta = parseContentSync(*content);
  // The JSON branch returns its document without testing for emptiness, so that is done here.
  if (delta.empty()) return Delta().insert("\n");
  return delta;
}

// Embeds add nothing, so offsets in this text fall behind document positions after an image.
std::string deltaToPlainText(const Delta& delta) {
  std::string out;
  for (const DeltaOp& op : delta.ops()) {
    if (op.isTextInsert()) out += op.text;
  }
  return out;
}

bool hasAppearanceAttribute(const Delta& delta) {
  for (const DeltaOp& op : delta.ops()) {
    if (carriesAppearance(op.attributes)) return true;
  }
  return false;
}

Delta stripAppearanceAttributes(const Delta& delta) {
  if (!hasAppearanceAttribute(delta)) return delta;
  Delta out;
  for (const DeltaOp& op : delta.ops()) {
    DeltaOp copy = op;
    copy.attributes = withoutAppearance(op.attributes);
    out.push(std::move(copy));
  }
  return out;
}

}  // namespace qiv
