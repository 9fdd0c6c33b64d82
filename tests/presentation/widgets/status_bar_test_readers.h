// Store readers for the status bar test, kept in a file of their own: the
// task families' header brings the task record, whose name the coroutine
// type shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "presentation/providers/provider_container.h"

namespace qiv::test {

// Every task has one record starting at `start` (ending at `end`, or
// running) and `attachments` attachments.
void overrideStatusBarReaders(ProviderContainer& container, std::string start, std::optional<std::string> end,
                              std::int64_t attachments);

}  // namespace qiv::test
