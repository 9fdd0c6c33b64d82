#include "core/utils/diff_match_patch.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/utils/utf16.h"

namespace qiv {
namespace {

using Clock = std::chrono::steady_clock;
using Op = Diff::Operation;
using Text = std::u32string;
using View = std::u32string_view;
constexpr std::size_t npos = View::npos;

// The list of `diffs`, moved in: a braced list would copy every text.
template <class... Diffs>
std::vector<Diff> runs(Diffs&&... diffs) {
  std::vector<Diff> out;
  out.reserve(sizeof...(diffs));
  (out.push_back(std::forward<Diffs>(diffs)), ...);
  return out;
}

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
  while (pointer < diffs.size()) {
    switch (diffs[pointer].operation) {
      case Op::insert:
        ++countInsert;
        ++pointer;
        break;
      case Op::remove:
        ++countDelete;
        ++pointer;
        break;
      case Op::equal: {
        const std::size_t edits = countDelete + countInsert;
        if (edits > 1) {
          // Joined only here: a lone edit, the usual case, keeps its text
          // where it is, however long.
          Text textDelete;
          Text textInsert;
          std::size_t deleted = 0;
          std::size_t inserted = 0;
          for (std::size_t i = pointer - edits; i < pointer; ++i) {
            (diffs[i].operation == Op::insert ? inserted : deleted) += diffs[i].text.size();
          }
          textDelete.reserve(deleted);
          textInsert.reserve(inserted);
          for (std::size_t i = pointer - edits; i < pointer; ++i) {
            (diffs[i].operation == Op::insert ? textInsert : textDelete) += diffs[i].text;
          }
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
          if (!textDelete.empty()) merged.push_back({Op::remove, std::move(textDelete)});
          if (!textInsert.empty()) merged.push_back({Op::insert, std::move(textInsert)});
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

// One direction of the bisection: the furthest x reached on each diagonal,
// diagonal k at `offset + k`. Only the stretch the bands have covered holds
// values; every other diagonal reads as -1 (not reached yet), so a search
// clears and touches only the diagonals it walks, not the whole range.
template <class Index>
class Paths {
 public:
  // Empty, for a range of `length` diagonals; keeps the memory it has.
  void reset(std::ptrdiff_t length) {
    if (capacity_ < length) {
      values_ = std::make_unique_for_overwrite<Index[]>(static_cast<std::size_t>(length));
      capacity_ = length;
    }
    length_ = length;
    low_ = 1;
    high_ = 0;
  }

  // Makes [from, to] (within the range) readable; what it adds reads -1.
  // Widens by a block at a time, so most rounds only compare.
  void cover(std::ptrdiff_t from, std::ptrdiff_t to) {
    if (from >= low_ && to <= high_) return;
    widen(from, to);
  }

  // Counts [from, low) as covered: the caller wrote every diagonal in it.
  void coverWritten(std::ptrdiff_t from) { low_ = std::min(low_, from); }

  // A covered diagonal.
  Index& operator[](std::ptrdiff_t i) { return values_[static_cast<std::size_t>(i)]; }
  // Any diagonal, in the range or not.
  Index get(std::ptrdiff_t i) const { return i < low_ || i > high_ ? Index(-1) : values_[static_cast<std::size_t>(i)]; }

 private:
  static constexpr std::ptrdiff_t kBlock = 1024;

  void widen(std::ptrdiff_t from, std::ptrdiff_t to) {
    const bool empty = low_ > high_;
    from = std::max<std::ptrdiff_t>((empty ? from : std::min(from, low_)) - kBlock, 0);
    to = std::min((empty ? to : std::max(to, high_)) + kBlock, length_ - 1);
    if (from > to) return;
    if (empty) {
      std::fill(&values_[from], &values_[to] + 1, Index(-1));
    } else {
      std::fill(&values_[from], &values_[low_], Index(-1));
      std::fill(&values_[high_] + 1, &values_[to] + 1, Index(-1));
    }
    low_ = from;
    high_ = to;
  }

  std::unique_ptr<Index[]> values_;
  std::ptrdiff_t capacity_ = 0;
  std::ptrdiff_t length_ = 0;
  std::ptrdiff_t low_ = 1;
  std::ptrdiff_t high_ = 0;
};

// One direction of the bisection's search, watched for a round that a
// later round repeats exactly: the short text used up on every diagonal of
// a narrow band, so that the round reads no text and only shifts the band
// down one diagonal. `values` are the direction's paths, diagonal k at
// `offset + k`.
template <class Index>
class Band {
 public:
  Band(Paths<Index>& values, std::ptrdiff_t offset) : values_(values), offset_(offset) {}

  // Starts watching round `d`, whose diagonals lie at -d + r for r in
  // [0, top]. False when the band is too wide to be worth watching.
  bool begin(std::ptrdiff_t d, std::ptrdiff_t top) {
    if (top < 0 || top + 2 > kMaxWatched) return false;
    // The round reads the diagonals of its band and the one above it.
    before_.clear();
    for (std::ptrdiff_t r = 0; r < top + 2; ++r) before_.push_back(values_[offset_ - d + r]);
    writes_.clear();
    return true;
  }

  // Takes what round d wrote: the diagonals -d, -d + 2, … up to `last`
  // (read back after the round, so the walk itself stays as it was).
  void record(std::ptrdiff_t d, std::ptrdiff_t last) {
    for (std::ptrdiff_t k = -d; k <= last; k += 2) writes_.push_back({k + d, values_[offset_ + k]});
  }

  // Whether round d left the diagonals round d + 1 reads, relative to its
  // own first diagonal, as round d found them.
  bool repeats(std::ptrdiff_t d) const {
    if (writes_.empty()) return false;
    for (std::size_t r = 0; r < before_.size(); ++r) {
      if (before_[r] != values_[offset_ - d - 1 + static_cast<std::ptrdiff_t>(r)]) return false;
    }
    return true;
  }

  // The highest relative diagonal the round wrote.
  std::ptrdiff_t reach() const { return writes_.empty() ? kMaxWatched : writes_.back().first; }

  // Leaves the array as rounds d + 1 … d + rounds, each a copy of round d
  // shifted down one diagonal per round, would: a diagonal keeps what the
  // last round to write it wrote. Below the shifted copies of the top
  // write, only the last `reach()` rounds wrote.
  void skip(std::ptrdiff_t d, std::ptrdiff_t rounds) {
    const auto [top, topValue] = writes_.back();
    std::fill(&values_[offset_ + top - d - rounds], &values_[offset_ + top - d], topValue);
    for (std::ptrdiff_t round = std::max(d + 1, d + rounds - top); round <= d + rounds; ++round) {
      for (const auto& [r, x] : writes_) values_[offset_ - round + r] = x;
    }
    // Every diagonal from the last round's first one up to the band's
    // former edge got a value: from the shifted top write or, below those,
    // from the last two rounds (one of each parity).
    values_.coverWritten(offset_ - d - rounds);
  }

 private:
  static constexpr std::ptrdiff_t kMaxWatched = 64;

  Paths<Index>& values_;
  const std::ptrdiff_t offset_;
  std::vector<Index> before_;
  // In the order written, so the last is the highest diagonal.
  std::vector<std::pair<std::ptrdiff_t, Index>> writes_;
};

// Computes one diff against a fixed deadline.
class Differ {
 public:
  Differ(Clock::time_point deadline, bool halfMatch) : deadline_(deadline), halfMatch_(halfMatch) {}

  std::vector<Diff> diff(View text1, View text2, bool checkLines) const {
    if (text1 == text2) {
      if (text1.empty()) return {};
      return runs(Diff{Op::equal, Text(text1)});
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
    if (text1.empty()) return runs(Diff{Op::insert, Text(text2)});
    if (text2.empty()) return runs(Diff{Op::remove, Text(text1)});

    const bool firstLonger = text1.size() > text2.size();
    const View longText = firstLonger ? text1 : text2;
    const View shortText = firstLonger ? text2 : text1;
    if (const std::size_t i = longText.find(shortText); i != npos) {
      const Op op = firstLonger ? Op::remove : Op::insert;
      return runs(Diff{op, Text(longText.substr(0, i))}, Diff{Op::equal, Text(shortText)},
                  Diff{op, Text(longText.substr(i + shortText.size()))});
    }
    if (shortText.size() == 1) return runs(Diff{Op::remove, Text(text1)}, Diff{Op::insert, Text(text2)});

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
    // Paths are kept in 32 bits where the texts allow: half the memory to
    // walk. They are let go before the halves are diffed, so every level of
    // the recursion reuses the same two.
    std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> split;
    if (text1.size() + text2.size() < static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      split = middleSnake(text1, text2, paths1_, paths2_);
    } else {
      Paths<std::ptrdiff_t> v1;
      Paths<std::ptrdiff_t> v2;
      split = middleSnake(text1, text2, v1, v2);
    }
    if (!split) return runs(Diff{Op::remove, Text(text1)}, Diff{Op::insert, Text(text2)});
    return bisectSplit(text1, text2, split->first, split->second);
  }

  // Where the forward and reverse paths of the bisection meet, as (x, y);
  // nullopt when the deadline passed first. `v1` and `v2` are scratch.
  template <class Index>
  std::optional<std::pair<std::ptrdiff_t, std::ptrdiff_t>> middleSnake(View text1, View text2,
                                                                       Paths<Index>& v1, Paths<Index>& v2) const {
    const auto length1 = static_cast<std::ptrdiff_t>(text1.size());
    const auto length2 = static_cast<std::ptrdiff_t>(text2.size());
    const std::ptrdiff_t maxD = (length1 + length2 + 1) / 2;
    const std::ptrdiff_t vOffset = maxD;
    const std::ptrdiff_t vLength = 2 * maxD;
    v1.reset(vLength);
    v2.reset(vLength);
    v1.cover(vOffset + 1, vOffset + 1);
    v2.cover(vOffset + 1, vOffset + 1);
    v1[vOffset + 1] = 0;
    v2[vOffset + 1] = 0;
    const std::ptrdiff_t delta = length1 - length2;
    // With an odd delta the forward path will collide with the reverse one.
    const bool front = delta % 2 != 0;
    // Offsets of the k lines that ran off the edges of the grid.
    std::ptrdiff_t k1start = 0, k1end = 0, k2start = 0, k2end = 0;
    auto at = [](Paths<Index>& v, std::ptrdiff_t i) -> Index& { return v[i]; };
    // The clock is read once some diagonals were walked, not every round:
    // a short text against a long one takes a round per character of the
    // long one, each only a few steps, and reading the clock cost more than
    // the walk.
    std::ptrdiff_t walked = 0;
    constexpr std::ptrdiff_t kStepsPerClockRead = 1 << 12;
    // A short text against a much longer one: once every path has used up
    // the short text, a round only moves both narrow bands one diagonal on
    // without reading either text, until they meet near the middle. Such
    // rounds are recognised and skipped in one step, with the arrays left as
    // the rounds would have left them (see Band).
    Band<Index> forward(v1, vOffset);
    Band<Index> reverse(v2, vOffset);
    bool lastRoundSaturated = false;
    for (std::ptrdiff_t d = 0; d < maxD; ++d) {
      walked += 1 + std::max<std::ptrdiff_t>(0, 2 * d - k1start - k1end) / 2 +
                std::max<std::ptrdiff_t>(0, 2 * d - k2start - k2end) / 2;
      if (walked >= kStepsPerClockRead || d == 0) {
        walked = 0;
        if (Clock::now() > deadline_) break;
      }
      // What this round reads: its bands and the diagonal beside each edge.
      v1.cover(vOffset - d + k1start - 1, vOffset + d - k1end + 1);
      v2.cover(vOffset - d + k2start - 1, vOffset + d - k2end + 1);
      const bool watch = lastRoundSaturated && k1start == 0 && k2start == 0 && k1end > 0 && k2end > 0 &&
                         forward.begin(d, 2 * d - k1end) && reverse.begin(d, 2 * d - k2end);
      const std::ptrdiff_t k1endBefore = k1end;
      const std::ptrdiff_t k2endBefore = k2end;
      bool saturated = true;

      std::ptrdiff_t k1 = -d + k1start;
      for (; k1 <= d - k1end; k1 += 2) {
        const std::ptrdiff_t k1Offset = vOffset + k1;
        std::ptrdiff_t x1;
        if (k1 == -d || (k1 != d && at(v1, k1Offset - 1) < at(v1, k1Offset + 1))) {
          x1 = at(v1, k1Offset + 1);
        } else {
          x1 = at(v1, k1Offset - 1) + 1;
        }
        std::ptrdiff_t y1 = x1 - k1;
        if (x1 < length1) saturated = false;
        while (x1 < length1 && y1 < length2 && text1[static_cast<std::size_t>(x1)] == text2[static_cast<std::size_t>(y1)]) {
          ++x1;
          ++y1;
        }
        at(v1, k1Offset) = static_cast<Index>(x1);
        if (x1 > length1) {
          k1end += 2;  // ran off the right of the graph
        } else if (y1 > length2) {
          k1start += 2;  // ran off the bottom of the graph
        } else if (front) {
          const std::ptrdiff_t k2Offset = vOffset + delta - k1;
          if (v2.get(k2Offset) != -1) {  // -1 off the range too
            const std::ptrdiff_t x2 = length1 - v2.get(k2Offset);  // mirrored
            if (x1 >= x2) return std::pair(x1, y1);
          }
        }
      }

      std::ptrdiff_t k2 = -d + k2start;
      for (; k2 <= d - k2end; k2 += 2) {
        const std::ptrdiff_t k2Offset = vOffset + k2;
        std::ptrdiff_t x2;
        if (k2 == -d || (k2 != d && at(v2, k2Offset - 1) < at(v2, k2Offset + 1))) {
          x2 = at(v2, k2Offset + 1);
        } else {
          x2 = at(v2, k2Offset - 1) + 1;
        }
        std::ptrdiff_t y2 = x2 - k2;
        if (x2 < length1) saturated = false;
        while (x2 < length1 && y2 < length2 &&
               text1[static_cast<std::size_t>(length1 - x2 - 1)] == text2[static_cast<std::size_t>(length2 - y2 - 1)]) {
          ++x2;
          ++y2;
        }
        at(v2, k2Offset) = static_cast<Index>(x2);
        if (x2 > length1) {
          k2end += 2;
        } else if (y2 > length2) {
          k2start += 2;
        } else if (!front) {
          const std::ptrdiff_t k1Offset = vOffset + delta - k2;
          if (v1.get(k1Offset) != -1) {
            const std::ptrdiff_t x1 = v1.get(k1Offset);
            const std::ptrdiff_t y1 = vOffset + x1 - k1Offset;
            if (x1 >= length1 - x2) return std::pair(x1, y1);
          }
        }
      }
      lastRoundSaturated = saturated;
      if (watch) {
        forward.record(d, k1 - 2);
        reverse.record(d, k2 - 2);
      }

      // A round that read neither text, left both edges where they were
      // relative to the round and each band as it found it, one diagonal
      // on, is repeated exactly by every following round until a path could
      // run off the grid's bottom (y past text2) or reach a diagonal the
      // other side wrote: neither side has written below its band, so that
      // first happens about round -delta / 2. Only rounds before both are
      // skipped; with text1 the longer there are none.
      if (watch && saturated && k1start == 0 && k2start == 0 && k1end == k1endBefore + 2 &&
          k2end == k2endBefore + 2 && forward.repeats(d) && reverse.repeats(d)) {
        const std::ptrdiff_t last = std::min((-delta - 1) / 2, length2 - length1 - 1) - 2;
        const std::ptrdiff_t rounds = last - d;
        if (rounds > forward.reach() + 2 && rounds > reverse.reach() + 2) {
          forward.skip(d, rounds);
          reverse.skip(d, rounds);
          k1end += 2 * rounds;
          k2end += 2 * rounds;
          d += rounds;
        }
      }
    }
    // Out of time, or no common subsequence at all.
    return std::nullopt;
  }

  std::vector<Diff> bisectSplit(View text1, View text2, std::ptrdiff_t x, std::ptrdiff_t y) const {
    const auto ux = static_cast<std::size_t>(x);
    const auto uy = static_cast<std::size_t>(y);
    std::vector<Diff> diffs = diff(text1.substr(0, ux), text2.substr(0, uy), false);
    // A second half that one side has used up is one run, which the merge
    // after this joins to a run of the same kind ending the first half:
    // appended there now, a long run is copied once instead of twice.
    if (ux == text1.size() || uy == text2.size()) {
      const Op op = ux == text1.size() ? Op::insert : Op::remove;
      const View rest = op == Op::insert ? text2.substr(uy) : text1.substr(ux);
      if (rest.empty()) return diffs;
      if (!diffs.empty() && diffs.back().operation == op) {
        diffs.back().text += rest;
      } else {
        diffs.push_back({op, Text(rest)});
      }
      return diffs;
    }
    std::vector<Diff> diffsB = diff(text1.substr(ux), text2.substr(uy), false);
    diffs.insert(diffs.end(), std::make_move_iterator(diffsB.begin()), std::make_move_iterator(diffsB.end()));
    return diffs;
  }

  Clock::time_point deadline_;
  bool halfMatch_;
  mutable Paths<std::int32_t> paths1_;
  mutable Paths<std::int32_t> paths2_;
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

// The ASCII characters a patch text keeps as they are.
constexpr std::array<bool, 128> kKeptUnescaped = [] {
  std::array<bool, 128> kept{};
  for (unsigned char c = 0; c < 128; ++c) {
    kept[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("-_.!~*'();/?:@&=+$,# ").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return kept;
}();

bool keptUnescaped(unsigned char c) { return c < 128 && kKeptUnescaped[c]; }

// The UTF-8 length of `c` as appendUtf8 writes it.
std::size_t utf8Length(char32_t c) {
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c < 0x10000 || c > 0x10FFFF) return 3;  // U+FFFD stands in above the range
  return 4;
}

void appendEncoded(std::string& out, View text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Measured first, then written through a pointer: appending byte by byte
  // cost more than the rest of the patch of a long insertion.
  std::size_t length = 0;
  for (char32_t c : text) length += c < 0x80 ? (kKeptUnescaped[c] ? 1 : 3) : 3 * utf8Length(c);
  const std::size_t start = out.size();
  out.resize(start + length);
  char* to = out.data() + start;
  std::string utf8;
  for (char32_t c : text) {
    if (c < 0x80 && kKeptUnescaped[c]) {
      *to++ = static_cast<char>(c);
      continue;
    }
    utf8.clear();
    appendUtf8(utf8, c);
    for (char byte : utf8) {
      const auto b = static_cast<unsigned char>(byte);
      if (keptUnescaped(b)) {
        *to++ = static_cast<char>(b);
      } else {
        *to++ = '%';
        *to++ = kHex[b >> 4];
        *to++ = kHex[b & 0x0F];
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
  // Hunks are located in the text as it is after the hunks before them
  // (prepatch), which is the text with every diff before the last ended
  // hunk applied: the new text of those diffs, then the rest of text1. It
  // is made only when a hunk takes its context from it, so a long
  // insertion is not copied into a running text edit by edit.
  std::size_t appliedDiffs = 0;  // diffs in prepatch
  std::size_t appliedOld = 0;    // characters of text1 they cover
  std::size_t oldPosition = 0;   // characters of text1 the diffs walked cover
  Text prepatch;
  std::size_t prepatchDiffs = 0;  // the diffs `prepatch` was made with
  auto contextText = [&]() -> View {
    if (appliedDiffs == 0) return text1;
    if (prepatchDiffs != appliedDiffs) {
      prepatch.clear();
      for (std::size_t i = 0; i < appliedDiffs; ++i) {
        if (diffs[i].operation != Op::remove) prepatch += diffs[i].text;
      }
      prepatch += text1.substr(appliedOld);
      prepatchDiffs = appliedDiffs;
    }
    return prepatch;
  };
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
        break;
      case Op::remove:
        patch.length1 += d.text.size();
        patch.diffs.push_back(d);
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
          addContext(patch, contextText(), margin, settings_.matchMaxBits);
          patches.push_back(std::move(patch));
          patch = Patch{};
          appliedDiffs = x;
          appliedOld = oldPosition;
          charCount1 = charCount2;
        }
        break;
    }
    if (d.operation != Op::insert) {
      charCount1 += d.text.size();
      oldPosition += d.text.size();
    }
    if (d.operation != Op::remove) charCount2 += d.text.size();
  }
  if (!patch.diffs.empty()) {
    addContext(patch, contextText(), margin, settings_.matchMaxBits);
    patches.push_back(std::move(patch));
  }
  return patches;
}

std::string DiffMatchPatch::patchToText(const std::vector<Patch>& patches) {
  std::string out;
  std::size_t characters = 0;
  for (const Patch& patch : patches) {
    for (const Diff& d : patch.diffs) characters += d.text.size() + 2;
  }
  out.reserve(characters + 32 * patches.size());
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
