// The identity of a task, attachment or time record across devices: a UUID
// version 4 text in the row's `world_id` column. Local integer ids never
// leave the device; world ids do.
#pragma once

#include <string>
#include <utility>

#include "core/utils/uuid.h"

namespace qiv::domain {

struct WorldId {
  std::string value;

  // Wraps a stored text without checking it.
  static WorldId fromString(std::string text) { return WorldId{std::move(text)}; }
  // A fresh random id.
  static WorldId generate() { return WorldId{generateUuidV4()}; }

  friend bool operator==(const WorldId&, const WorldId&) = default;
};

}  // namespace qiv::domain
