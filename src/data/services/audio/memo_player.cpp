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
  if (auto done = f.player().done()) co_await wait(done);
  co_return true;
}

Task<void> TamboroMemoPlayer::stop() {
  auto& f = facade();
  if (f.isInitialised()) co_await f.player().stop();
}

}  // namespace qiv::audio
