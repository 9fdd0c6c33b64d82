// The audio player and secure storage plug-ins open their backends (and with
// them GStreamer and libsecret) only when first used. Runs inside a D-Bus
// session with no Secret Service, and links neither library itself.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/audio_player.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/audio_player_plugin.h"
#include "qiv/plugins/secure_storage_plugin.h"
#include "support/main_loop_pump.h"

namespace qiv::engine {
namespace {

bool isMapped(const std::string& library) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(library) != std::string::npos;
}

TEST(PluginBackendsTest, GStreamerAndLibsecretAreMappedOnlyAtFirstUse) {
  PluginRegistry registry(nullptr);
  auto audioRegistrar = registry.registrarFor(kAudioPlayerPluginName);
  qiv_audio_player_plugin_register_with_registrar(audioRegistrar.get());
  auto keyringRegistrar = registry.registrarFor(kSecureStoragePluginName);
  qiv_secure_storage_plugin_register_with_registrar(keyringRegistrar.get());
  auto players = registry.find<AudioPlayerFactory>(kAudioPlayerPluginName);
  auto storage = registry.find<SecureStorage>(kSecureStoragePluginName);
  ASSERT_NE(players, nullptr);
  ASSERT_NE(storage, nullptr);
  EXPECT_FALSE(isMapped("libgstreamer-1.0.so"));
  EXPECT_FALSE(isMapped("libsecret-1.so"));

  std::optional<std::optional<std::string>> answer;
  storage->read("mcp_token", [&](std::optional<std::string> value) { answer = std::move(value); });
  EXPECT_FALSE(answer.has_value()) << "answered inside the call";
  EXPECT_TRUE(isMapped("libsecret-1.so"));
  EXPECT_FALSE(isMapped("libgstreamer-1.0.so"));
  ASSERT_TRUE(test::pumpUntil([&] { return answer.has_value(); }, std::chrono::seconds(2)));
  EXPECT_EQ(*answer, std::nullopt);

  std::unique_ptr<AudioPlayer> player = players->createPlayer();
  ASSERT_NE(player, nullptr);
  EXPECT_TRUE(isMapped("libgstreamer-1.0.so"));
  EXPECT_EQ(player->state(), AudioPlayerState::stopped);
  EXPECT_NE(players->createPlayer(), nullptr);  // the backend is opened once and reused
}

}  // namespace
}  // namespace qiv::engine
