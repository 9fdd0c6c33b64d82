// Random UUIDs (version 4) for the world ids of tasks, attachments and time
// records. Any thread.
#pragma once

#include <string>
#include <string_view>

namespace qiv {

// A fresh UUID version 4 in its canonical lower-case text form
// (8-4-4-4-12 hex digits), from the OpenSSL random source. Throws
// std::runtime_error when the random source fails.
std::string generateUuidV4();

// True when `text` is a UUID in canonical form: 36 characters, hex digits
// (either case) in groups 8-4-4-4-12 separated by '-'. Any version.
bool isCanonicalUuid(std::string_view text);

}  // namespace qiv
