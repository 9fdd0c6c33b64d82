#include "core/utils/diff_match_patch.h"

#include <glib.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "core/utils/utf16.h"

namespace qiv {
namespace {

using Clock = std::chrono::steady_clock;
using Op = Diff::Operation;
using Text = std::u32string;
using View = std::u32string_view;
constexpr std::size_t npos = View::npos;

std::size_t commonPrefix(View a, View b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t commonSuffix(View a, View b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The length of the longest suffix of `text1` that is a prefix of `text2`.
std::size_t commonOverlap(View text1, View text2) {
  if (text1.empty() || text2.empty()) return 0;
  if (text1.size() > text2.size()) {
    text1 = text1.substr(text1.size() - text2.size());
  } else if (text1.size() < text2.size()) {
    text2 = text2.substr(0, text1.size());
  }
  const std::size_t length = text1.size();
  if (text1 == text2) return length;

  // Grow a candidate suffix; each miss of the whole suffix ends the search.
  std::size_t best = 0;
  std::size_t n = 1;
  while (n <= length) {
    const std::size_t found = text2.find(text1.substr(length - n));
    if (found == npos) return best;
    n += found;
    if (n > length) return best;
    if (found == 0 || text1.substr(length - n) == text2.substr(0, n)) {
      best = n;
      ++n;
    }
  }
  return best;
}

bool isWordCharacter(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c <= 0x10FFFF && g_unichar_isalnum(static_cast<gunichar>(c));
}

bool isBlank(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Ends in "\n\n" or "\n\r\n".
bool endsWithBlankLine(View s) {
  const std::size_t n = s.size();
  if (n >= 2 && s[n - 1] == '\n' && s[n - 2] == '\n') return true;
  return n >= 3 && s[n - 1] == '\n' && s[n - 2] == '\r' && s[n - 3] == '\n';
}

// Starts with a line break followed by another: "\r?\n\r?\n".
bool startsWithBlankLine(View s) {
  std::size_t i = 0;
  for (int line = 0; line < 2; ++line) {
    if (i < s.size() && s[i] == '\r') ++i;
    if (i >= s.size() || s[i] != '\n') return false;
    ++i;
  }
  return true;
}

// How well the boundary between `one` and `two` falls on a logical break:
// 6 at an edge of the text, 5 at a blank line, 4 at a line break, 3 at the
// end of a sentence, 2 at white space, 1 at other punctuation, 0 inside a
// word.
int semanticScore(View one, View two) {
  if (one.empty() || two.empty()) return 6;
  const char32_t c1 = one.back();
  const char32_t c2 = two.front();
  const bool nonWord1 = !isWordCharacter(c1);
  const bool nonWord2 = !isWordCharacter(c2);
  const bool blank1 = nonWord1 && isBlank(c1);
  const bool blank2 = nonWord2 && isBlank(c2);
  const bool lineBreak1 = blank1 && (c1 == '\r' || c1 == '\n');
  const bool lineBreak2 = blank2 && (c2 == '\r' || c2 == '\n');
  const bool blankLine1 = lineBreak1 && endsWithBlankLine(one);
  const bool blankLine2 = lineBreak2 && startsWithBlankLine(two);
  if (blankLine1 || blankLine2) return 5;
  if (lineBreak1 || lineBreak2) return 4;
  if (nonWord1 && !blank1 && blank2) return 3;
  if (blank1 || blank2) return 2;
  if (nonWord1 || nonWord2) return 1;
  return 0;
}

void cleanupMerge(std::vector<Diff>& diffs) {
  diffs.push_back({Op::equal, {}});  // sentinel, removed below
  std::size_t pointer = 0;
  std::size_t countDelete = 0;
  std::size_t countInsert = 0;
  Text textDelete;
  Text textInsert;
  while (pointer < diffs.size()) {
    switch (diffs[pointer].operation) {
      case Op::insert:
        ++countInsert;
        textInsert += diffs[pointer].text;
        ++pointer;
        break;
      case Op::remove:
        ++countDelete;
        textDelete += diffs[pointer].text;
        ++pointer;
        break;
      case Op::equal: {
        const std::size_t edits = countDelete + countInsert;
        if (edits > 1) {
          if (countDelete != 0 && countInsert != 0) {
            std::size_t common = commonPrefix(textInsert, textDelete);
            if (common != 0) {
              const std::size_t first = pointer - edits;
              if (first > 0 && diffs[first - 1].operation == Op::equal) {
                diffs[first - 1].text += textInsert.substr(0, common);
              } else {
                diffs.insert(diffs.begin(), {Op::equal, textInsert.substr(0, common)});
                ++pointer;
              }
              textInsert.erase(0, common);
              textDelete.erase(0, common);
            }
            common = commonSuffix(textInsert, textDelete);
            if (common != 0) {
              diffs[pointer].text = textInsert.substr(textInsert.size() - common) + diffs[pointer].text;
              textInsert.resize(textInsert.size() - common);
              textDelete.resize(textDelete.size() - common);
            }
          }
          std::vector<Diff> merged;
          if (!textDelete.empty()) merged.push_back({Op::remove, textDelete});
          if (!textInsert.empty()) merged.push_back({Op::insert, textInsert});
          pointer -= edits;
          diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer),
                      diffs.begin() + static_cast<std::ptrdiff_t>(pointer + edits));
          diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(pointer), std::make_move_iterator(merged.begin()),
                       std::make_move_iterator(merged.end()));
          pointer += merged.size() + 1;
        } else if (pointer != 0 && diffs[pointer - 1].operation == Op::equal) {
          diffs[pointer - 1].text += diffs[pointer].text;
          diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer));
        } else {
          ++pointer;
        }
        countInsert = 0;
        countDelete = 0;
        textDelete.clear();
        textInsert.clear();
        break;
      }
    }
  }
  if (!diffs.empty() && diffs.back().text.empty()) diffs.pop_back();

