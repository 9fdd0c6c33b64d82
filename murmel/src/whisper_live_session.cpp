/*
 * Runs live transcription sessions one at a time: a start waits in a process-wide queue for its
 * turn, spawns a worker thread and talks to it in messages. Replies come back as idle sources on
 * the main loop, where State turns them into the completions that the coroutines wait on. The
 * worker must report "ready" before the start parameters are posted, and "started" before the
 * caller gets a session to feed and stop. Final text, an error, a failed start and destruction all
 * close the worker's channel and pass the turn on.
 */
#include "murmel/src/whisper_live_session.h"

#include <glib.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/async/completion.h"
#include "murmel/src/live_worker.h"

namespace qiv::murmel {
namespace {

// The process-wide queue of sessions; main loop only.
struct SessionQueue {
  bool busy = false;
  std::deque<std::shared_ptr<Completion>> waiting;

  Task<void> acquire() {
    if (busy) {
      auto turn = std::make_shared<Completion>();
      waiting.push_back(turn);
      co_await wait(turn);  // the releaser handed its turn over
    }
    busy = true;
  }
  void release() {
    if (waiting.empty()) {
      busy = false;
      return;
    }
    // Taken off the queue before complete(), so a turn is handed on once whatever the woken
    // session does next.
    auto next = waiting.front();
    waiting.pop_front();
    busy = false;
    next->complete();
  }
};

SessionQueue& sessions() {
  // Never deleted, so a State destroyed late in the process's exit can still release its turn.
  static SessionQueue* queue = new SessionQueue();
  return *queue;
}

}  // namespace

struct WhisperLiveSession::State : std::enable_shared_from_this<State> {
  std::shared_ptr<MessageChannel> worker = std::make_shared<MessageChannel>();
  bool replyClosed = false;
  bool holdsTurn = false;
  bool stopped = false;
  // True until "started" or a failure arrives. It decides whether an error fails the start or ends
  // the session with its last partial text.
  bool startPending = true;
  std::string startError;
  std::shared_ptr<Completion> ready = std::make_shared<Completion>();
  std::shared_ptr<Completion> started = std::make_shared<Completion>();
  std::shared_ptr<Completion> finished = std::make_shared<Completion>();
  std::string finalText;
  std::string lastPartial;

  // A session dropped while it starts (its caller gave up) still ends its
  // worker and hands its turn on.
  ~State() {
    worker->close();
    if (holdsTurn) sessions().release();
  }

  // Ends the worker and gives the turn to the next session.
  void end() {
    // Makes onReply ignore the "gone" that still follows once the worker thread ends.
    replyClosed = true;
    worker->close();
    if (holdsTurn) {
      // Cleared before release(), so ~State does not release the same turn again.
      holdsTurn = false;
      sessions().release();
    }
  }

  void finish(std::string text) {
    if (finished->isComplete()) return;
    finalText = std::move(text);
    end();
    finished->complete();
  }

  void failStart(std::string message) {
    startPending = false;
    // "gone" carries no text, and startWhisperLiveSession reads an empty startError as success, so
    // an empty message is replaced.
    startError = message.empty() ? "the speech worker stopped" : std::move(message);
    end();
    // Both are completed because the caller may be waiting on either. After `ready` it recognises
    // the failure by startPending being false.
    ready->complete();
    started->complete();
  }

  void onReply(const LiveMessage& m) {
    if (replyClosed) return;
    if (m.tag == "ready") {
      ready->complete();
    } else if (m.tag == "started") {
      startPending = false;
      started->complete();
    } else if (m.tag == "partial") {
      lastPartial = m.text;
    } else if (m.tag == "final") {
      finish(m.text);
    } else if (m.tag == "error" || m.tag == "gone") {
      // "gone": the worker thread has ended without a final text.
      if (startPending) failStart(m.text);
      else finish(lastPartial);
    }
  }
};

std::string startParametersJson(const std::string& language, const std::string& modelPath) {
  nlohmann::ordered_json params;
  params["model"] = modelPath;
  params["language"] = language;
  params["is_translate"] = false;
  params["threads"] = 4;
  params["suppress_non_speech_tokens"] = false;
  params["keep_model_loaded"] = true;
  params["gate_rms_min"] = 0.0015;
  params["gate_voice_ratio"] = 2.5;
  params["gate_floor_cap"] = 0.01;
  return params.dump();
}

WhisperLiveSession::WhisperLiveSession(std::shared_ptr<State> state) : state_(std::move(state)) {}

WhisperLiveSession::~WhisperLiveSession() {
  if (!state_->finished->isComplete()) state_->finish(state_->lastPartial);
}

void WhisperLiveSession::feed(std::vector<std::uint8_t> bytes, size_t offset) {
  if (state_->stopped) return;
  state_->worker->post({"feed", {}, std::move(bytes), offset});
}

Task<std::string> WhisperLiveSession::stop() {
  // The local pointer keeps the state alive across the wait even if the session object is
  // destroyed meanwhile; its destructor then completes `finished` with the last partial text.
  auto state = state_;
  if (!state->stopped) {
    state->stopped = true;
    state->worker->post({"stop"});
  }
  co_await wait(state->finished);
  co_return state->finalText;
}

Task<std::unique_ptr<WhisperLiveSession>> startWhisperLiveSession(std::string language, std::string modelPath) {
  co_await sessions().acquire();
  auto state = std::make_shared<WhisperLiveSession::State>();
  // From here the state owns the turn, so ~State gives it up if this coroutine is dropped.
  state->holdsTurn = true;
  // Replies travel to the main loop through sources of their own; the
  // worker holds the state weakly, so a late reply of an ended session is
  // dropped.
  std::weak_ptr<WhisperLiveSession::State> weak = state;
  auto reply = [weak](LiveMessage m) {
    struct Posted {
      std::weak_ptr<WhisperLiveSession::State> state;
      LiveMessage message;
    };
    GSource* source = g_idle_source_new();
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Posted*>(data);
          if (auto s = p->state.lock()) s->onReply(p->message);
          return G_SOURCE_REMOVE;
        },
        new Posted{weak, std::move(m)}, [](gpointer data) { delete static_cast<Posted*>(data); });
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  };
  std::thread([reply, channel = state->worker] {
    try {
      liveWorker(reply, *channel);
    } catch (const std::exception& e) {
      reply({"error", e.what()});
    }
    reply({"gone"});
  }).detach();

  co_await wait(state->ready);
  if (!state->startPending) throw WhisperException(state->startError);
  state->worker->post({"start", startParametersJson(language, modelPath)});
  co_await wait(state->started);
  if (!state->startError.empty()) throw WhisperException(state->startError);
  co_return std::make_unique<WhisperLiveSession>(state);
}

}  // namespace qiv::murmel
