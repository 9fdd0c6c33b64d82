#include "core/utils/diff_utils.h"

#include <vector>

#include "core/utils/diff_match_patch.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

const DiffMatchPatch& sharedEngine() {
  static const DiffMatchPatch engine{DiffMatchPatch::Settings{}};
  return engine;
}

// One changed stretch of the base text: [from, to) replaced by `text`.
struct Hunk {
  std::size_t from = 0;
  std::size_t to = 0;
  std::u32string text;
  bool operator==(const Hunk&) const = default;
};

std::vector<Hunk> hunksOf(const std::u32string& base, const std::u32string& edited) {
  const DiffMatchPatch& engine = sharedEngine();
  std::vector<Diff> diffs = engine.diffMain(base, edited);
  engine.diffCleanupSemantic(diffs);
  std::vector<Hunk> hunks;
  std::size_t at = 0;
  std::optional<Hunk> open;
  for (const Diff& diff : diffs) {
    if (diff.operation == Diff::Operation::equal) {
      if (open) hunks.push_back(std::move(*open));
      open.reset();
      at += diff.text.size();
      continue;
    }
    if (!open) open = Hunk{.from = at, .to = at};
    if (diff.operation == Diff::Operation::remove) {
      at += diff.text.size();
      open->to = at;
    } else {
      open->text += diff.text;
    }
  }
  if (open) hunks.push_back(std::move(*open));
  return hunks;
}

}  // namespace

std::optional<std::string> DiffUtils::computeDiff(const std::optional<std::string>& oldText,
                                                  std::string_view newText) {
  const std::u32string before = toCodePoints(oldText.value_or(std::string()));
  const std::u32string after = toCodePoints(newText);
  if (before == after) return std::nullopt;
  const DiffMatchPatch& engine = sharedEngine();
  // From the old text and the raw diff: the two-text form would run the
  // semantic and efficiency clean-ups, and the stored history must be the
  // patch every other reader makes from the same pair of texts.
  return DiffMatchPatch::patchToText(engine.patchMake(before, engine.diffMain(before, after)));
}

std::optional<std::string> DiffUtils::mergeEdits(std::string_view base, std::string_view mine,
                                                 std::string_view theirs) {
  const std::u32string original = toCodePoints(base);
  const std::vector<Hunk> ours = hunksOf(original, toCodePoints(mine));
  const std::vector<Hunk> others = hunksOf(original, toCodePoints(theirs));
  // Both lists run in base order; walk them together, refusing any two
  // stretches whose closed ranges meet: an insertion at the edge of the
  // other side's change has no order both writers would agree on.
  std::vector<const Hunk*> merged;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < ours.size() || j < others.size()) {
    if (i < ours.size() && j < others.size()) {
      const Hunk& a = ours[i];
      const Hunk& b = others[j];
      if (a == b) {
        merged.push_back(&a);
        ++i;
        ++j;
        continue;
      }
      if (a.from <= b.to && b.from <= a.to) return std::nullopt;
      if (a.from < b.from) {
        merged.push_back(&a);
        ++i;
      } else {
        merged.push_back(&b);
        ++j;
      }
    } else if (i < ours.size()) {
      merged.push_back(&ours[i++]);
    } else {
      merged.push_back(&others[j++]);
    }
  }
  std::u32string result;
  std::size_t at = 0;
  for (const Hunk* hunk : merged) {
    result.append(original, at, hunk->from - at);
    result += hunk->text;
    at = hunk->to;
  }
  result.append(original, at, std::u32string::npos);
  return fromCodePoints(result);
}

}  // namespace qiv
