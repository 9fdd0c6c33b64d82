// Keeps the outline's tree state (TreeUiState) inside the open database
// file, as JSON text in the property "ui_tree_state", so each file has its
// own and the state is never synced.
//
// Main loop only. Borrows the store, which must outlive it; the outline's
// tree controller makes one per store. Neither call ever throws: the state
// is a convenience, and losing it only means the tree starts collapsed.
#pragma once

#include <optional>

#include "data/services/tree_ui_state.h"

namespace qiv {

class QivDatabase;

class UiStateStore {
 public:
  // The property key the state is kept under.
  static constexpr const char* kPropertyKey = "ui_tree_state";

  explicit UiStateStore(QivDatabase& database) : database_(database) {}

  // The saved state; nullopt when none is saved, the text is empty, not
  // JSON or holds no state (TreeUiState::fromJson), or reading fails.
  std::optional<TreeUiState> load();

  // Saves `state`, replacing the one before; a failed write is dropped.
  void save(const TreeUiState& state);

 private:
  QivDatabase& database_;
};

}  // namespace qiv
