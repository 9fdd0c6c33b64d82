/*
 * Lists and rescans audio devices through the facade, and picks a device by its name. Each device
 * call first awaits `ready`, which initialises the facade.
 */
#include "data/services/audio/audio_device_source.h"

#include "tamboro/src/tamboro.h"

namespace qiv::audio {

TamboroDeviceSource::TamboroDeviceSource(tamboro::Tamboro* facade) : facade_(facade) {}

Task<tamboro::Tamboro*> TamboroDeviceSource::ready() {
  // The shared instance is looked up on use, so constructing the source with null does not touch
  // it.
  tamboro::Tamboro* f = facade_ ? facade_ : &tamboro::Tamboro::instance();
  co_await f->initialize();
  co_return f;
}

Task<std::vector<AudioDevice>> TamboroDeviceSource::microphones() {
  auto* f = co_await ready();
  co_return co_await f->microphones();
}

Task<std::vector<AudioDevice>> TamboroDeviceSource::speakers() {
  auto* f = co_await ready();
  co_return co_await f->speakers();
}

Task<void> TamboroDeviceSource::rescan() {
  auto* f = co_await ready();
  co_await f->rescanDevices();
}

std::optional<AudioDevice> resolveAudioDevice(const std::vector<AudioDevice>& devices, const std::string& name) {
  // Returns before the search, so a device with an empty name is never matched.
  if (name.empty()) return std::nullopt;
  for (const auto& d : devices)
    if (d.name == name) return d;
  return std::nullopt;
}

}  // namespace qiv::audio
