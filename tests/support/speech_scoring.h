// Scoring recognised speech against Debian's recorded test speech: the
// librivox clips and their transcription, word error counts, and the
// reference recogniser's output. Header-only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/speech_feeder.h"

namespace qiv::test {

inline const std::string kLibrivox = "/usr/share/pocketsphinx/test/data/librivox/";

// The standard output of a shell command.
inline std::string shellOutput(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  char buf[4096];
  size_t n;
  while (pipe && (n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (pipe) pclose(pipe);
  return out;
}

inline std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Word-level edit distance.
inline size_t wordErrors(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[hyp.size()];
}

// The samples of a 16 kHz mono 16-bit WAV file, from its data chunk.
inline std::vector<std::uint8_t> wavSamples(const std::string& path) {
  auto bytes = readBytes(path);
  for (size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = bytes[at + 4] | bytes[at + 5] << 8 | bytes[at + 6] << 16 | std::uint32_t(bytes[at + 7]) << 24;
    if (std::equal(bytes.begin() + at, bytes.begin() + at + 4, "data"))
      return {bytes.begin() + at + 8, bytes.begin() + std::min<size_t>(bytes.size(), at + 8 + size)};
    at += 8 + size + (size & 1);
  }
  return {};
}

struct Clip {
  std::string id, reference;
  std::string wav() const { return kLibrivox + id + ".wav"; }
};

inline std::vector<Clip> librivoxClips() {
  std::ifstream in(kLibrivox + "transcription");
  std::vector<Clip> clips;
  std::regex line(R"(<s> (.*) </s> \((.*)\))");
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_search(l, m, line)) clips.push_back({m[2], m[1]});
  }
  return clips;
}

// What pocketsphinx_continuous recognises in a WAV file.
inline std::string referenceRecognition(const Clip& clip) {
  return shellOutput("timeout 120 pocketsphinx_continuous -infile " + clip.wav() + " 2>/dev/null");
}

}  // namespace qiv::test
