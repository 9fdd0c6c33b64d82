#include "domain/entities/history_entity_type.h"

#include <gtest/gtest.h>

namespace qiv {
namespace {

TEST(HistoryEntityTypeTest, NamesRoundTripAndUnknownNamesGiveNone) {
  for (const auto& [type, name] : {std::pair{HistoryEntityType::task, "task"},
                                   std::pair{HistoryEntityType::file, "file"},
                                   std::pair{HistoryEntityType::timeline, "timeline"}}) {
    EXPECT_EQ(historyEntityTypeName(type), name);
    EXPECT_EQ(historyEntityTypeFromName(name), type);
  }
  EXPECT_EQ(historyEntityTypeFromName("Task"), std::nullopt);
  EXPECT_EQ(historyEntityTypeFromName(""), std::nullopt);
}

}  // namespace
}  // namespace qiv