  // Second pass: a single edit between two equalities slides over one of
  // them when it ends with the one before or starts with the one after
  // (A<ins>BA</ins>C becomes <ins>AB</ins>AC), which may let runs merge.
  bool changes = false;
  std::size_t pointer2 = 1;
  while (pointer2 + 1 < diffs.size()) {
    Diff& prev = diffs[pointer2 - 1];
    Diff& cur = diffs[pointer2];
    Diff& next = diffs[pointer2 + 1];
    if (prev.operation == Op::equal && next.operation == Op::equal) {
      if (View(cur.text).ends_with(prev.text)) {
        if (!prev.text.empty()) {
          cur.text = prev.text + cur.text.substr(0, cur.text.size() - prev.text.size());
          next.text = prev.text + next.text;
        }
        diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer2 - 1));
        changes = true;
      } else if (View(cur.text).starts_with(next.text)) {
        prev.text += next.text;
        cur.text = cur.text.substr(next.text.size()) + next.text;
        diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer2 + 1));
        changes = true;
      }
    }
    ++pointer2;
  }
  if (changes) cleanupMerge(diffs);
}

void cleanupSemanticLossless(std::vector<Diff>& diffs) {
  std::size_t pointer = 1;
  while (pointer + 1 < diffs.size()) {
    if (diffs[pointer - 1].operation == Op::equal && diffs[pointer + 1].operation == Op::equal) {
      // Work on one text: equality1 + edit + equality2, the edit at
      // [start, start + width). Shift the edit fully left first, then try
      // every position to the right and keep the best-scoring last one.
      const Text& eq1 = diffs[pointer - 1].text;
      const Text& eq2 = diffs[pointer + 1].text;
      const Text& edit = diffs[pointer].text;
      const std::size_t back = commonSuffix(eq1, edit);
      const Text all = eq1 + edit + eq2;
      const View s = all;
      const std::size_t width = edit.size();
      std::size_t start = eq1.size() - back;
      auto scoreAt = [&](std::size_t at) {
        return semanticScore(s.substr(0, at), s.substr(at, width)) +
               semanticScore(s.substr(at, width), s.substr(at + width));
      };
      std::size_t best = start;
      int bestScore = scoreAt(start);
      while (width != 0 && start + width < s.size() && s[start] == s[start + width]) {
        ++start;
        const int score = scoreAt(start);
        if (score >= bestScore) {
          bestScore = score;
          best = start;
        }
      }
      if (best != eq1.size()) {
        Text bestEq1(s.substr(0, best));
        Text bestEdit(s.substr(best, width));
        Text bestEq2(s.substr(best + width));
        if (!bestEq1.empty()) {
          diffs[pointer - 1].text = std::move(bestEq1);
        } else {
          diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer - 1));
          --pointer;
        }
        diffs[pointer].text = std::move(bestEdit);
        if (!bestEq2.empty()) {
          diffs[pointer + 1].text = std::move(bestEq2);
        } else {
          diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(pointer + 1));
          --pointer;
        }
      }
    }
    ++pointer;
  }
}

