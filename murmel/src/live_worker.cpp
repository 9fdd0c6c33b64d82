/*
 * Runs live speech recognition on a library loaded at run time. Other code posts messages to a
 * MessageChannel; liveWorker takes them one at a time, calls the library's stream functions and
 * hands the outcome to its reply callback. Start text and the library's replies are JSON in
 * malloc'ed buffers, which are freed here. After reporting ready, the worker goes on until a stop
 * message or a closed channel ends it.
 */
#include "murmel/src/live_worker.h"

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

namespace qiv::murmel {
namespace {

Mutex g_pathMutex;
std::string g_libraryPath QIV_GUARDED_BY(g_pathMutex) = "libmurmel.so";

void* openLibrary(std::string& error) {
  std::string path;
  {
    // The path is copied out so that the lock is not held during dlopen, which can run the
    // library's own initialisers.
    MutexLock lock(g_pathMutex);
    path = g_libraryPath;
  }
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);  // kept open for the process
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "cannot open " + path;
  }
  return handle;
}

void* symbol(void* handle, const char* name, std::string& error) {
  // Clears any older error, so that the text read after a failed lookup belongs to this one.
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) {
    const char* text = dlerror();
    error = text ? text : std::string(name) + ": symbol not found";
  }
  return address;
}

// Calls into the library with a malloc'ed copy of `text`, decodes the reply
// and frees both. A reply that is not a JSON object throws.
nlohmann::json callWithText(char* (*function)(const char*), const std::string& text) {
  char* input = static_cast<char*>(std::malloc(text.size() + 1));
  std::memcpy(input, text.c_str(), text.size() + 1);
  char* reply = function(input);
  // With exceptions turned off, malformed text gives a discarded value instead of throwing, so
  // both buffers are freed before the object check can throw.
  auto decoded = nlohmann::json::parse(reply ? reply : "", nullptr, false);
  std::free(reply);
  std::free(input);
  if (!decoded.is_object()) throw std::runtime_error("the speech library gave a reply that is not JSON");
  return decoded;
}

// The counterpart for feed and stop, which send no text: it takes over `reply` and frees it before
// it can throw.
nlohmann::json decodeReply(char* reply) {
  auto decoded = nlohmann::json::parse(reply ? reply : "", nullptr, false);
  std::free(reply);
  if (!decoded.is_object()) throw std::runtime_error("the speech library gave a reply that is not JSON");
  return decoded;
}

