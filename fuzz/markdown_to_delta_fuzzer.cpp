// A pasted or imported Markdown file: whatever md4c reports, in whatever
// order, the converter answers a document the note store takes back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/delta/delta.h"
#include "core/delta/markdown_to_delta.h"
#include "core/delta/note_document.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view markdown(reinterpret_cast<const char*>(data), size);
  const qiv::Delta delta = qiv::markdownToDelta(markdown);
  QIV_FUZZ_CHECK(qiv::documentFromJson(qiv::documentToJson(delta)).has_value());
  return 0;
}
