// The keys of the preferences store: the settings, and the last database
// file that the database manager remembers. The only place these texts appear.
#pragma once

namespace qiv::settings_keys {

inline constexpr const char* kThemeMode = "theme_mode";
inline constexpr const char* kLastDatabasePath = "last_database_path";
inline constexpr const char* kShowSeconds = "show_seconds";
inline constexpr const char* kAutoSaveInterval = "auto_save_interval";
inline constexpr const char* kRememberPassword = "remember_password";
inline constexpr const char* kSingleInstance = "single_instance";
inline constexpr const char* kSyncEnabled = "sync_enabled";
inline constexpr const char* kSyncServerUrl = "sync_server_url";
inline constexpr const char* kSyncUsername = "sync_username";
// Older versions kept the relay password here; it now lives in the keyring.
inline constexpr const char* kLegacySyncPassword = "sync_password";
inline constexpr const char* kSyncDeviceId = "sync_device_id";
inline constexpr const char* kSyncDeviceName = "sync_device_name";
inline constexpr const char* kSyncAutoInterval = "sync_auto_interval";
inline constexpr const char* kSyncOnExit = "sync_on_exit";
inline constexpr const char* kSyncOnStart = "sync_on_start";
// Where peer discovery sends its probes; the broadcast address when unset.
inline constexpr const char* kSyncLanProbeAddress = "sync_lan_probe_address";
// The IPv4 address the peer server listens on; every interface when unset.
inline constexpr const char* kSyncLanListenAddress = "sync_lan_listen_address";
inline constexpr const char* kFontFamily = "font_family";
inline constexpr const char* kFontSize = "font_size";
inline constexpr const char* kFontBold = "font_bold";
inline constexpr const char* kFontItalic = "font_italic";
inline constexpr const char* kMonospaceFontsOnly = "monospace_fonts_only";
inline constexpr const char* kTreeFontFamily = "tree_font_family";
inline constexpr const char* kTreeFontSize = "tree_font_size";
inline constexpr const char* kTreeFontBold = "tree_font_bold";
inline constexpr const char* kTreeFontItalic = "tree_font_italic";
inline constexpr const char* kChromeFontFamily = "chrome_font_family";
inline constexpr const char* kChromeFontScale = "chrome_font_scale";
inline constexpr const char* kEditorTabWidth = "editor_tab_width";
inline constexpr const char* kEditorTabAsSpaces = "editor_tab_as_spaces";
inline constexpr const char* kEditorPasteFormatting = "editor_paste_formatting";
inline constexpr const char* kBiometricUnlock = "biometric_unlock";
inline constexpr const char* kBlockScreenshots = "block_screenshots";
inline constexpr const char* kVoiceMemoModel = "voice_memo_model";
inline constexpr const char* kVoiceMemoTranscribe = "voice_memo_transcribe";
inline constexpr const char* kVoiceMemoLanguage = "voice_memo_language";
inline constexpr const char* kVoiceMemoInputDevice = "voice_memo_input_device";
inline constexpr const char* kVoiceMemoOutputDevice = "voice_memo_output_device";
// Where the speech model files are downloaded from: the model hub's base
// address and a repository path (domain::kDefaultModelRepositoryUri).
inline constexpr const char* kVoiceModelRepository = "voice_model_repository";
inline constexpr const char* kMcpEnabled = "mcp_enabled";
inline constexpr const char* kMcpPort = "mcp_port";
inline constexpr const char* kMcpReadOnly = "mcp_read_only";
// The outline pane's width in the wide layout (a real number, 200 to 600),
// kept like the window's bounds: no setting of the preferences dialog.
inline constexpr const char* kTreePaneWidth = "tree_pane_width";

}  // namespace qiv::settings_keys
