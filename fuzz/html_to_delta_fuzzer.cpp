// Pasted HTML: whatever the page, the converter answers a document the note
// store takes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/delta/delta.h"
#include "core/delta/html_to_delta.h"
#include "core/delta/note_document.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  if (const std::optional<qiv::Delta> delta = qiv::htmlToDelta(html)) {
    QIV_FUZZ_CHECK(qiv::documentFromJson(qiv::documentToJson(*delta)).has_value());
  }
  return 0;
}
