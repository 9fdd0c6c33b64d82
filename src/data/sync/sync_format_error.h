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

}  // namespace qiv
