// What a failed audio step tells the user: the reason in words, while the
// raw detail (the engine's error kind and native code) goes to the log.
// Main loop only (it logs through GLib).
#pragma once

#include <exception>
#include <string>

namespace qiv {

// The reason `error` gives, in words a user reads after a screen's own
// prefix ("The microphone would not open: "); never the engine's type name.
// Logs the full text of `error` once.
std::string audioFailureText(const std::exception& error);

// The same for an error in flight; "an unknown error" for one that is not
// a std::exception.
std::string audioFailureText(std::exception_ptr error);

}  // namespace qiv
