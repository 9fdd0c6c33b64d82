// The base of test packet sources that serve packets only: they hold no
// blobs and cannot answer stream hashes, so both calls give none, as a
// source without them would. Subclasses supply the packets. Header-only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "data/sync/packet_source.h"

namespace qiv::test {

class BloblessPacketSource : public PacketSource {
 public:
  Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(std::string, std::int64_t,
                                                                            std::int64_t) override {
    co_return std::nullopt;
  }
  Task<std::optional<BlobSlice>> getBlobSlice(std::string, std::int64_t, std::int64_t) override {
    co_return std::nullopt;
  }
};

}  // namespace qiv::test
