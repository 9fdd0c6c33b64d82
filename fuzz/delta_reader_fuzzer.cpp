// A stored or received note body: the Delta reader, the document reader and
// the plain-text functions the search and the agent tools use. What the
// writers write, the readers read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/delta/delta.h"
#include "core/delta/note_document.h"
#include "core/utils/note_content.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<qiv::Delta> delta = qiv::deltaFromJsonText(text)) {
    const std::string written = qiv::deltaToJsonText(*delta);
    const std::optional<qiv::Delta> again = qiv::deltaFromJsonText(written);
    QIV_FUZZ_CHECK(again.has_value());
    QIV_FUZZ_CHECK(qiv::deltaToJsonText(*again) == written);
  }
  const qiv::Delta document = qiv::parseContentSync(text);
  const std::string stored = qiv::documentToJson(document);
  QIV_FUZZ_CHECK(qiv::documentFromJson(stored).has_value());
  const std::optional<std::string> content{std::string(text)};
  const std::string plain = qiv::extractPlaintext(content);
  qiv::contentIsPlain(content);
  qiv::extractSnippet(plain, text.substr(0, 16));
  return 0;
}
