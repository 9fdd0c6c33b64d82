/*
 * Checks that the history entity types and their stored names convert both ways, and that other
 * names give no type.
 */
#include "domain/entities/history_entity_type.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(HistoryEntityTypeTest, NamesRoundTripAndUnknownNamesGiveNone) {
  for (const auto& [type, name] : {std::pair{domain::HistoryEntityType::task, "task"},
                                   std::pair{domain::HistoryEntityType::file, "file"},
                                   std::pair{domain::HistoryEntityType::timeline, "timeline"}}) {
    EXPECT_EQ(domain::historyEntityTypeName(type), name);
    EXPECT_EQ(domain::historyEntityTypeFromName(name), type);
  }
  // Matching is case-sensitive: "Task" is not "task", and is refused instead of being mapped to a
  // default.
  EXPECT_EQ(domain::historyEntityTypeFromName("Task"), std::nullopt);
  EXPECT_EQ(domain::historyEntityTypeFromName(""), std::nullopt);
}

}  // namespace
}  // namespace qiv
