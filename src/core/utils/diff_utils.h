// The patch text stored in the history of a task's title and note: what
// turns the old text into the new one, in the diff-match-patch patch format;
// and the merge of two edits made of one text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qiv {

class DiffUtils {
 public:
  // The patch text from `oldText` (none counts as the empty text) to
  // `newText`: one or more hunks, each beginning "@@ -". nullopt when the two
  // are equal. Ill-formed UTF-8 in either is read as U+FFFD, so texts that
  // differ only in their bad bytes count as equal. Never throws except
  // std::bad_alloc.
  //
  // The patch is made from the old text and the raw diff (no semantic or
  // efficiency clean-up), as patch_make(old, diff_main(old, new)) makes it.
  // The diff runs under the engine's standard settings: 1 second of diff
  // time, edit cost 4, patch margin 4; past the time budget the patch is
  // coarser but still correct. Uses one engine, made at first use and
  // shared; any thread.
  static std::optional<std::string> computeDiff(const std::optional<std::string>& oldText,
                                                std::string_view newText);

  // The text holding both `mine` and `theirs`, two edits of `base`, when
  // they change different places of it: each side's changed stretches of
  // `base` (from a diff with the semantic clean-up, so a rewritten word is
  // one stretch) are put together. nullopt when a stretch of one side
  // overlaps or touches one of the other (two insertions at one place
  // included), unless both made the very same change there. A side equal to
  // `base` gives the other side. Ill-formed UTF-8 is read as U+FFFD. Never
  // throws except std::bad_alloc; any thread.
  static std::optional<std::string> mergeEdits(std::string_view base, std::string_view mine,
                                               std::string_view theirs);
};

}  // namespace qiv
