// What independent tools make of the same HTML and Markdown texts, for the
// converter tests: the text Python's HTML parser sees, and cmark-gfm's HTML
// for Markdown. Main thread; header-only.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/delta/delta.h"
#include "core/delta/note_document.h"
#include "core/utils/utf16.h"

namespace qiv::test {

// The standard output of `argv`, fed `input`; fails the test when it
// cannot run or exits non-zero.
inline std::string runTool(std::vector<std::string> argv, const std::string& input) {
  const std::string inputFile = std::string(g_get_tmp_dir()) + "/qiv-converter-input-" + std::to_string(getpid());
  std::ofstream(inputFile, std::ios::binary) << input;
  std::string command;
  auto quote = [](const std::string& word) {
    gchar* quoted = g_shell_quote(word.c_str());
    std::string out = quoted;
    g_free(quoted);
    return out;
  };
  for (const std::string& a : argv) command += quote(a) + " ";
  command += "< " + quote(inputFile);
  gchar* out = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gchar* shell[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  const bool ran = g_spawn_sync(nullptr, const_cast<gchar**>(shell), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                                &out, nullptr, &status, &error);
  std::remove(inputFile.c_str());
  EXPECT_TRUE(ran && g_spawn_check_wait_status(status, nullptr)) << command;
  if (error != nullptr) g_error_free(error);
  std::string text = out != nullptr ? out : "";
  g_free(out);
  return text;
}

// `text` without any white space: what "no text lost" compares.
inline std::string withoutSpace(const std::string& text) {
  std::u32string kept;
  for (char32_t c : toCodePoints(text)) {
    if (!isUnicodeWhiteSpace(c)) kept.push_back(c);
  }
  return fromCodePoints(kept);
}

inline std::string htmlTextByPython(const std::string& html) {
  return runTool({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/html_text.py"}, html);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << path;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace qiv::test
