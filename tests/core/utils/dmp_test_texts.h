// Texts shared by the diff engine and patch text tests: a deterministic
// generator of edited text pairs and a long note.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qiv::testing {

// Pieces mixing ASCII, accents, CJK, emoji (outside the BMP), white space,
// line breaks and characters the patch text must escape.
inline const std::vector<std::string>& textPieces() {
  static const std::vector<std::string> pieces = {
      "a", "b", "c", "ab", " ", " ", "\n", "\n\n", "\r\n", "é", "ü", "ß", "日", "本", "😀", "🎉",
      "👍🏽", "%", "+", "-", "@", "#", "\t", "&", "<b>", "\"", "word", "Σ", ".", ",", "x y"};
  return pieces;
}

// `count` pairs (old, new): a random text and the same text after one to
// four random insertions, deletions or replacements. Same seed, same pairs.
inline std::vector<std::pair<std::string, std::string>> randomEdits(std::uint32_t seed, int count,
                                                                    int maxPieces) {
  std::mt19937 random(seed);
  const auto& pieces = textPieces();
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto randomPieces = [&](std::size_t n) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(pieces[pick(pieces.size())]);
    return out;
  };
  auto join = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& p : v) s += p;
    return s;
  };
  std::vector<std::pair<std::string, std::string>> pairs;
  for (int i = 0; i < count; ++i) {
    std::vector<std::string> oldPieces = randomPieces(pick(static_cast<std::size_t>(maxPieces) + 1));
    std::vector<std::string> newPieces = oldPieces;
    const std::size_t edits = 1 + pick(4);
    for (std::size_t e = 0; e < edits; ++e) {
      const std::size_t at = pick(newPieces.size() + 1);
      const std::size_t kind = pick(3);
      if (kind != 0 && at < newPieces.size()) {  // delete or replace a run
        const std::size_t length = 1 + pick(std::min<std::size_t>(6, newPieces.size() - at));
        newPieces.erase(newPieces.begin() + static_cast<std::ptrdiff_t>(at),
                        newPieces.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (kind == 1) continue;
      }
      const auto added = randomPieces(1 + pick(5));
      newPieces.insert(newPieces.begin() + static_cast<std::ptrdiff_t>(std::min(at, newPieces.size())),
                       added.begin(), added.end());
    }
    pairs.emplace_back(join(oldPieces), join(newPieces));
  }
  return pairs;
}

// A note of about `lines` lines of prose (several KB), some of them with
// accents, CJK or emoji.
inline std::string longNote(int lines) {
  static const char* const kLines[] = {
      "Meeting notes: discuss the quarterly plan and the open questions.\n",
      "- Ask about the budget for the new laptops (see mail from Monday)\n",
      "Café au lait at 10:30, then the review of the naïve parser.\n",
      "会議のメモ：来週の計画を確認する。\n",
      "Remember 🎂 birthday on Friday 🎉 and buy flowers 💐\n",
      "\n",
      "TODO: 100% coverage of the <parser> & its \"edge cases\"\n",
      "Ελληνικά κείμενα και Кириллица тоже.\n",
  };
  std::string note;
  for (int i = 0; i < lines; ++i) {
    note += std::to_string(i) + ". ";
    note += kLines[i % 8];
  }
  return note;
}

}  // namespace qiv::testing
