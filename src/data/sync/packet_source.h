// Where the sync engine reads packets and blobs from, without knowing
// which source it has: the relay client (SyncApiClient) or a peer on the
// local network (peer sync's client). Main loop only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/async/task.h"
#include "data/database/sync_vector.h"

namespace qiv {

// One packet as a source holds it.
struct RemotePacket {
  std::string originDeviceId;
  std::int64_t counter = 0;
  std::vector<std::uint8_t> payload;  // the encrypted payload

  friend bool operator==(const RemotePacket&, const RemotePacket&) = default;
};

// One page of getChanges.
struct RemoteChanges {
  std::vector<RemotePacket> changes;
  bool hasMore = false;
};

// A piece of an encrypted blob.
struct BlobSlice {
  std::vector<std::uint8_t> bytes;
  std::int64_t offset = 0;            // where `bytes` start in the encrypted blob
  std::optional<std::int64_t> total;  // the whole blob's size when known
  bool ranged = false;                // the source answered with a part of the blob

  friend bool operator==(const BlobSlice&, const BlobSlice&) = default;
};

// The failure of a packet source: an HTTP status of 400 or more (401 for
// authentication) or a refusal of the client itself (status 0). The text
// form is "SyncApiException(<status>): <message>". Never carries a
// password, token or key.
class SyncApiException : public std::runtime_error {
 public:
  SyncApiException(std::string message, int statusCode)
      : std::runtime_error("SyncApiException(" + std::to_string(statusCode) + "): " + message),
        message_(std::move(message)),
        statusCode_(statusCode) {}

  const std::string& message() const { return message_; }
  int statusCode() const { return statusCode_; }

 private:
  std::string message_;
  int statusCode_;
};

// A source could not be reached or stopped answering: connection refused,
// time-out, a response cut short or larger than the client accepts.
class SyncNetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class PacketSource {
 public:
  // Callers ask for 100 packets a page and 512 KiB a blob slice.
  static constexpr std::int64_t kPageSize = 100;
  static constexpr std::int64_t kBlobSliceBytes = 524'288;

  virtual ~PacketSource() = default;

  // Names the source in journal runs and messages: "relay", or a peer's name.
  virtual std::string sourceName() const = 0;
  // Per origin the highest counter the source holds. Throws like
  // getChanges.
  [[nodiscard]] virtual Task<SyncVector> getVector() = 0;
  // One page of the packets the source holds beyond `have` (per origin the
  // highest counter the caller holds), in no guaranteed counter order;
  // hasMore when another page would give more. Throws SyncApiException or
  // SyncNetworkError.
  [[nodiscard]] virtual Task<RemoteChanges> getChanges(SyncVector have, std::int64_t limit) = 0;
  // Counter to payload hash of `device`'s packets with from <= counter <=
  // to that the source holds; none when it cannot answer. Throws like
  // getChanges.
  [[nodiscard]] virtual Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(
      std::string device, std::int64_t from, std::int64_t to) = 0;
  // The slice of encrypted blob `id` from `offset`; none when the source
  // does not hold the blob. Throws like getChanges.
  [[nodiscard]] virtual Task<std::optional<BlobSlice>> getBlobSlice(std::string id, std::int64_t length,
                                                                     std::int64_t offset) = 0;
};

}  // namespace qiv
