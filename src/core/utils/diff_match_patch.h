// A text diff engine and the diff-match-patch patch text it writes: Myers'
// O(ND) difference with the middle-snake bisection, the common prefix,
// suffix and overlap shortcuts, the half-match and line-mode speed-ups,
// semantic and efficiency clean-ups, and patches with context.
//
// Texts are sequences of Unicode code points (std::u32string). Hunk
// coordinates, lengths, the patch margin and the pattern size are counted in
// code points, which is what the Python implementation of the patch format
// counts; for text inside the Basic Multilingual Plane that is the same
// count as UTF-16 code units, so the patch texts agree with UTF-16 based
// implementations there too. Above the BMP (emoji) a UTF-16 count would give
// different hunk numbers and could cut a surrogate pair; counting code points
// keeps every patch whole and applicable. Convert with core/utils/utf16.h.
//
// An engine holds only its settings: its operations are const and may be
// called from any thread at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qiv {

// One run of a diff: text both sides share, text only the old one has, or
// text only the new one has.
struct Diff {
  enum class Operation { equal, remove, insert };

  Operation operation = Operation::equal;
  std::u32string text;

  friend bool operator==(const Diff&, const Diff&) = default;
};

// One hunk of a patch: the diffs (context included) that turn
// old[start1, start1 + length1) into new[start2, start2 + length2).
struct Patch {
  std::vector<Diff> diffs;
  std::size_t start1 = 0;
  std::size_t start2 = 0;
  std::size_t length1 = 0;
  std::size_t length2 = 0;

  friend bool operator==(const Patch&, const Patch&) = default;
};

class DiffMatchPatch {
 public:
  struct Settings {
    // Time budget of one diffMain call; zero or less means no limit (and
    // then no half-match either, since that shortcut may give a diff that is
    // not minimal).
    std::chrono::duration<double> diffTimeout{1.0};
    // Cost of an empty edit in characters, for diffCleanupEfficiency.
    std::size_t diffEditCost = 4;
    // Context kept around each hunk, in characters.
    std::size_t patchMargin = 4;
    // Longest pattern a patch's context grows to while it is ambiguous.
    std::size_t matchMaxBits = 32;
  };

  DiffMatchPatch() = default;
  explicit DiffMatchPatch(Settings settings) : settings_(settings) {}

  const Settings& settings() const { return settings_; }

  // The diff turning `text1` into `text2`, merged (no empty or adjacent runs
  // of one kind). `checkLines` allows the line-level pre-pass on long texts,
  // faster but possibly less minimal. When the time budget runs out the
  // remaining parts become a plain delete and insert: still a correct diff.
  std::vector<Diff> diffMain(std::u32string_view text1, std::u32string_view text2,
                             bool checkLines = true) const;

  // Replaces equalities that are short next to the edits around them by a
  // delete and an insert, shifts edits to word and line boundaries and
  // extracts overlaps between a deletion and the following insertion.
  void diffCleanupSemantic(std::vector<Diff>& diffs) const;
  // Only the shifting of single edits to word and line boundaries.
  void diffCleanupSemanticLossless(std::vector<Diff>& diffs) const;
  // Removes equalities too short to be worth their edit cost.
  void diffCleanupEfficiency(std::vector<Diff>& diffs) const;
  // Merges adjacent runs of one kind, factors common prefixes and suffixes
  // out of delete/insert pairs and slides single edits over equalities.
  void diffCleanupMerge(std::vector<Diff>& diffs) const;

  // The old text of `diffs` (equalities and deletions) and the new one.
  static std::u32string diffText1(const std::vector<Diff>& diffs);
  static std::u32string diffText2(const std::vector<Diff>& diffs);

  // The patches from `text1` to `text2`: diffMain with the line pre-pass,
  // then (for more than two runs) the semantic and efficiency clean-ups.
  std::vector<Patch> patchMake(std::u32string_view text1, std::u32string_view text2) const;
  // The patches applying `diffs` to `text1`, which must be the diffs' old
  // text. Empty for empty `diffs`.
  std::vector<Patch> patchMake(std::u32string_view text1, const std::vector<Diff>& diffs) const;

  // The patch text format: per hunk a "@@ -a,b +c,d @@" line, then one line
  // per diff prefixed " ", "-" or "+", its text as UTF-8 percent-encoded
  // except for letters, digits and -_.!~*'();/?:@&=+$,# and space. Whole
  // characters are always encoded together.
  static std::string patchToText(const std::vector<Patch>& patches);

 private:
  Settings settings_;
};

}  // namespace qiv
