// Every user setting in one immutable record. 38 fields are stored in the
// preferences store, two (syncPassword, mcpToken) in the keyring.
//
// Records are shared as std::shared_ptr<const AppSettings>; a replacement
// is a new object, so watchers see every replacement as a change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "domain/entities/voice_memo_model.h"
#include "presentation/providers/paste_formatting.h"

namespace qiv {

enum class ThemeMode { system = 0, light = 1, dark = 2 };

// A copyWith argument that tells "left out" from an explicit none, for the
// fields that can be cleared.
template <typename T>
class ClearableChange {
 public:
  ClearableChange() = default;
  ClearableChange(std::nullopt_t) : given_(true) {}
  ClearableChange(T value) : given_(true), value_(std::move(value)) {}
  ClearableChange(std::optional<T> value) : given_(true), value_(std::move(value)) {}
  ClearableChange(const char* value) : given_(true), value_(T(value)) {}
  bool given() const { return given_; }
  const std::optional<T>& value() const { return value_; }

 private:
  bool given_ = false;
  std::optional<T> value_;
};

// The arguments of AppSettings::copyWith; a field left out keeps its value
// (an empty optional also keeps it, except for the four ClearableChange).
struct AppSettingsChanges {
  std::optional<ThemeMode> themeMode;
  std::optional<std::string> lastDatabasePath;
  std::optional<bool> showSeconds;
  std::optional<std::int64_t> autoSaveIntervalSeconds;
  std::optional<bool> rememberPassword;
  std::optional<bool> singleInstance;
  std::optional<bool> syncEnabled;
  std::optional<std::string> syncServerUrl;
  std::optional<std::string> syncUsername;
  std::optional<std::string> syncPassword;
  std::optional<std::string> syncDeviceId;
  std::optional<std::string> syncDeviceName;
  std::optional<std::int64_t> syncAutoInterval;
  std::optional<bool> syncOnExit;
  std::optional<bool> syncOnStart;
  ClearableChange<std::string> fontFamily;
  std::optional<double> fontSize;
  std::optional<bool> fontBold;
  std::optional<bool> fontItalic;
  std::optional<bool> monospaceFontsOnly;
  ClearableChange<std::string> treeFontFamily;
  std::optional<double> treeFontSize;
  std::optional<bool> treeFontBold;
  std::optional<bool> treeFontItalic;
  ClearableChange<std::string> chromeFontFamily;
  std::optional<double> chromeFontScale;
  std::optional<std::int64_t> editorTabWidth;
  std::optional<bool> editorTabAsSpaces;
  std::optional<PasteFormatting> pasteFormatting;
  std::optional<domain::VoiceMemoModel> voiceMemoModel;
  std::optional<bool> voiceMemoTranscribe;
  std::optional<std::string> voiceMemoLanguage;
  std::optional<std::string> voiceMemoInputDevice;
  std::optional<std::string> voiceMemoOutputDevice;
  std::optional<bool> mcpEnabled;
  std::optional<std::int64_t> mcpPort;
  std::optional<bool> mcpReadOnly;
  ClearableChange<std::string> mcpToken;
};

struct AppSettings {
  ThemeMode themeMode = ThemeMode::system;
  std::optional<std::string> lastDatabasePath;
  bool showSeconds = false;
  std::int64_t autoSaveIntervalSeconds = 10;
  bool rememberPassword = false;
  bool singleInstance = false;
  bool syncEnabled = false;
  std::optional<std::string> syncServerUrl;
  std::optional<std::string> syncUsername;
  std::optional<std::string> syncPassword;  // a secret; in the keyring
  std::optional<std::string> syncDeviceId;
  std::optional<std::string> syncDeviceName;
  std::int64_t syncAutoInterval = 0;  // minutes; 0 = no automatic sync
  bool syncOnExit = true;
  bool syncOnStart = true;
  std::optional<std::string> fontFamily;  // none: the theme's font
  double fontSize = 14.0;
  bool fontBold = false;
  bool fontItalic = false;
  bool monospaceFontsOnly = false;
  std::optional<std::string> treeFontFamily;
  double treeFontSize = 14.0;
  bool treeFontBold = false;
  bool treeFontItalic = false;
  std::optional<std::string> chromeFontFamily;  // none: the theme's font
  double chromeFontScale = 1.0;
  std::int64_t editorTabWidth = 4;
  bool editorTabAsSpaces = true;
  PasteFormatting pasteFormatting = PasteFormatting::keep;
  bool biometricUnlock = false;
  bool blockScreenshots = false;
  domain::VoiceMemoModel voiceMemoModel = domain::VoiceMemoModel::none;
  bool voiceMemoTranscribe = true;
  std::string voiceMemoLanguage = "en";
  std::string voiceMemoInputDevice;   // empty: the system's default device
  std::string voiceMemoOutputDevice;  // empty: the system's default device
  bool mcpEnabled = false;
  std::int64_t mcpPort = 8737;
  bool mcpReadOnly = false;
  std::optional<std::string> mcpToken;  // a secret; in the keyring

  // Bounds applied at load and by the setters.
  static constexpr double kMinFontSize = 8.0;
  static constexpr double kMaxFontSize = 48.0;
  static constexpr double kMinChromeFontScale = 0.8;
  static constexpr double kMaxChromeFontScale = 1.5;
  static constexpr std::int64_t kMinEditorTabWidth = 1;
  static constexpr std::int64_t kMaxEditorTabWidth = 8;
  static constexpr std::int64_t kMinMcpPort = 1024;
  static constexpr std::int64_t kMaxMcpPort = 65535;

  // The record with every field at its default.
  static const AppSettings& defaults();

  // A copy with the given fields replaced; biometricUnlock and
  // blockScreenshots are always copied.
  AppSettings copyWith(const AppSettingsChanges& changes) const;

  // Field-by-field comparison (records themselves are told apart by
  // identity; this is for tests and for restorePreferences).
  bool sameValues(const AppSettings& other) const;

  // A one-line description for diagnostics. The relay password and the
  // agent token appear only as "set" or "none".
  std::string describe() const;
};

}  // namespace qiv
