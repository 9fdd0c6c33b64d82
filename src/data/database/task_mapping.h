// Turning stored task rows into the domain's Task records.
#pragma once

#include "data/database/tables.h"
#include "domain/entities/task.h"

namespace qiv {

// `row` as a Task with its note (contentLoaded true): the form the shared
// task-by-id lookup hands to views. Any thread.
inline domain::Task taskFromRow(const TaskRow& row) {
  return domain::Task{.id = row.id,
              .parentId = row.parentId,
              .worldId = domain::WorldId::fromString(row.worldId),
              .title = row.title,
              .content = row.content,
              .index = row.orderId,
              .flags = row.flags,
              .contentLoaded = true};
}

}  // namespace qiv
