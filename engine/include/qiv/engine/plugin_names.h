// The names under which the launcher registers the seven plug-ins and under
// which the application library finds them.
#pragma once

namespace qiv::engine {

inline constexpr const char* kAudioPlayerPluginName = "AudioPlayerPlugin";
inline constexpr const char* kFileSelectorPluginName = "FileSelectorPlugin";
inline constexpr const char* kSecureStoragePluginName = "SecureStoragePlugin";
inline constexpr const char* kPasteboardPluginName = "PasteboardPlugin";
inline constexpr const char* kScreenRetrieverPluginName = "ScreenRetrieverPlugin";
inline constexpr const char* kUrlLauncherPluginName = "UrlLauncherPlugin";
inline constexpr const char* kWindowManagerPluginName = "WindowManagerPlugin";

}  // namespace qiv::engine
