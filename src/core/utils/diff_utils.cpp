#include "core/utils/diff_utils.h"

#include "core/utils/diff_match_patch.h"
#include "core/utils/utf16.h"

namespace qiv {
namespace {

const DiffMatchPatch& sharedEngine() {
  static const DiffMatchPatch engine{DiffMatchPatch::Settings{}};
  return engine;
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

}  // namespace qiv