void cleanupSemantic(std::vector<Diff>& diffs) {
  bool changes = false;
  std::vector<std::size_t> equalities;  // indices of candidate equalities
  Text lastEquality;                    // empty: none
  std::ptrdiff_t pointer = 0;
  // Characters changed before and after the last equality.
  std::size_t insertions1 = 0, deletions1 = 0, insertions2 = 0, deletions2 = 0;
  while (pointer < static_cast<std::ptrdiff_t>(diffs.size())) {
    const Diff& d = diffs[static_cast<std::size_t>(pointer)];
    if (d.operation == Op::equal) {
      equalities.push_back(static_cast<std::size_t>(pointer));
      insertions1 = insertions2;
      deletions1 = deletions2;
      insertions2 = 0;
      deletions2 = 0;
      lastEquality = d.text;
    } else {
      (d.operation == Op::insert ? insertions2 : deletions2) += d.text.size();
      if (!lastEquality.empty() && lastEquality.size() <= std::max(insertions1, deletions1) &&
          lastEquality.size() <= std::max(insertions2, deletions2)) {
        const std::size_t at = equalities.back();
        diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(at), {Op::remove, lastEquality});
        diffs[at + 1].operation = Op::insert;
        equalities.pop_back();  // the equality just replaced
        if (!equalities.empty()) equalities.pop_back();  // the one before may now qualify
        pointer = equalities.empty() ? -1 : static_cast<std::ptrdiff_t>(equalities.back());
        insertions1 = deletions1 = insertions2 = deletions2 = 0;
        lastEquality.clear();
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) cleanupMerge(diffs);
  cleanupSemanticLossless(diffs);

  // Overlaps between a deletion and the following insertion become an
  // equality when the overlap is at least half of either:
  // <del>abcxxx</del><ins>xxxdef</ins> gives <del>abc</del>xxx<ins>def</ins>,
  // <del>xxxabc</del><ins>defxxx</ins> gives <ins>def</ins>xxx<del>abc</del>.
  std::size_t p = 1;
  while (p < diffs.size()) {
    if (diffs[p - 1].operation == Op::remove && diffs[p].operation == Op::insert) {
      const Text deletion = diffs[p - 1].text;
      const Text insertion = diffs[p].text;
      const std::size_t overlap1 = commonOverlap(deletion, insertion);
      const std::size_t overlap2 = commonOverlap(insertion, deletion);
      if (overlap1 >= overlap2) {
        if (overlap1 * 2 >= deletion.size() || overlap1 * 2 >= insertion.size()) {
          diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(p), {Op::equal, insertion.substr(0, overlap1)});
          diffs[p - 1].text = deletion.substr(0, deletion.size() - overlap1);
          diffs[p + 1].text = insertion.substr(overlap1);
          ++p;
        }
      } else if (overlap2 * 2 >= deletion.size() || overlap2 * 2 >= insertion.size()) {
        diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(p), {Op::equal, deletion.substr(0, overlap2)});
        diffs[p - 1] = {Op::insert, insertion.substr(0, insertion.size() - overlap2)};
        diffs[p + 1] = {Op::remove, deletion.substr(overlap2)};
        ++p;
      }
      ++p;
    }
    ++p;
  }
}

