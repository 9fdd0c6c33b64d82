/*
 * Fills a TaskStoreReaders with functions that answer from fixed or captured values without using
 * the database they are given, then overrides the provider with it.
 */
#include "presentation/widgets/status_bar_test_readers.h"

#include "presentation/providers/task_providers.h"

namespace qiv::test {

void overrideStatusBarReaders(ProviderContainer& container, std::string start, std::optional<std::string> end,
                              std::int64_t attachments) {
  TaskStoreReaders readers;
  readers.taskById = [](QivDatabase&, std::int64_t) -> std::optional<Task> { return std::nullopt; };
  // Captured by copy, as the reader outlives this call; without an end the entry counts as
  // running.
  readers.timelineForTask = [start, end](QivDatabase&, std::int64_t id) {
    return std::vector<TimelineEntry>{TimelineEntry{1, id, "w", start, end, start, 0}};
  };
  readers.attachmentCount = [attachments](QivDatabase&, std::int64_t) { return attachments; };
  readers.attachmentsForTask = [](QivDatabase&, std::int64_t) { return std::vector<FileEntry>(); };
  container.overrideWith(taskStoreReadersProvider, readers);
}

}  // namespace qiv::test
