// Adding files to a task as attachments. Main loop only.
#pragma once

#include <cstdint>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// Lets the user pick any number of files and stores each as an attachment
// of `taskId`, then refreshes the attachment views; nothing when nothing
// is chosen. Until the attachment list lands, it picks nothing.
[[nodiscard]] Task<void> addAttachments(ProviderContainer& container, std::int64_t taskId);

}  // namespace qiv
