/*
 * Plays voice memos through the player of one audio facade, the injected one or else the shared
 * instance. Bytes are parsed first, then the facade is initialised, and only then does the player
 * get the memo, so unreadable bytes are turned away before any audio setup. play also waits for
 * the end of playback, while start hands control back with the length; pause, resume and seek do
 * no initialising of their own.
 */
#include "data/services/audio/memo_player.h"

#include "tamboro/src/tamboro.h"

namespace qiv::audio {

TamboroMemoPlayer::TamboroMemoPlayer(tamboro::Tamboro* facade) : facade_(facade) {}

tamboro::Tamboro& TamboroMemoPlayer::facade() { return facade_ ? *facade_ : tamboro::Tamboro::instance(); }

Task<bool> TamboroMemoPlayer::play(std::vector<std::uint8_t> oggBytes, std::optional<tamboro::AudioDevice> device) {
  auto memo = tamboro::VoiceMemo::tryParseOgg(oggBytes);
  if (!memo) co_return false;
  auto& f = facade();
  co_await f.initialize();
  co_await f.player().play(std::move(*memo), std::move(device));
  // Without a completion to wait for, play answers true at once.
  if (auto done = f.player().done()) co_await wait(done);
  co_return true;
}

Task<void> TamboroMemoPlayer::stop() {
  auto& f = facade();
  if (f.isInitialised()) co_await f.player().stop();
}

Task<std::optional<std::chrono::milliseconds>> TamboroMemoPlayer::start(std::vector<std::uint8_t> oggBytes,
                                                                       std::optional<tamboro::AudioDevice> device) {
  auto memo = tamboro::VoiceMemo::tryParseOgg(oggBytes);
  if (!memo) co_return std::nullopt;
  // Read before the memo is moved into the player, since a moved-from memo may no longer hold its
  // length.
  const std::chrono::milliseconds length = memo->duration();
  auto& f = facade();
  co_await f.initialize();
  co_await f.player().play(std::move(*memo), std::move(device));
  co_return length;
}

Task<void> TamboroMemoPlayer::pause() { co_await facade().player().pause(); }

Task<void> TamboroMemoPlayer::resume() { co_await facade().player().resume(); }

Task<void> TamboroMemoPlayer::seek(std::chrono::milliseconds position) {
  // The cast turns milliseconds into fractional seconds: 1500 ms becomes 1.5.
  co_await facade().player().seek(std::chrono::duration<double>(position));
}

bool TamboroMemoPlayer::idle() {
  try {
    return facade().player().state() == tamboro::PlayerState::idle;
  } catch (const std::exception&) {
    return true;
  }
}

namespace {
class TamboroPositionUpdates : public MemoPositionUpdates {
 public:
  explicit TamboroPositionUpdates(std::unique_ptr<tamboro::PositionSubscription> subscription)
      : subscription_(std::move(subscription)) {}

 private:
  // Owning the subscription ties it to this object: dropping the object drops the subscription
  // too.
  std::unique_ptr<tamboro::PositionSubscription> subscription_;
};
}  // namespace

std::unique_ptr<MemoPositionUpdates> TamboroMemoPlayer::positionUpdates(
    std::function<void(std::chrono::milliseconds)> onPosition, std::function<void()> onEnded) {
  return std::make_unique<TamboroPositionUpdates>(
      facade().player().positionUpdates(std::move(onPosition), std::move(onEnded)));
}

}  // namespace qiv::audio
