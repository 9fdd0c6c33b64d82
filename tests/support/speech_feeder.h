// Feeds recorded speech into the fifo source of tests/support/with-pulse.sh
// at the pace of real time, from a thread of its own. Header-only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qiv::test {

inline constexpr const char* kGoForwardRaw = "/usr/share/pocketsphinx/test/data/goforward.raw";

inline std::vector<std::uint8_t> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Writes 16 kHz mono s16le samples into $QIV_PULSE_FIFO, 20 ms at a time;
// loops the samples until destroyed, or sends them once and then silence.
// The daemon reads the fifo only while something records from it, so a
// write may wait for long: writes never block, and the feeder stops within
// 50 ms of being destroyed whether or not anyone reads.
class SpeechFeeder {
 public:
  explicit SpeechFeeder(std::vector<std::uint8_t> samples, bool loop = true) : samples_(std::move(samples)) {
    thread_ = std::thread([this, loop] {
      const char* fifo = std::getenv("QIV_PULSE_FIFO");
      int fd = fifo ? open(fifo, O_WRONLY | O_NONBLOCK) : -1;
      if (fd < 0) return;
      const size_t chunk = 16000 / 50 * 2;
      std::vector<std::uint8_t> silence(chunk, 0);
      size_t at = 0;
      auto next = std::chrono::steady_clock::now();
      while (!stop_) {
        const std::uint8_t* data = silence.data();
        if (at + chunk > samples_.size() && loop) at = 0;
        if (at + chunk <= samples_.size()) {
          data = samples_.data() + at;
          at += chunk;
        } else {
          finished_ = true;
        }
        if (!writeChunk(fd, data, chunk)) break;
        next += std::chrono::milliseconds(20);
        // After a wait for a reader, go on at real-time pace from now.
        next = std::max(next, std::chrono::steady_clock::now() - std::chrono::milliseconds(100));
        std::this_thread::sleep_until(next);
      }
      close(fd);
    });
  }
  explicit SpeechFeeder(const char* rawFile, bool loop = true) : SpeechFeeder(readBytes(rawFile), loop) {}
  ~SpeechFeeder() {
    stop_ = true;
    thread_.join();
  }
  SpeechFeeder(const SpeechFeeder&) = delete;
  SpeechFeeder& operator=(const SpeechFeeder&) = delete;

  // The samples were sent once (only without looping).
  bool finished() const { return finished_; }

 private:
  // One chunk (below PIPE_BUF, so written whole or not at all); false when
  // stopped meanwhile or on a write error.
  bool writeChunk(int fd, const std::uint8_t* data, size_t size) {
    while (!stop_) {
      if (write(fd, data, size) >= 0) return true;
      if (errno != EAGAIN) return false;
      pollfd writable{fd, POLLOUT, 0};
      poll(&writable, 1, 50);
    }
    return false;
  }

  std::vector<std::uint8_t> samples_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace qiv::test