void cleanupEfficiency(std::vector<Diff>& diffs, std::size_t editCost) {
  bool changes = false;
  std::vector<std::size_t> equalities;
  Text lastEquality;
  std::ptrdiff_t pointer = 0;
  // Whether there is an insertion or deletion before or after the last
  // equality.
  bool preIns = false, preDel = false, postIns = false, postDel = false;
  while (pointer < static_cast<std::ptrdiff_t>(diffs.size())) {
    const Diff& d = diffs[static_cast<std::size_t>(pointer)];
    if (d.operation == Op::equal) {
      if (d.text.size() < editCost && (postIns || postDel)) {
        equalities.push_back(static_cast<std::size_t>(pointer));
        preIns = postIns;
        preDel = postDel;
        lastEquality = d.text;
      } else {
        equalities.clear();
        lastEquality.clear();
      }
      postIns = postDel = false;
    } else {
      (d.operation == Op::remove ? postDel : postIns) = true;
      // Five kinds to break up:
      // <ins>A</ins><del>B</del>XY<ins>C</ins><del>D</del>
      // <ins>A</ins>X<ins>C</ins><del>D</del>
      // <ins>A</ins><del>B</del>X<ins>C</ins>
      // <ins>A</del>X<ins>C</ins><del>D</del>
      // <ins>A</ins><del>B</del>X<del>C</del>
      const int sides = int{preIns} + int{preDel} + int{postIns} + int{postDel};
      if (!lastEquality.empty() &&
          (sides == 4 || (2 * lastEquality.size() < editCost && sides == 3))) {
        const std::size_t at = equalities.back();
        diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(at), {Op::remove, lastEquality});
        diffs[at + 1].operation = Op::insert;
        equalities.pop_back();
        lastEquality.clear();
        if (preIns && preDel) {
          // No changes made that could affect earlier entries: go on.
          postIns = postDel = true;
          equalities.clear();
        } else {
          if (!equalities.empty()) equalities.pop_back();
          pointer = equalities.empty() ? -1 : static_cast<std::ptrdiff_t>(equalities.back());
          postIns = postDel = false;
        }
        changes = true;
      }
    }
    ++pointer;
  }
  if (changes) cleanupMerge(diffs);
}

struct HalfMatch {
  View text1A, text1B, text2A, text2B, common;
};

// Computes one diff against a fixed deadline.
class Differ {
 public:
  Differ(Clock::time_point deadline, bool halfMatch) : deadline_(deadline), halfMatch_(halfMatch) {}

  std::vector<Diff> diff(View text1, View text2, bool checkLines) const {
    if (text1 == text2) {
      if (text1.empty()) return {};
      return {{Op::equal, Text(text1)}};
    }
    const std::size_t prefixLength = commonPrefix(text1, text2);
    const View prefix = text1.substr(0, prefixLength);
    text1.remove_prefix(prefixLength);
    text2.remove_prefix(prefixLength);
    const std::size_t suffixLength = commonSuffix(text1, text2);
    const View suffix = text1.substr(text1.size() - suffixLength);
    text1.remove_suffix(suffixLength);
    text2.remove_suffix(suffixLength);

    std::vector<Diff> diffs = compute(text1, text2, checkLines);
    if (!prefix.empty()) diffs.insert(diffs.begin(), {Op::equal, Text(prefix)});
    if (!suffix.empty()) diffs.push_back({Op::equal, Text(suffix)});
    cleanupMerge(diffs);
    return diffs;
  }

 private:
  // Texts without a common prefix or suffix.
  std::vector<Diff> compute(View text1, View text2, bool checkLines) const {
    if (text1.empty()) return {{Op::insert, Text(text2)}};
    if (text2.empty()) return {{Op::remove, Text(text1)}};

    const bool firstLonger = text1.size() > text2.size();
    const View longText = firstLonger ? text1 : text2;
    const View shortText = firstLonger ? text2 : text1;
    if (const std::size_t i = longText.find(shortText); i != npos) {
      const Op op = firstLonger ? Op::remove : Op::insert;
      return {{op, Text(longText.substr(0, i))},
              {Op::equal, Text(shortText)},
              {op, Text(longText.substr(i + shortText.size()))}};
    }
    if (shortText.size() == 1) return {{Op::remove, Text(text1)}, {Op::insert, Text(text2)}};

    if (const std::optional<HalfMatch> hm = halfMatch(text1, text2)) {
      std::vector<Diff> diffs = diff(hm->text1A, hm->text2A, checkLines);
      std::vector<Diff> diffsB = diff(hm->text1B, hm->text2B, checkLines);
      diffs.push_back({Op::equal, Text(hm->common)});
      diffs.insert(diffs.end(), std::make_move_iterator(diffsB.begin()), std::make_move_iterator(diffsB.end()));
      return diffs;
    }
    if (checkLines && text1.size() > 100 && text2.size() > 100) return lineMode(text1, text2);
    return bisect(text1, text2);
  }

