/*
 * Sends one request to the speech library from a detached thread, which keeps the blocking call
 * off the main loop, while the calling coroutine waits on a Completion. The thread passes its
 * result back through an idle source, so the shared outcome is written and read on the main loop
 * alone.
 */
#include "murmel/src/whisper.h"

#include <glib.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/async/completion.h"
#include "murmel/src/live_worker.h"
#include "murmel/src/whisper_live_session.h"

namespace qiv::murmel {

Task<void> Whisper::releaseModel() {
  struct Outcome {
    std::shared_ptr<Completion> done = std::make_shared<Completion>();
    std::string error;  // empty: success
  };
  auto outcome = std::make_shared<Outcome>();
  std::thread([outcome] {
    std::string error;
    try {
      auto function = openRequestFunction(error);
      if (function) {
        std::string text = ReleaseModelRequest::toRequestString();
        char* input = static_cast<char*>(std::malloc(text.size() + 1));
        std::memcpy(input, text.c_str(), text.size() + 1);
        char* reply = function(input);
        // A null or malformed reply parses to a discarded value instead of throwing, and so fails
        // the object test below. The parsed tree owns its text, so `reply` can be freed first.
        auto decoded = nlohmann::json::parse(reply ? reply : "", nullptr, false);
        std::free(input);
        std::free(reply);
        if (!decoded.is_object()) error = "the speech library gave a reply that is not JSON";
        else if (decoded.value("@type", "") == "error") error = decoded.value("message", "the speech library failed");
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Owned by the idle source, whose destroy notify deletes it after the callback.
    auto* hand = new std::pair(outcome, error);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<std::shared_ptr<Outcome>, std::string>*>(data);
          p->first->error = p->second;
          p->first->done->complete();
          return G_SOURCE_REMOVE;
        },
        hand, [](gpointer data) { delete static_cast<std::pair<std::shared_ptr<Outcome>, std::string>*>(data); });
  }).detach();
  co_await wait(outcome->done);
  if (!outcome->error.empty()) throw WhisperException(outcome->error);
}

}  // namespace qiv::murmel
