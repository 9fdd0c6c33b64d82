// Runs tests/support/dmp_oracle.py (the Python diff-match-patch module under
// /usr/bin/python3) on a batch of cases and returns its answers. One process
// per call, so batch the cases. Throws std::runtime_error when the script
// cannot run or answers no JSON.
#pragma once

#include <nlohmann/json.hpp>

namespace qiv::testing {

// `cases` is a JSON list of case objects as the script documents them; the
// answer is the list of results in the same order.
nlohmann::json askDmpOracle(const nlohmann::json& cases);

// Convenience case builders.
nlohmann::json oracleMake(const std::string& oldText, const std::string& newText);
// patch_make(old, diff_main(old, new)): the patch from the old text and the
// raw diff, no clean-ups.
nlohmann::json oracleMakeFromDiff(const std::string& oldText, const std::string& newText);
nlohmann::json oracleApply(const std::string& patch, const std::string& text);
nlohmann::json oracleDiff(const std::string& oldText, const std::string& newText, bool checkLines,
                          const std::string& cleanup);

}  // namespace qiv::testing
