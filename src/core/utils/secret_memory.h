// Keeping secrets (passwords, key texts) out of freed memory and out of
// core dumps.
//
// Any thread.
#pragma once

#include <optional>
#include <string>

namespace qiv {

// Overwrites every byte of `secret`'s buffer, then empties it. Throws nothing.
void wipeSecret(std::string& secret) noexcept;
// The same for a held value; leaves `secret` empty (nullopt).
void wipeSecret(std::optional<std::string>& secret) noexcept;

// Sets this process's core-file limit to 0 so a crash never writes the
// secrets it holds to disk. False when the system refused.
bool disableCoreDumps() noexcept;

}  // namespace qiv