  // Does a substring of at least half the longer text exist in both? Then
  // the diff splits there. This may miss the minimal diff, so it runs only
  // under a time budget.
  std::optional<HalfMatch> halfMatch(View text1, View text2) const {
    if (!halfMatch_) return std::nullopt;
    const bool firstLonger = text1.size() > text2.size();
    const View longText = firstLonger ? text1 : text2;
    const View shortText = firstLonger ? text2 : text1;
    if (longText.size() < 4 || shortText.size() * 2 < longText.size()) return std::nullopt;

    // Seeds of a quarter of the long text, at its second and third quarter.
    const std::optional<HalfMatch> hm1 = halfMatchAt(longText, shortText, (longText.size() + 3) / 4);
    const std::optional<HalfMatch> hm2 = halfMatchAt(longText, shortText, (longText.size() + 1) / 2);
    std::optional<HalfMatch> hm;
    if (!hm1 && !hm2) return std::nullopt;
    if (!hm2) {
      hm = hm1;
    } else if (!hm1) {
      hm = hm2;
    } else {
      hm = hm1->common.size() > hm2->common.size() ? hm1 : hm2;
    }
    // halfMatchAt answers (long a, long b, short a, short b).
    if (firstLonger) return hm;
    return HalfMatch{hm->text2A, hm->text2B, hm->text1A, hm->text1B, hm->common};
  }

  static std::optional<HalfMatch> halfMatchAt(View longText, View shortText, std::size_t i) {
    const View seed = longText.substr(i, longText.size() / 4);
    HalfMatch best;
    std::size_t bestLength = 0;
    for (std::size_t j = shortText.find(seed); j != npos; j = shortText.find(seed, j + 1)) {
      const std::size_t prefixLength = commonPrefix(longText.substr(i), shortText.substr(j));
      const std::size_t suffixLength = commonSuffix(longText.substr(0, i), shortText.substr(0, j));
      if (bestLength < suffixLength + prefixLength) {
        bestLength = suffixLength + prefixLength;
        best.common = shortText.substr(j - suffixLength, suffixLength + prefixLength);
        best.text1A = longText.substr(0, i - suffixLength);
        best.text1B = longText.substr(i + prefixLength);
        best.text2A = shortText.substr(0, j - suffixLength);
        best.text2B = shortText.substr(j + prefixLength);
      }
    }
    if (bestLength * 2 >= longText.size()) return best;
    return std::nullopt;
  }