bool isError(const nlohmann::json& reply) { return reply.value("@type", "") == "error"; }
std::string messageOf(const nlohmann::json& reply) {
  auto it = reply.find("message");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "the speech library failed";
}
std::string textOf(const nlohmann::json& reply) {
  auto it = reply.find("text");
  return it != reply.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

// A message posted after close is dropped. The lock is released before notifying, so the woken
// taker does not run straight into it.
void MessageChannel::post(LiveMessage message) {
  {
    MutexLock lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
  }
  ready_.notifyOne();
}

// Blocks until a message arrives or the channel closes. Nullopt means closed, because close also
// empties the queue.
std::optional<LiveMessage> MessageChannel::take() {
  MutexLock lock(mutex_);
  while (!closed_ && queue_.empty()) ready_.wait(mutex_);
  if (queue_.empty()) return std::nullopt;
  LiveMessage m = std::move(queue_.front());
  queue_.pop_front();
  return m;
}

void MessageChannel::close() {
  {
    MutexLock lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  // Wakes all waiting takers, not just one, since none of them will get another message.
  ready_.notifyAll();
}

void setLibraryPathForTesting(std::string path) {
  MutexLock lock(g_pathMutex);
  g_libraryPath = std::move(path);
}

std::optional<StreamFunctions> openStreamFunctions(std::string& error) {
  void* handle = openLibrary(error);
  if (!handle) return std::nullopt;
  StreamFunctions f;
  f.start = reinterpret_cast<char* (*)(const char*)>(symbol(handle, "stream_start", error));
  f.feed = reinterpret_cast<char* (*)(const float*, std::int32_t)>(symbol(handle, "stream_feed", error));
  f.stop = reinterpret_cast<char* (*)()>(symbol(handle, "stream_stop", error));
  // All three functions are needed. When several are missing, `error` describes the last lookup
  // that failed.
  if (!f.start || !f.feed || !f.stop) return std::nullopt;
  return f;
}

char* (*openRequestFunction(std::string& error))(const char*) {
  void* handle = openLibrary(error);
  if (!handle) return nullptr;
  return reinterpret_cast<char* (*)(const char*)>(symbol(handle, "request", error));
}

// Turns 16-bit little-endian samples into floats from -1 to just below 1, skipping `offset` bytes;
// an offset past the end leaves nothing to read. An odd last byte waits in pendingByte, where -1
// means none, and starts the next call's data.
std::vector<float> ByteCarry::take(const std::vector<std::uint8_t>& bytes, size_t offset) {
  const std::uint8_t* data = bytes.data() + std::min(offset, bytes.size());
  size_t length = bytes.size() - std::min(offset, bytes.size());
  std::vector<std::uint8_t> joined;
  // With 0x34 pending and 0x12, 0x56 arriving, the three joined bytes give the sample 0x1234 and
  // leave 0x56 pending. When nothing needs joining, the samples are read straight from the
  // message.
  if (pendingByte >= 0 || offset % 2 != 0 || length % 2 != 0) {
    if (pendingByte >= 0) joined.push_back(static_cast<std::uint8_t>(pendingByte));
    joined.insert(joined.end(), data, data + length);
    if (joined.size() % 2 != 0) {
      pendingByte = joined.back();
      joined.pop_back();
    } else {
      pendingByte = -1;
    }
    data = joined.data();
    length = joined.size();
  }
  std::vector<float> samples(length / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    // The cast restores the sign: bytes 0x00, 0x80 combine to 0x8000, become -32768 and end up as
    // -1.0.
    auto v = static_cast<std::int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    samples[i] = static_cast<float>(static_cast<double>(v) / 32768.0);
  }
  return samples;
}

void liveWorker(const std::function<void(LiveMessage)>& reply, MessageChannel& own) {
  std::string error;
  auto functions = openStreamFunctions(error);
  if (!functions) {
    reply({"error", error});
    return;
  }
  reply({"ready"});
  // The last partial text sent. It keeps unchanged text from being sent again and is the fallback
  // for the final text.
  std::string lastText;
  ByteCarry carry;
  while (auto message = own.take()) {
    try {
      if (message->tag == "start") {
        auto answer = callWithText(functions->start, message->text);
        if (isError(answer)) reply({"error", messageOf(answer)});
        else reply({"started"});
      } else if (message->tag == "feed") {
        std::vector<float> samples = carry.take(message->bytes, message->offset);
        // A lone byte makes no sample yet; it stays in `carry` and the library is not called.
        if (samples.empty()) continue;
        float* native = static_cast<float*>(std::malloc(samples.size() * sizeof(float)));
        std::memcpy(native, samples.data(), samples.size() * sizeof(float));
        auto answer = decodeReply(functions->feed(native, static_cast<std::int32_t>(samples.size())));
        std::free(native);
        if (isError(answer)) {
          reply({"error", messageOf(answer)});
          continue;
        }
        std::string text = textOf(answer);
        if (text != lastText) {
          lastText = text;
          reply({"partial", text});
        }
      } else if (message->tag == "stop") {
        // An error reply to stop keeps this fallback as well, so the session ends with a final
        // message rather than an error.
        std::string finalText = lastText;
        try {
          auto answer = decodeReply(functions->stop());
          if (!isError(answer)) finalText = textOf(answer);
        } catch (const std::exception&) {
          // An unreadable last reply leaves the text recognised so far.
        }
        reply({"final", finalText});
        // Drops whatever was queued behind the stop and makes later posts do nothing.
        own.close();
        return;
      }
    } catch (const std::exception& e) {
      // An unreadable reply to start or feed is reported, and the loop goes on with the next
      // message.
      reply({"error", e.what()});
    }
  }
}

}  // namespace qiv::murmel
