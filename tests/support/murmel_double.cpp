// A test double of the speech library: scripted replies, and a record of
// every sample it was fed. Built as its own shared library.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#define DOUBLE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::mutex g_mutex;
std::vector<std::vector<float>> g_feeds;
std::vector<std::string> g_feedReplies;  // one per feed, in order; the last repeats
std::string g_startReply = R"({"@type":"started"})";
std::string g_stopReply = R"({"@type":"final","text":"done"})";
std::string g_lastStart;
size_t g_feedIndex = 0;
char* copy(const std::string& s) { return strdup(s.c_str()); }
}  // namespace

DOUBLE_EXPORT void double_script(const char* start, const char* stop, const char* feedReplies) {
  std::lock_guard lock(g_mutex);
  g_startReply = start;
  g_stopReply = stop;
  g_feedReplies.clear();
  std::string all = feedReplies;  // replies separated by '\n'
  size_t at = 0;
  while (at <= all.size() && !all.empty()) {
    size_t end = all.find('\n', at);
    g_feedReplies.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  g_feeds.clear();
  g_feedIndex = 0;
}

// Number of feeds so far; copies feed `index` into `out` (up to `max`).
DOUBLE_EXPORT int double_feed(int index, float* out, int max) {
  std::lock_guard lock(g_mutex);
  if (index < 0) return static_cast<int>(g_feeds.size());
  if (index >= static_cast<int>(g_feeds.size())) return -1;
  const auto& f = g_feeds[static_cast<size_t>(index)];
  int n = std::min(max, static_cast<int>(f.size()));
  std::memcpy(out, f.data(), static_cast<size_t>(n) * sizeof(float));
  return static_cast<int>(f.size());
}

DOUBLE_EXPORT const char* double_last_start() { return g_lastStart.c_str(); }

DOUBLE_EXPORT char* request(const char* text) {
  return copy(std::string(text) == R"({"@type":"releaseModel"})" ? R"({"@type":"ok"})"
                                                                   : R"({"@type":"error","message":"unknown"})");
}
DOUBLE_EXPORT char* stream_start(const char* params) {
  std::lock_guard lock(g_mutex);
  g_lastStart = params;
  return copy(g_startReply);
}
DOUBLE_EXPORT char* stream_feed(const float* samples, int count) {
  std::lock_guard lock(g_mutex);
  g_feeds.emplace_back(samples, samples + count);
  if (g_feedReplies.empty()) return copy(R"({"@type":"partial"})");
  std::string r = g_feedReplies[std::min(g_feedIndex, g_feedReplies.size() - 1)];
  g_feedIndex++;
  return copy(r);
}
DOUBLE_EXPORT char* stream_stop() {
  std::lock_guard lock(g_mutex);
  return copy(g_stopReply);
}
