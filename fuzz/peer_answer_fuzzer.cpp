// What another device on the network answers: the readers of its vector,
// its changes and its stream hashes refuse what they cannot take with
// SyncFormatError and nothing else, and a Range header is read or refused.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "data/services/peer/peer_api_client.h"
#include "data/services/peer/peer_protocol.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_format_error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qiv::RelayResponse answer;
  answer.status = 200;
  answer.body.assign(data, data + size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    qiv::PeerApiClient::readVectorAnswer(answer);
  } catch (const qiv::SyncFormatError&) {
  }
  try {
    qiv::PeerApiClient::readChangesAnswer(answer);
  } catch (const qiv::SyncFormatError&) {
  }
  try {
    qiv::SyncApiClient::parseStreamHashes(text);
  } catch (const qiv::SyncFormatError&) {
  }
  try {
    if (const auto range = qiv::PeerProtocol::parseRange(text.substr(0, text.find('\n')), 1 << 20)) {
      if (range->start < 0 || range->end < range->start || range->end >= (1 << 20)) std::abort();
    }
  } catch (const std::out_of_range&) {
  }
  return 0;
}
