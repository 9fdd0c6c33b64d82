// Sending one libsoup message and reading its whole answer, the way both
// the relay client and the peer client do: status, headers with names in
// lower case, and the body read in chunks up to a cap. Main loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libsoup/soup.h>

#include "core/async/cancellation.h"
#include "core/async/task.h"

namespace qiv {

// A response as a client saw it.
struct RelayResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::vector<std::uint8_t> body;

  // The header `name` (lower case); none when absent.
  std::optional<std::string> header(const std::string& name) const;
  std::string bodyText() const { return std::string(body.begin(), body.end()); }
};

// How a failure names the other end, e.g. "The sync server" or
// "The peer 10.0.0.2:4711"; `tooLarge` is the whole text for an answer
// above the cap.
struct HttpAnswerWording {
  std::string unreachable;  // "<unreachable> could not be reached: <reason>"
  std::string brokeOff;     // "<brokeOff>'s answer broke off: <reason>"
  std::string tooLarge;
};

// Sends `message` on `session` and reads the answer to its end. Throws
// SyncNetworkError when the other end cannot be reached, the answer breaks
// off, or its body grows past `maxBytes`; OperationCancelled when `cancel`
// fires, at once even while the other end keeps silent. `session` and `message`
// must outlive the call.
[[nodiscard]] Task<RelayResponse> sendAndReadAnswer(SoupSession* session, SoupMessage* message, std::size_t maxBytes,
                                                    HttpAnswerWording wording, CancelToken cancel = {});

}  // namespace qiv