  // Diffs whole lines first (each distinct line one symbol), then diffs
  // every replaced block again character by character.
  std::vector<Diff> lineMode(View text1, View text2) const {
    std::vector<View> lines{View{}};  // symbol 0 stays unused
    std::unordered_map<View, char32_t> symbols;
    auto encode = [&](View text) {
      Text out;
      std::size_t start = 0;
      while (start < text.size()) {
        std::size_t end = text.find(U'\n', start);
        end = end == npos ? text.size() : end + 1;
        const View line = text.substr(start, end - start);
        auto [it, added] = symbols.try_emplace(line, static_cast<char32_t>(lines.size()));
        if (added) lines.push_back(line);
        out.push_back(it->second);
        start = end;
      }
      return out;
    };
    const Text chars1 = encode(text1);
    const Text chars2 = encode(text2);

    std::vector<Diff> diffs = diff(chars1, chars2, false);
    for (Diff& d : diffs) {
      Text text;
      for (char32_t symbol : d.text) text += lines[symbol];
      d.text = std::move(text);
    }
    cleanupSemantic(diffs);

    diffs.push_back({Op::equal, {}});  // sentinel, removed below
    std::size_t pointer = 0;
    std::size_t countDelete = 0;
    std::size_t countInsert = 0;
    Text textDelete;
    Text textInsert;
    while (pointer < diffs.size()) {
      switch (diffs[pointer].operation) {
        case Op::insert:
          ++countInsert;
          textInsert += diffs[pointer].text;
          break;
        case Op::remove:
          ++countDelete;
          textDelete += diffs[pointer].text;
          break;
        case Op::equal:
          if (countDelete >= 1 && countInsert >= 1) {
            std::vector<Diff> sub = diff(textDelete, textInsert, false);
            const std::size_t first = pointer - countDelete - countInsert;
            diffs.erase(diffs.begin() + static_cast<std::ptrdiff_t>(first),
                        diffs.begin() + static_cast<std::ptrdiff_t>(pointer));
            diffs.insert(diffs.begin() + static_cast<std::ptrdiff_t>(first),
                         std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
            pointer = first + sub.size();
          }
          countInsert = 0;
          countDelete = 0;
          textDelete.clear();
          textInsert.clear();
          break;
      }
      ++pointer;
    }
    diffs.pop_back();
    return diffs;
  }

  // Myers' O(ND) algorithm run from both ends until the paths meet (the
  // middle snake); the texts are split there and diffed separately. When the
  // deadline passes the answer is a delete of text1 and an insert of text2.
  std::vector<Diff> bisect(View text1, View text2) const {
    const auto length1 = static_cast<std::ptrdiff_t>(text1.size());
    const auto length2 = static_cast<std::ptrdiff_t>(text2.size());
    const std::ptrdiff_t maxD = (length1 + length2 + 1) / 2;
    const std::ptrdiff_t vOffset = maxD;
    const std::ptrdiff_t vLength = 2 * maxD;
    std::vector<std::ptrdiff_t> v1(static_cast<std::size_t>(vLength), -1);
    std::vector<std::ptrdiff_t> v2(static_cast<std::size_t>(vLength), -1);
    v1[static_cast<std::size_t>(vOffset + 1)] = 0;
    v2[static_cast<std::size_t>(vOffset + 1)] = 0;
    const std::ptrdiff_t delta = length1 - length2;
    // With an odd delta the forward path will collide with the reverse one.
    const bool front = delta % 2 != 0;
    // Offsets of the k lines that ran off the edges of the grid.
    std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto at = [](std::vector<std::ptrdiff_t>& v, std::ptrdiff_t i) -> std::ptrdiff_t& {
      return v[static_cast<std::size_t>(i)];
    };
    // The clock is read once some diagonals were walked, not every round:
    // a short text against a long one takes a round per character of the
    // long one, each only a few steps, and reading the clock cost more than
    // the walk.
    std::ptrdiff_t walked = 0;
    constexpr std::ptrdiff_t kStepsPerClockRead = 1 << 12;
    for (std::ptrdiff_t d = 0; d < maxD; ++d) {
      walked += 1 + std::max<std::ptrdiff_t>(0, 2 * d - k1start - k1end) / 2 +
                std::max<std::ptrdiff_t>(0, 2 * d - k2start - k2end) / 2;
      if (walked >= kStepsPerClockRead || d == 0) {
        walked = 0;
        if (Clock::now() > deadline_) break;
      }

      for (std::ptrdiff_t k1 = -d + k1start; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t k1Offset = vOffset + k1;
        std::ptrdiff_t x1;
        if (k1 == -d || (k1 != d && at(v1, k1Offset - 1) < at(v1, k1Offset + 1))) {
          x1 = at(v1, k1Offset + 1);
        } else {
          x1 = at(v1, k1Offset - 1) + 1;
        }
        std::ptrdiff_t y1 = x1 - k1;
        while (x1 < length1 && y1 < length2 && text1[static_cast<std::size_t>(x1)] == text2[static_cast<std::size_t>(y1)]) {
          ++x1;
          ++y1;
        }
        at(v1, k1Offset) = x1;
        if (x1 > length1) {
          k1end += 2;  // ran off the right of the graph
        } else if (y1 > length2) {
          k1start += 2;  // ran off the bottom of the graph
        } else if (front) {
          const std::ptrdiff_t k2Offset = vOffset + delta - k1;
          if (k2Offset >= 0 && k2Offset < vLength && at(v2, k2Offset) != -1) {
            const std::ptrdiff_t x2 = length1 - at(v2, k2Offset);  // mirrored
            if (x1 >= x2) return bisectSplit(text1, text2, x1, y1);
          }
        }
      }

      for (std::ptrdiff_t k2 = -d + k2start; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t k2Offset = vOffset + k2;
        std::ptrdiff_t x2;
        if (k2 == -d || (k2 != d && at(v2, k2Offset - 1) < at(v2, k2Offset + 1))) {
          x2 = at(v2, k2Offset + 1);
        } else {
          x2 = at(v2, k2Offset - 1) + 1;
        }
        std::ptrdiff_t y2 = x2 - k2;
        while (x2 < length1 && y2 < length2 &&
               text1[static_cast<std::size_t>(length1 - x2 - 1)] == text2[static_cast<std::size_t>(length2 - y2 - 1)]) {
          ++x2;
          ++y2;
        }
        at(v2, k2Offset) = x2;
        if (x2 > length1) {
          k2end += 2;
        } else if (y2 > length2) {
          k2start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1Offset = vOffset + delta - k2;
          if (k1Offset >= 0 && k1Offset < vLength && at(v1, k1Offset) != -1) {
            const std::ptrdiff_t x1 = at(v1, k1Offset);
            const std::ptrdiff_t y1 = vOffset + x1 - k1Offset;
            if (x1 >= length1 - x2) return bisectSplit(text1, text2, x1, y1);
          }
        }
      }
    }
    // Out of time, or no common subsequence at all.
    return {{Op::remove, Text(text1)}, {Op::insert, Text(text2)}};
  }

  std::vector<Diff> bisectSplit(View text1, View text2, std::ptrdiff_t x, std::ptrdiff_t y) const {
    const auto ux = static_cast<std::size_t>(x);
    const auto uy = static_cast<std::size_t>(y);
    std::vector<Diff> diffs = diff(text1.substr(0, ux), text2.substr(0, uy), false);
    std::vector<Diff> diffsB = diff(text1.substr(ux), text2.substr(uy), false);
    diffs.insert(diffs.end(), std::make_move_iterator(diffsB.begin()), std::make_move_iterator(diffsB.end()));
    return diffs;
  }

  Clock::time_point deadline_;
  bool halfMatch_;
};

// Widens `patch` with context from `text` (the text the patch applies to)
// until its pattern occurs only once, or would outgrow what a matcher can
// find, then adds one margin more on each side.
void addContext(Patch& patch, View text, std::size_t margin, std::size_t maxBits) {
  if (text.empty()) return;
  auto slice = [&](std::size_t begin, std::size_t end) {
    begin = std::min(begin, text.size());
    end = std::min(end, text.size());
    return end > begin ? text.substr(begin, end - begin) : View{};
  };
  auto before = [&](std::size_t padding) { return patch.start2 > padding ? patch.start2 - padding : 0; };

  View pattern = slice(patch.start2, patch.start2 + patch.length1);
  std::size_t padding = 0;
  while (text.find(pattern) != text.rfind(pattern) &&
         (maxBits == 0 || pattern.size() + 2 * margin < maxBits)) {
    padding += margin;
    pattern = slice(before(padding), patch.start2 + patch.length1 + padding);
  }
  padding += margin;

  const View prefix = slice(before(padding), patch.start2);
  if (!prefix.empty()) patch.diffs.insert(patch.diffs.begin(), {Op::equal, Text(prefix)});
  const View suffix = slice(patch.start2 + patch.length1, patch.start2 + patch.length1 + padding);
  if (!suffix.empty()) patch.diffs.push_back({Op::equal, Text(suffix)});

  patch.start1 -= prefix.size();
  patch.start2 -= prefix.size();
  patch.length1 += prefix.size() + suffix.size();
  patch.length2 += prefix.size() + suffix.size();
}

std::string coordinates(std::size_t start, std::size_t length) {
  if (length == 0) return std::to_string(start) + ",0";
  if (length == 1) return std::to_string(start + 1);
  return std::to_string(start + 1) + "," + std::to_string(length);
}

bool keptUnescaped(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.!~*'();/?:@&=+$,# ").find(static_cast<char>(c)) != std::string_view::npos;
}

void appendEncoded(std::string& out, View text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string utf8;
  for (char32_t c : text) {
    if (c < 0x80 && keptUnescaped(static_cast<unsigned char>(c))) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    utf8.clear();
    appendUtf8(utf8, c);
    for (char byte : utf8) {
      const auto b = static_cast<unsigned char>(byte);
      if (keptUnescaped(b)) {
        out.push_back(static_cast<char>(b));
      } else {
        out.push_back('%');
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
      }
    }
  }
}

}  // namespace

