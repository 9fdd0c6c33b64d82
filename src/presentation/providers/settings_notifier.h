// Holds the current AppSettings, loads them from the preferences store and
// the keyring, and stores each change.
//
// Main loop only. The first record holds the values of the preferences
// store at once (the theme must be right on the first frame); the keyring
// values (the relay password, the agent token) come later, as one change.
// Opening the keyring maps libsecret and may start the keyring daemon, so
// start-up reads it only once the first frame is out, and only when sync, the
// agent server or a password left in the preferences needs it; anything
// else that shows or uses a keyring value awaits loadSecrets(). Each setter replaces
// the record first (watchers see it at once) and then stores its one key
// or keyring entry; setters resume on the main loop and throw nothing.
#pragma once

#include <sigc++/sigc++.h>

#include <memory>
#include <optional>
#include <string>

#include "core/async/completion.h"
#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "data/services/secure_storage_service.h"
#include "presentation/providers/app_settings.h"

namespace qiv {

class PreferencesStore;

class SettingsNotifier {
 public:
  // `preferences` must not be null; `keyring` may be (nothing is then
  // remembered in the keyring). The notifier has its own SecureStorageService.
  SettingsNotifier(std::shared_ptr<PreferencesStore> preferences, std::shared_ptr<engine::SecureStorage> keyring);
  ~SettingsNotifier();
  SettingsNotifier(const SettingsNotifier&) = delete;
  SettingsNotifier& operator=(const SettingsNotifier&) = delete;

  // The current record; never null. A new object after every change.
  const std::shared_ptr<const AppSettings>& settings() const { return settings_; }
  // True once start-up's loading has finished: the stored values and, when
  // start-up needs them, the keyring values are in the record.
  bool isLoaded() const { return loaded_; }
  // Reads the keyring values into the record, once (a value a setter gave
  // meanwhile is kept); later calls wait for that read. Never throws.
  [[nodiscard]] Task<void> loadSecrets();
  // Emitted after every replacement of the record.
  sigc::signal<void()>& signalChanged() { return changed_; }

  [[nodiscard]] Task<void> setThemeMode(ThemeMode mode);
  [[nodiscard]] Task<void> setShowSeconds(bool value);
  [[nodiscard]] Task<void> setAutoSaveInterval(std::int64_t seconds);
  [[nodiscard]] Task<void> setRememberPassword(bool value);
  [[nodiscard]] Task<void> setSingleInstance(bool value);
  [[nodiscard]] Task<void> setSyncEnabled(bool value);
  [[nodiscard]] Task<void> setSyncServerUrl(std::string url);
  [[nodiscard]] Task<void> setSyncUsername(std::string username);
  // A non-empty password goes to the keyring, an empty one deletes it.
  [[nodiscard]] Task<void> setSyncPassword(std::string password);
  [[nodiscard]] Task<void> setSyncDeviceId(std::string id);
  [[nodiscard]] Task<void> setSyncDeviceName(std::string name);
  [[nodiscard]] Task<void> setSyncAutoInterval(std::int64_t minutes);
  [[nodiscard]] Task<void> setSyncOnExit(bool value);
  [[nodiscard]] Task<void> setSyncOnStart(bool value);
  // None removes the key.
  [[nodiscard]] Task<void> setFontFamily(std::optional<std::string> family);
  [[nodiscard]] Task<void> setFontSize(double size);
  [[nodiscard]] Task<void> setFontBold(bool value);
  [[nodiscard]] Task<void> setFontItalic(bool value);
  [[nodiscard]] Task<void> setMonospaceFontsOnly(bool value);
  // None is stored as the empty text, so the next load keeps it none.
  [[nodiscard]] Task<void> setTreeFontFamily(std::optional<std::string> family);
  [[nodiscard]] Task<void> setTreeFontSize(double size);
  [[nodiscard]] Task<void> setTreeFontBold(bool value);
  [[nodiscard]] Task<void> setTreeFontItalic(bool value);
  [[nodiscard]] Task<void> setChromeFontFamily(std::optional<std::string> family);
  [[nodiscard]] Task<void> setChromeFontScale(double scale);
  [[nodiscard]] Task<void> setEditorTabWidth(std::int64_t width);
  [[nodiscard]] Task<void> setEditorTabAsSpaces(bool value);
  [[nodiscard]] Task<void> setPasteFormatting(PasteFormatting value);
  [[nodiscard]] Task<void> setVoiceMemoModel(domain::VoiceMemoModel value);
  [[nodiscard]] Task<void> setVoiceMemoTranscribe(bool value);
  [[nodiscard]] Task<void> setVoiceMemoLanguage(std::string language);
  [[nodiscard]] Task<void> setVoiceMemoInputDevice(std::string device);
  [[nodiscard]] Task<void> setVoiceMemoOutputDevice(std::string device);
  [[nodiscard]] Task<void> setMcpEnabled(bool value);
  [[nodiscard]] Task<void> setMcpPort(std::int64_t port);
  [[nodiscard]] Task<void> setMcpReadOnly(bool value);
  // Saves a non-empty token in the keyring (an empty one deletes it) and
  // reads it back: true when the keyring now holds what was asked.
  [[nodiscard]] Task<bool> setMcpToken(std::string token);

  // Puts an earlier record back (Cancel in the preferences): the record
  // becomes `snapshot` with the current lastDatabasePath, and every setting
  // whose value differs from the current record is stored again, one after
  // the other. Unchanged settings are not written, so a stored value the
  // load could not use and a keyring entry it could not read stay as they are.
  [[nodiscard]] Task<void> restorePreferences(std::shared_ptr<const AppSettings> snapshot);

 private:
  Task<void> load();
  bool secretsNeededAtStart() const;
  Task<std::optional<std::string>> loadSyncPassword();
  AppSettings readStoredSettings(std::optional<std::string> syncPassword, std::optional<std::string> mcpToken) const;
  void keepTreeFont();
  void replace(AppSettings next);
  void change(const AppSettingsChanges& changes) { replace(settings_->copyWith(changes)); }
  // Writes the keys of every field that differs between `from` and `to`.
  Task<void> writeDifferences(AppSettings from, AppSettings to);

  std::shared_ptr<PreferencesStore> preferences_;  // fixed after construction
  SecureStorageService keyring_;
  std::shared_ptr<const AppSettings> settings_;
  bool loaded_ = false;
  std::shared_ptr<Completion> secretsRead_;  // null until loadSecrets() first runs
  bool syncPasswordSet_ = false;  // by a setter, so the keyring read keeps it
  bool mcpTokenSet_ = false;
  sigc::signal<void()> changed_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

}  // namespace qiv
