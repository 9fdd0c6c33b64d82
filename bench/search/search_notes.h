// The notes the search benchmarks look through: `count` tasks with notes of
// about 1 KB of common words, "zephyrine" planted in 20 of them and
// "quartz lantern" in 20 others. Header-only.
#pragma once

#include <cstdio>
#include <iterator>
#include <random>
#include <string>

#include "data/database/qiv_database.h"

namespace qiv::bench {

inline const char* const kSearchWords[] = {"meeting", "project", "review", "budget", "draft", "plan", "call", "notes", "client",
                              "update", "design", "report", "email", "follow", "up", "with", "the", "team", "about",
                              "next", "week", "schedule", "deadline", "release", "testing", "feedback", "ideas",
                              "garden", "kitchen", "travel", "book", "music", "invoice", "contract", "summary"};

inline std::string searchNote(std::mt19937& random, const std::string& planted) {
  std::string text;
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kSearchWords) - 1);
  while (text.size() < 1000) {
    text += kSearchWords[pick(random)];
    text += text.size() % 97 < 8 ? "\\n" : " ";
    if (!planted.empty() && text.size() > 500 && text.find(planted) == std::string::npos) text += planted + " ";
  }
  return R"([{"insert":")" + text + R"(\n"}])";
}

// Writes the notes into `db` in one transaction; `count` of at least 20.
inline void fillSearchNotes(QivDatabase& db, int count) {
  std::mt19937 random(7);
  db.transaction([&] {
    for (int i = 0; i < count; ++i) {
      std::string planted;
      if (i % (count / 20) == 7) planted = "zephyrine";
      if (i % (count / 20) == 11) planted = "quartz lantern";
      char id[40];
      std::snprintf(id, sizeof id, "%08x-0000-4000-8000-%012x", i, i);
      db.createTask({.orderId = i, .title = "Task " + std::to_string(i), .worldId = id,
                     .content = searchNote(random, planted)});
    }
    return true;
  });
}

}  // namespace qiv::bench
