// Note bodies as Delta documents: the written form that notes are stored in
// and the rules by which a stored body is read back (a Delta JSON list, or
// older HTML). Pure functions; any thread; nothing throws except
// std::bad_alloc.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/delta/delta.h"

namespace qiv {

// The document in its written form: inserts only (retains and deletes are
// dropped), attributes in canonical order, adjacent text inserts with equal
// attributes merged, empty texts dropped, and a final line break appended
// unless the text already ends with one.
Delta normalizeDocument(const Delta& document);

// The note body text of a document: the compact JSON of
// normalizeDocument(document).
std::string documentToJson(const Delta& document);

// The document held by a stored JSON list of inserts, as it stands; nullopt
// when the text is no JSON list of valid operations or holds any retain or
// delete (such a list describes a change, not a document).
std::optional<Delta> documentFromJson(std::string_view text);

// A stored note body read into a document: empty text gives one "\n"; text
// that, trimmed, begins with "[" and ends with "]" and is a document (see
// documentFromJson) gives that document; anything else is read as HTML
// (htmlToDelta), and HTML that gives nothing is one "\n". The result may
// lack the final line break of the written form.
Delta parseContentSync(std::string_view content);

// As parseContentSync, with none or empty content, and a result without any
// operation, giving one "\n".
Delta parseContentDirect(const std::optional<std::string>& content);

// The text of every text insert, in order; embeds, retains and deletes add
// nothing.
std::string deltaToPlainText(const Delta& delta);

// Whether any operation carries "color", "background", "font" or "size".
bool hasAppearanceAttribute(const Delta& delta);

// `delta` without those four attributes: the same Delta when none carries
// one, else rebuilt with each operation's map reduced (empty text inserts
// dropped, embeds, retains and deletes kept), merging where maps become
// equal.
Delta stripAppearanceAttributes(const Delta& delta);

}  // namespace qiv
