// A decrypted packet from the relay or a peer: the streaming text reader and
// the document reader take the same packets and refuse the same ones, and a
// packet read back from its own text is the same packet.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/utils/bounded_json.h"
#include "data/sync/sync_format_error.h"
#include "data/sync/sync_packet.h"
#include "fuzz_check.h"

namespace {

template <typename Read>
std::optional<qiv::SyncPacket> attempt(Read read) {
  try {
    return read();
  } catch (const qiv::SyncFormatError&) {
    return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<qiv::SyncPacket> streamed = attempt([&] { return qiv::SyncPacket::deserialize(text); });
  const nlohmann::ordered_json document = qiv::parseBoundedJson<nlohmann::ordered_json>(text);
  if (!document.is_discarded()) {
    const std::optional<qiv::SyncPacket> read = attempt([&] { return qiv::SyncPacket::fromJson(document); });
    QIV_FUZZ_CHECK(read.has_value() == streamed.has_value());
    if (read) QIV_FUZZ_CHECK(*read == *streamed);
  }
  if (streamed) {
    const std::string written = streamed->serialize();
    const std::optional<qiv::SyncPacket> again = attempt([&] { return qiv::SyncPacket::deserialize(written); });
    QIV_FUZZ_CHECK(again.has_value());
    QIV_FUZZ_CHECK(again->serialize() == written);
    streamed->blobIds();
  }
  return 0;
}
