// A scripted capture engine for the memo recorder, and a real one-second
// Ogg Opus memo made with sox and opusenc. Main loop only. Header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "data/services/audio/voice_memo_engine.h"
#include "support/manual_event.h"

namespace qiv::test {

using audio::VoiceMemoCapture;
using namespace std::chrono_literals;

// A real one-second Ogg Opus memo, so the speech service can decode it.
inline std::vector<std::uint8_t> memoBytes() {
  static const std::vector<std::uint8_t> bytes = [] {
    const std::string dir = std::getenv("QIV_TEST_SCRATCH");
    const std::string wav = dir + "/tone.wav", opus = dir + "/tone.opus";
    const std::string command = "sox -n -r 16000 -c 1 -b 16 '" + wav + "' synth 1 sine 440 && opusenc --quiet '" +
                                wav + "' '" + opus + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(opus, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

struct Script {
  bool permission = true;
  std::optional<std::string> startFailure, stopFailure;
  std::optional<VoiceMemoCapture> capture;
  test::ManualEvent* startGate = nullptr;  // start waits for it when set
  std::chrono::milliseconds elapsed{0};
  double level = 0.4;
  int cancels = 0, disposes = 0;
};

class ScriptedEngine : public audio::VoiceMemoEngine {
 public:
  explicit ScriptedEngine(Script& s) : s_(s) {}
  Task<bool> hasPermission() override { co_return s_.permission; }
  Task<void> start(std::optional<audio::AudioDevice>) override {
    if (s_.startGate) co_await *s_.startGate;
    if (s_.startFailure) throw std::runtime_error(*s_.startFailure);
  }
  Task<std::optional<VoiceMemoCapture>> stop() override {
    if (s_.stopFailure) throw std::runtime_error(*s_.stopFailure);
    co_return s_.capture;
  }
  Task<void> cancel() override {
    s_.cancels++;
    co_return;
  }
  Task<void> dispose() override {
    s_.disposes++;
    co_return;
  }
  std::chrono::milliseconds elapsed() override { return s_.elapsed += 100ms; }
  double level() override { return s_.level; }

 private:
  Script& s_;
};

}  // namespace qiv::test
