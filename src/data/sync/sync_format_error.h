// The failure of reading a sync packet: JSON that is not a packet, a key
// missing or of the wrong type, a payload that inflates past its cap. The
// receiving side records such a packet as skipped at stage "parse". Any
// thread.
#pragma once

#include <stdexcept>

namespace qiv {

class SyncFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A payload past a cap of this device's own (it inflates too far): no fault
// of the packet, which another device or a later version may read, so the
// receiving side keeps it and tries it again rather than giving it up.
class SyncLimitError : public SyncFormatError {
 public:
  using SyncFormatError::SyncFormatError;
};

}  // namespace qiv