std::vector<Diff> DiffMatchPatch::diffMain(std::u32string_view text1, std::u32string_view text2,
                                           bool checkLines) const {
  const bool limited = settings_.diffTimeout.count() > 0;
  const Clock::time_point deadline =
      limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(settings_.diffTimeout)
              : Clock::time_point::max();
  return Differ(deadline, limited).diff(text1, text2, checkLines);
}

void DiffMatchPatch::diffCleanupSemantic(std::vector<Diff>& diffs) const { cleanupSemantic(diffs); }

void DiffMatchPatch::diffCleanupSemanticLossless(std::vector<Diff>& diffs) const {
  cleanupSemanticLossless(diffs);
}

void DiffMatchPatch::diffCleanupEfficiency(std::vector<Diff>& diffs) const {
  cleanupEfficiency(diffs, settings_.diffEditCost);
}

void DiffMatchPatch::diffCleanupMerge(std::vector<Diff>& diffs) const { cleanupMerge(diffs); }

std::u32string DiffMatchPatch::diffText1(const std::vector<Diff>& diffs) {
  Text text;
  for (const Diff& d : diffs) {
    if (d.operation != Op::insert) text += d.text;
  }
  return text;
}

std::u32string DiffMatchPatch::diffText2(const std::vector<Diff>& diffs) {
  Text text;
  for (const Diff& d : diffs) {
    if (d.operation != Op::remove) text += d.text;
  }
  return text;
}

