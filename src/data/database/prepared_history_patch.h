// The history value of a note change, made before the write it belongs to:
// a large note's patch takes longer than a main-loop turn may, so it is made
// on a worker thread and handed to the store's write afterwards.
#pragma once

#include <optional>
#include <string>

namespace qiv {

// Made by QivDatabase::prepareHistoryPatch; a plain value, any thread.
struct PreparedHistoryPatch {
  std::optional<std::string> from;  // the stored text the patch starts from
  std::string to;                   // the text it ends in
  std::string patch;                // what the store's history keeps for that change
};

}  // namespace qiv
