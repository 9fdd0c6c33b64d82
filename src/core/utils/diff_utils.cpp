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
  return DiffMatchPatch::patchToText(engine.patchMake(before, after));
}

}  // namespace qiv
