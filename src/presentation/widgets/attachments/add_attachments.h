// Adding files to a task as attachments. The attachment views follow the
// store's commits, so nothing here tells them. Main loop only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/async/task.h"

namespace qiv {

class ProviderContainer;

// Lets the user pick any number of files and stores each as an attachment
// of `taskId`; nothing when nothing is chosen.
[[nodiscard]] Task<void> addAttachments(ProviderContainer& container, std::int64_t taskId);

// Stores the local files `paths` in order as attachments of `taskId`. A file
// that cannot be read stops the run: what was stored before it stays and
// the application window says which file failed.
// Answers how many were stored.
[[nodiscard]] Task<std::size_t> storeFilesAsAttachments(ProviderContainer& container, std::int64_t taskId,
                                                       std::vector<std::string> paths);

// The most a file may hold to be stored as an attachment: its bytes live in
// one row of the store and are written in one go.
inline constexpr std::uintmax_t kMaxAttachmentBytes = 128u << 20;

// The bytes of the local file `path`, read in slices with a main-loop turn
// between them. Fails with the reason ("cannot open the file", "the file
// is larger than 128 MB", ...).
[[nodiscard]] Task<std::vector<std::uint8_t>> readAttachmentFile(std::string path);

}  // namespace qiv
