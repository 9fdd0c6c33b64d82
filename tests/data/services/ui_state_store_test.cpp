/*
 * Checks that the tree's expanded entries and selected path survive a trip through one database
 * property, kept there as JSON text. The tests either save through the store and read the raw
 * property, or plant raw text and load it, so each direction is pinned alone. Unusable text and a
 * closed database both load as nothing saved.
 */
#include "data/services/ui_state_store.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "data/database/qiv_database.h"
#include "support/temp_store.h"

namespace qiv {
namespace {

class UiStateStoreTest : public test::TempStoreTest {};

TEST_F(UiStateStoreTest, SavesTheStoredFormAndLoadsItBack) {
  UiStateStore store(db());
  EXPECT_EQ(store.load(), std::nullopt);

  const TreeUiState state{.expanded = {}, .selectedPath = {"top", "child"}};
  store.save(state);
  EXPECT_EQ(db().getProperty("ui_tree_state"), "{\"version\":1,\"expanded\":[],\"selectedPath\":[\"top\",\"child\"]}");
  EXPECT_EQ(store.load(), state);

  const TreeUiState next{.expanded = {"a", "b"}, .selectedPath = {"a"}};
  store.save(next);
  // A second store on the same database proves the state comes from the property, not from a field
  // of the first store.
  EXPECT_EQ(UiStateStore(db()).load(), next);
}

TEST_F(UiStateStoreTest, LoadsOnlyNonEmptyTextsAndNothingFromBadText) {
  struct Case {
    std::string stored;
    std::optional<TreeUiState> expected;
  };
  // Entries of the wrong kind drop out singly: "a", 3, "", null, "b" leaves a and b. A list of the
  // wrong type becomes empty, and two empty lists count as nothing saved.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"[\"a\"]", std::nullopt},
      {"{\"expanded\": [\"a\"", std::nullopt},
      {"\xff\xfe", std::nullopt},
      {"{\"version\": 1, \"expanded\": [], \"selectedPath\": []}", std::nullopt},
      {"{\"version\": 1}", std::nullopt},
      {"{\"expanded\": [\"a\", 3, \"\", null, \"b\"]}", TreeUiState{.expanded = {"a", "b"}, .selectedPath = {}}},
      {"{\"expanded\": \"a\", \"selectedPath\": [\"p\"], \"other\": 1}",
       TreeUiState{.expanded = {}, .selectedPath = {"p"}}},
  };
  UiStateStore store(db());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    db().setProperty("ui_tree_state", c.stored);
    EXPECT_EQ(store.load(), c.expected);
  }
}

TEST_F(UiStateStoreTest, AClosedStoreLoadsNothingAndDropsTheSave) {
  UiStateStore store(db());
  store.save(TreeUiState{.expanded = {"a"}, .selectedPath = {}});
  db().close();
  EXPECT_EQ(store.load(), std::nullopt);
  EXPECT_NO_THROW(store.save(TreeUiState{.expanded = {"b"}, .selectedPath = {}}));
}

}  // namespace
}  // namespace qiv
