// libmurmel: speech recognition for qiv over pocketsphinx and Debian's US
// English model. One process-wide stream, as the binding expects: the
// streaming functions take no handle. Every reply is a malloc'ed JSON text
// that the caller frees; inputs are never kept.
//
// The model file named in the start parameters is the caller's business and
// is not read here: recognition always uses the pocketsphinx model below.
#include <pocketsphinx.h>

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/async/annotated_mutex.h"

#define MURMEL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using nlohmann::json;

#ifndef MURMEL_MODEL_DIR
#define MURMEL_MODEL_DIR "/usr/share/pocketsphinx/model/en-us"
#endif

// Serialises the exported functions, so two threads never use the decoder at once. The helpers
// marked QIV_REQUIRES expect it to be held already.
qiv::Mutex g_mutex;
ps_decoder_t* g_decoder QIV_GUARDED_BY(g_mutex) = nullptr;
bool g_open QIV_GUARDED_BY(g_mutex) = false;
bool g_keepLoaded QIV_GUARDED_BY(g_mutex) = true;
// Energy and sample count since stream_start, not per feed; together they give the RMS of the
// whole stream.
double g_sumSquares QIV_GUARDED_BY(g_mutex) = 0;
long long g_samples QIV_GUARDED_BY(g_mutex) = 0;
double g_gateRmsMin QIV_GUARDED_BY(g_mutex) = 0.0015;

char* reply(const json& value) { return strdup(value.dump().c_str()); }
char* error(const std::string& message) { return reply(json{{"@type", "error"}, {"message", message}}); }

bool loadDecoder(std::string& why) QIV_REQUIRES(g_mutex) {
  if (g_decoder) return true;
  const char* dir = std::getenv("MURMEL_MODEL_DIR");
  // The environment variable wins over the compiled-in directory; set but empty counts as unset.
  std::string base = dir && *dir ? dir : MURMEL_MODEL_DIR;
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", (base + "/en-us").c_str(), "-lm",
                                 (base + "/en-us.lm.bin").c_str(), "-dict", (base + "/cmudict-en-us.dict").c_str(),
                                 "-logfn", "/dev/null", nullptr);
  if (!config) {
    why = "the speech model in " + base + " could not be configured";
    return false;
  }
  g_decoder = ps_init(config);
  // Released before the null check, so a failed load does not leak it. A loaded decoder keeps its
  // own reference.
  cmd_ln_free_r(config);
  if (!g_decoder) {
    why = "the speech model in " + base + " could not be loaded";
    return false;
  }
  return true;
}

void unloadDecoder() QIV_REQUIRES(g_mutex) {
  if (g_decoder) ps_free(g_decoder);
  g_decoder = nullptr;
}

// The transcript so far, or "" while the stream is below the RMS gate.
std::string hypothesis() QIV_REQUIRES(g_mutex) {
  // The gate looks at the whole stream: nine seconds of digital silence and one second at RMS 0.01
  // give sqrt(0.0001 / 10), about 0.0032, which passes a gate of 0.0015. No samples count as RMS
  // 0.
  double rms = g_samples ? std::sqrt(g_sumSquares / static_cast<double>(g_samples)) : 0;
  if (rms < g_gateRmsMin) return "";
  const char* hyp = ps_get_hyp(g_decoder, nullptr);
  return hyp ? hyp : "";
}

bool isEnglish(const std::string& language) {
  // rfind at position 0 is a prefix test: "en-GB" and "en_US" pass, while "eng", "EN" and an empty
  // string do not.
  return language == "auto" || language == "en" || language.rfind("en-", 0) == 0 || language.rfind("en_", 0) == 0;
}

}  // namespace

MURMEL_EXPORT char* request(const char* text) {
  json req = json::parse(text ? text : "", nullptr, false);
  if (!req.is_object()) return error("the request is not a JSON object");
  std::string type = req.value("@type", "");
  qiv::MutexLock lock(g_mutex);
  if (type == "releaseModel") {
    // stream_feed and stream_stop use g_decoder without a null check while g_open is set, so the
    // decoder must outlive the stream.
    if (g_open) return error("a stream is open; stop it before releasing the model");
    unloadDecoder();
    return reply(json{{"@type", "ok"}});
  }
  return error("unknown request \"" + type + "\"");
}

MURMEL_EXPORT char* stream_start(const char* text) {
  json params = json::parse(text ? text : "", nullptr, false);
  if (!params.is_object()) return error("the start parameters are not a JSON object");
  std::string language = params.value("language", "auto");
  if (!isEnglish(language)) return error("language \"" + language + "\" is not understood; only English is");
  qiv::MutexLock lock(g_mutex);
  if (g_open) return error("a stream is already open");
  std::string why;
  if (!loadDecoder(why)) return error(why);
  if (ps_start_utt(g_decoder) < 0) return error("the recogniser could not start");
  // Set only once the utterance has started, so a failed start leaves no open stream behind. The
  // decoder loaded above stays for the next attempt.
  g_open = true;
  g_keepLoaded = params.value("keep_model_loaded", true);
  g_gateRmsMin = params.value("gate_rms_min", 0.0015);
  g_sumSquares = 0;
  g_samples = 0;
  return reply(json{{"@type", "started"}});
}

MURMEL_EXPORT char* stream_feed(const float* samples, int32_t count) {
  qiv::MutexLock lock(g_mutex);
  if (!g_open) return error("no stream is open");
  if (count < 0 || (count > 0 && !samples)) return error("no samples were given");
  std::vector<int16_t> pcm(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    double v = samples[i];
    // Energy is summed from the sample as given, before the clamp below.
    g_sumSquares += v * v;
    // Maps -1 to -32768 and 0.5 to 16384. The upper limit is 32767/32768 because 1.0 would give
    // 32768, one more than int16_t holds.
    pcm[static_cast<size_t>(i)] = static_cast<int16_t>(std::lround(std::clamp(v, -1.0, 32767.0 / 32768.0) * 32768.0));
  }
  g_samples += count;
  // An empty feed skips the decoder and simply returns the current transcript.
  if (count > 0 && ps_process_raw(g_decoder, pcm.data(), pcm.size(), FALSE, FALSE) < 0)
    return error("the recogniser refused the samples");
  return reply(json{{"@type", "partial"}, {"text", hypothesis()}});
}

MURMEL_EXPORT char* stream_stop(void) {
  qiv::MutexLock lock(g_mutex);
  if (!g_open) return error("no stream is open");
  g_open = false;
  ps_end_utt(g_decoder);
  // Read after ps_end_utt, which completes the result, and before the decoder may be unloaded.
  std::string text = hypothesis();
  if (!g_keepLoaded) unloadDecoder();
  return reply(json{{"@type", "final"}, {"text", text}});
}