std::vector<Patch> DiffMatchPatch::patchMake(std::u32string_view text1, std::u32string_view text2) const {
  std::vector<Diff> diffs = diffMain(text1, text2, true);
  if (diffs.size() > 2) {
    diffCleanupSemantic(diffs);
    diffCleanupEfficiency(diffs);
  }
  return patchMake(text1, diffs);
}

std::vector<Patch> DiffMatchPatch::patchMake(std::u32string_view text1, const std::vector<Diff>& diffs) const {
  std::vector<Patch> patches;
  if (diffs.empty()) return patches;
  const std::size_t margin = settings_.patchMargin;

  Patch patch;
  std::size_t charCount1 = 0;  // position in prepatch
  std::size_t charCount2 = 0;  // position in postpatch
  // Hunks are located in the text as it is after the hunks before them;
  // prepatch is that text for the current hunk, postpatch the text with the
  // current hunk applied so far.
  Text prepatch(text1);
  Text postpatch(text1);
  for (std::size_t x = 0; x < diffs.size(); ++x) {
    const Diff& d = diffs[x];
    if (patch.diffs.empty() && d.operation != Op::equal) {
      patch.start1 = charCount1;
      patch.start2 = charCount2;
    }
    switch (d.operation) {
      case Op::insert:
        patch.diffs.push_back(d);
        patch.length2 += d.text.size();
        postpatch.insert(charCount2, d.text);
        break;
      case Op::remove:
        patch.length1 += d.text.size();
        patch.diffs.push_back(d);
        postpatch.erase(charCount2, d.text.size());
        break;
      case Op::equal:
        if (d.text.size() <= 2 * margin && !patch.diffs.empty() && x + 1 != diffs.size()) {
          // A small equality inside a hunk.
          patch.diffs.push_back(d);
          patch.length1 += d.text.size();
          patch.length2 += d.text.size();
        }
        if (d.text.size() >= 2 * margin && !patch.diffs.empty()) {
          // An equality long enough to end the hunk.
          addContext(patch, prepatch, margin, settings_.matchMaxBits);
          patches.push_back(std::move(patch));
          patch = Patch{};
          prepatch = postpatch;
          charCount1 = charCount2;
        }
        break;
    }
    if (d.operation != Op::insert) charCount1 += d.text.size();
    if (d.operation != Op::remove) charCount2 += d.text.size();
  }
  if (!patch.diffs.empty()) {
    addContext(patch, prepatch, margin, settings_.matchMaxBits);
    patches.push_back(std::move(patch));
  }
  return patches;
}

std::string DiffMatchPatch::patchToText(const std::vector<Patch>& patches) {
  std::string out;
  for (const Patch& patch : patches) {
    out += "@@ -";
    out += coordinates(patch.start1, patch.length1);
    out += " +";
    out += coordinates(patch.start2, patch.length2);
    out += " @@\n";
    for (const Diff& d : patch.diffs) {
      out.push_back(d.operation == Op::insert ? '+' : d.operation == Op::remove ? '-' : ' ');
      appendEncoded(out, d.text);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace qiv
