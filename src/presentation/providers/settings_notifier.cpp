/*
 * Turns stored preferences and keyring secrets into one immutable settings record, and writes
 * changes back. The constructor builds the first record with readStoredSettings(); load() then
 * fetches the secrets if something needs them at start. Later records all pass through replace(),
 * which swaps the pointer and emits. load(), loadSecrets(), loadSyncPassword() and
 * writeDifferences() take a LifetimeToken before their first wait and check it before they touch a
 * member again, because the notifier may be destroyed meanwhile. A new setting needs a line in
 * readStoredSettings() and one in writeDifferences() besides its setter, or a restart or a restore
 * misses it.
 */
#include "presentation/providers/settings_notifier.h"

#include <algorithm>
#include <utility>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "platform/preferences_store.h"
#include "core/constants/settings_keys.h"

namespace qiv {

namespace keys = settings_keys;

namespace {

// Keeps "not set" apart from "set to the empty text": none deletes the key, so the next
// getString() finds nothing, while an empty string is stored as such.
void setOrRemove(PreferencesStore& store, const char* key, const std::optional<std::string>& value) {
  if (value) {
    store.setString(key, *value);
  } else {
    store.remove(key);
  }
}

// The enumerator's number is what lands in the store, and readStoredSettings() casts it back, so
// renumbering ThemeMode would change the meaning of values already stored.
std::int64_t themeIndex(ThemeMode mode) { return static_cast<std::int64_t>(mode); }

}  // namespace

// The initializer of settings_ calls a member function that reads *preferences_, so preferences_
// must stay declared before settings_ in the class. load() is spawned from the body, when the
// members it uses, lifetime_ among them, have been constructed.
SettingsNotifier::SettingsNotifier(std::shared_ptr<PreferencesStore> preferences,
                                   std::shared_ptr<engine::SecureStorage> keyring)
    : preferences_(std::move(preferences)),
      keyring_(std::move(keyring)),
      settings_(std::make_shared<const AppSettings>(readStoredSettings(std::nullopt, std::nullopt))) {
  spawn(load());
}

SettingsNotifier::~SettingsNotifier() = default;

// Builds a new object instead of editing the old one, so whoever still holds an earlier record,
// such as the snapshot given to restorePreferences(), sees it unchanged. The pointer is swapped
// before the signal, so a handler that calls settings() gets the new record. Handlers run inside
// emit(), which means before the calling setter has stored its key.
void SettingsNotifier::replace(AppSettings next) {
  settings_ = std::make_shared<const AppSettings>(std::move(next));
  changed_.emit();
}

Task<void> SettingsNotifier::load() {
  LifetimeToken alive = lifetime_.token();
  // Gives way to the main loop before any keyring work. The token was taken beforehand, while the
  // notifier surely existed.
  co_await nextIdle();
  if (!alive.alive()) co_return;
  if (secretsNeededAtStart()) {
    co_await loadSecrets();
    if (!alive.alive()) co_return;
  }
  loaded_ = true;
}

// Asks the first record, not the keyring, so the decision itself costs no keyring access. A legacy
// password counts only if it has text: it has to be moved to the keyring even when sync is off,
// whereas an empty one holds nothing to move.
bool SettingsNotifier::secretsNeededAtStart() const {
  const std::optional<std::string> legacy = preferences_->getString(keys::kLegacySyncPassword);
  return settings_->syncEnabled || settings_->mcpEnabled || (legacy && !legacy->empty());
}

Task<void> SettingsNotifier::loadSecrets() {
  // secretsRead_ is never reset, so it marks both a read under way and a finished one; either way
  // a second caller starts no read of its own.
  if (secretsRead_) {
    co_await wait(secretsRead_);
    co_return;
  }
  // Assigned before the first co_await, so a call that arrives during the keyring read finds it
  // and waits. The local copy keeps the Completion alive if the notifier goes away first.
  std::shared_ptr<Completion> done = secretsRead_ = std::make_shared<Completion>();
  LifetimeToken alive = lifetime_.token();
  std::optional<std::string> syncPassword = co_await loadSyncPassword();
  std::optional<std::string> mcpToken;
  // keyring_ is a member, so the token read is skipped once the notifier is gone.
  if (alive.alive()) mcpToken = co_await keyring_.getMcpToken();
  if (alive.alive()) {
    // The copy is taken after both reads. Taken earlier, it would undo whatever setters changed
    // while the keyring was answering.
    AppSettings next = *settings_;
    // A value given by a setter is newer than the one just read. If setSyncPassword("b") runs
    // while the keyring is still returning "a", the flag is true and the record keeps "b". The
    // same holds for the token and its own flag.
    if (!syncPasswordSet_) next.syncPassword = std::move(syncPassword);
    if (!mcpTokenSet_) next.mcpToken = std::move(mcpToken);
    // Both secrets go in with one replacement, so watchers are told once, and not at all if the
    // keyring brought nothing new.
    if (next.syncPassword != settings_->syncPassword || next.mcpToken != settings_->mcpToken) replace(std::move(next));
  }
  // Stands outside the lifetime check on purpose: callers waiting on this Completion must be
  // released even when the notifier has gone.
  done->complete();
}

// Returns the keyring's password if there is one, otherwise the one left in the preferences, which
// it tries to move to the keyring on the way. With "a" in the keyring and "b" in the preferences,
// "a" is returned and the preference removed. With only "b" and a keyring that does not keep it,
// "b" is returned and the preference stays, so the next start tries again.
Task<std::optional<std::string>> SettingsNotifier::loadSyncPassword() {
  LifetimeToken alive = lifetime_.token();
  const bool legacyPresent = preferences_->contains(keys::kLegacySyncPassword);
  std::optional<std::string> legacy = preferences_->getString(keys::kLegacySyncPassword);
  std::optional<std::string> stored = co_await keyring_.getServerPassword();
  // From here on a dead notifier means returning what is already in locals; neither preferences_
  // nor keyring_ may be used.
  if (!alive.alive()) co_return stored;
  bool keyringHoldsIt = stored.has_value();
  // The move happens only when the keyring has no password at all, so an existing entry is never
  // overwritten by the legacy one.
  if (!stored && legacy && !legacy->empty()) {
    co_await keyring_.saveServerPassword(*legacy);
    if (!alive.alive()) co_return legacy;
    // Only a read-back tells whether the keyring kept it; until it does,
    // the preference is the only copy.
    std::optional<std::string> readBack = co_await keyring_.getServerPassword();
    if (!alive.alive()) co_return legacy;
    // Compares two optionals: a read-back of none differs from a legacy password with text, so a
    // failed save leaves this false.
    keyringHoldsIt = readBack == legacy;
  }
  const bool nothingToKeep = legacy && legacy->empty();
  // Removes the preference in two cases: the keyring holds a password, or the stored text is empty
  // and there is nothing to lose. An empty legacy value with no keyring entry is thus cleaned away
  // and the result is none.
  if (legacyPresent && legacy && (keyringHoldsIt || nothingToKeep)) {
    preferences_->remove(keys::kLegacySyncPassword);
  }
  if (stored) co_return stored;
  if (legacy && !legacy->empty()) co_return legacy;
  co_return std::nullopt;
}

// Only reads: a value that is out of range is corrected in the record, while the store keeps what
// it had. Missing numbers and switches mostly take the value from AppSettings::defaults();
// optional texts stay none. The two secrets are handed in because they do not come from the
// preferences; the constructor passes none for both.
AppSettings SettingsNotifier::readStoredSettings(std::optional<std::string> syncPassword,
                                                 std::optional<std::string> mcpToken) const {
  const PreferencesStore& p = *preferences_;
  const AppSettings& d = AppSettings::defaults();
  AppSettings s;
  // Clamped before the cast, so the result is always 0, 1 or 2: a stored 7 gives 2, a stored -1
  // gives 0, and a missing key gives 0.
  s.themeMode = static_cast<ThemeMode>(std::clamp<std::int64_t>(p.getInt(keys::kThemeMode).value_or(0), 0, 2));
  s.lastDatabasePath = p.getString(keys::kLastDatabasePath);
  s.showSeconds = p.getBool(keys::kShowSeconds).value_or(d.showSeconds);
  s.autoSaveIntervalSeconds = p.getInt(keys::kAutoSaveInterval).value_or(d.autoSaveIntervalSeconds);
  s.rememberPassword = p.getBool(keys::kRememberPassword).value_or(d.rememberPassword);
  s.singleInstance = p.getBool(keys::kSingleInstance).value_or(d.singleInstance);
  s.syncEnabled = p.getBool(keys::kSyncEnabled).value_or(d.syncEnabled);
  s.syncServerUrl = p.getString(keys::kSyncServerUrl);
  s.syncUsername = p.getString(keys::kSyncUsername);
  s.syncPassword = std::move(syncPassword);
  s.syncDeviceId = p.getString(keys::kSyncDeviceId);
  s.syncDeviceName = p.getString(keys::kSyncDeviceName);
  s.syncAutoInterval = p.getInt(keys::kSyncAutoInterval).value_or(d.syncAutoInterval);
  s.syncOnExit = p.getBool(keys::kSyncOnExit).value_or(d.syncOnExit);
  s.syncOnStart = p.getBool(keys::kSyncOnStart).value_or(d.syncOnStart);
  s.fontFamily = p.getString(keys::kFontFamily);
  // Kept unclamped in a local because the tree size below falls back to it; that fallback is
  // clamped to the same limits, so both sizes still come out equal.
  const double fontSize = p.getDouble(keys::kFontSize).value_or(d.fontSize);
  s.fontSize = std::clamp(fontSize, AppSettings::kMinFontSize, AppSettings::kMaxFontSize);
  s.fontBold = p.getBool(keys::kFontBold).value_or(d.fontBold);
  s.fontItalic = p.getBool(keys::kFontItalic).value_or(d.fontItalic);
  s.monospaceFontsOnly = p.getBool(keys::kMonospaceFontsOnly).value_or(d.monospaceFontsOnly);
  // The tree follows the editor's font until it has one of its own; the
  // empty text is the stored form of an explicit "theme font".
  if (std::optional<std::string> tree = p.getString(keys::kTreeFontFamily)) {
    if (!tree->empty()) s.treeFontFamily = std::move(tree);
  } else {
    s.treeFontFamily = s.fontFamily;
  }
  s.treeFontSize = std::clamp(p.getDouble(keys::kTreeFontSize).value_or(fontSize), AppSettings::kMinFontSize,
                              AppSettings::kMaxFontSize);
  // Falls back to the value just read for the editor, not to the defaults, so the editor's fields
  // must be filled in before these lines.
  s.treeFontBold = p.getBool(keys::kTreeFontBold).value_or(s.fontBold);
  s.treeFontItalic = p.getBool(keys::kTreeFontItalic).value_or(s.fontItalic);
  s.chromeFontFamily = p.getString(keys::kChromeFontFamily);
  s.chromeFontScale = std::clamp(p.getDouble(keys::kChromeFontScale).value_or(d.chromeFontScale),
                                 AppSettings::kMinChromeFontScale, AppSettings::kMaxChromeFontScale);
  s.editorTabWidth = std::clamp(p.getInt(keys::kEditorTabWidth).value_or(d.editorTabWidth),
                                AppSettings::kMinEditorTabWidth, AppSettings::kMaxEditorTabWidth);
  s.editorTabAsSpaces = p.getBool(keys::kEditorTabAsSpaces).value_or(d.editorTabAsSpaces);
  // The optional is passed on as it is, so the choice for a missing name is made in
  // pasteFormattingFromName(), not here.
  s.pasteFormatting = pasteFormattingFromName(p.getString(keys::kEditorPasteFormatting));
  s.biometricUnlock = p.getBool(keys::kBiometricUnlock).value_or(d.biometricUnlock);
  s.blockScreenshots = p.getBool(keys::kBlockScreenshots).value_or(d.blockScreenshots);
  s.voiceMemoModel = domain::voiceMemoModelFromName(p.getString(keys::kVoiceMemoModel));
  s.voiceMemoTranscribe = p.getBool(keys::kVoiceMemoTranscribe).value_or(d.voiceMemoTranscribe);
  s.voiceMemoLanguage = p.getString(keys::kVoiceMemoLanguage).value_or(d.voiceMemoLanguage);
  s.voiceMemoInputDevice = p.getString(keys::kVoiceMemoInputDevice).value_or(d.voiceMemoInputDevice);
  s.voiceMemoOutputDevice = p.getString(keys::kVoiceMemoOutputDevice).value_or(d.voiceMemoOutputDevice);
  s.mcpEnabled = p.getBool(keys::kMcpEnabled).value_or(d.mcpEnabled);
  s.mcpPort = std::clamp(p.getInt(keys::kMcpPort).value_or(d.mcpPort), AppSettings::kMinMcpPort,
                         AppSettings::kMaxMcpPort);
  s.mcpReadOnly = p.getBool(keys::kMcpReadOnly).value_or(d.mcpReadOnly);
  s.mcpToken = std::move(mcpToken);
  return s;
}

// --- Setters ---------------------------------------------------------------

Task<void> SettingsNotifier::setThemeMode(ThemeMode mode) {
  // The simple setters follow this pattern: change the record, then store the key, with no
  // co_await between the two, so no other main-loop task can run in the middle; only the handlers
  // of changed_ do.
  change({.themeMode = mode});
  preferences_->setInt(keys::kThemeMode, themeIndex(mode));
  co_return;
}

Task<void> SettingsNotifier::setShowSeconds(bool value) {
  change({.showSeconds = value});
  preferences_->setBool(keys::kShowSeconds, value);
  co_return;
}

Task<void> SettingsNotifier::setAutoSaveInterval(std::int64_t seconds) {
  change({.autoSaveIntervalSeconds = seconds});
  preferences_->setInt(keys::kAutoSaveInterval, seconds);
  co_return;
}

Task<void> SettingsNotifier::setRememberPassword(bool value) {
  change({.rememberPassword = value});
  preferences_->setBool(keys::kRememberPassword, value);
  co_return;
}

Task<void> SettingsNotifier::setSingleInstance(bool value) {
  change({.singleInstance = value});
  preferences_->setBool(keys::kSingleInstance, value);
  co_return;
}

Task<void> SettingsNotifier::setSyncEnabled(bool value) {
  change({.syncEnabled = value});
  preferences_->setBool(keys::kSyncEnabled, value);
  // Spawned, not awaited, so the switch is stored and the setter done without waiting for the
  // keyring. Switching on repeatedly is harmless, since loadSecrets() reads only once.
  if (value) spawn(loadSecrets());  // sync needs the relay password
  co_return;
}

Task<void> SettingsNotifier::setSyncServerUrl(std::string url) {
  change({.syncServerUrl = url});
  preferences_->setString(keys::kSyncServerUrl, url);
  co_return;
}

Task<void> SettingsNotifier::setSyncUsername(std::string username) {
  change({.syncUsername = username});
  preferences_->setString(keys::kSyncUsername, username);
  co_return;
}

Task<void> SettingsNotifier::setSyncPassword(std::string password) {
  // Must be set before the first suspension, so that a loadSecrets() already waiting for the
  // keyring sees it when it resumes.
  syncPasswordSet_ = true;
  change({.syncPassword = password});
  if (password.empty()) {
    co_await keyring_.deleteServerPassword();
  } else {
    // The record has taken its value from password by now, so the string can be moved out; nothing
    // after this uses it.
    co_await keyring_.saveServerPassword(std::move(password));
  }
}

Task<void> SettingsNotifier::setSyncDeviceId(std::string id) {
  change({.syncDeviceId = id});
  preferences_->setString(keys::kSyncDeviceId, id);
  co_return;
}

Task<void> SettingsNotifier::setSyncDeviceName(std::string name) {
  change({.syncDeviceName = name});
  preferences_->setString(keys::kSyncDeviceName, name);
  co_return;
}

Task<void> SettingsNotifier::setSyncAutoInterval(std::int64_t minutes) {
  change({.syncAutoInterval = minutes});
  preferences_->setInt(keys::kSyncAutoInterval, minutes);
  co_return;
}

Task<void> SettingsNotifier::setSyncOnExit(bool value) {
  change({.syncOnExit = value});
  preferences_->setBool(keys::kSyncOnExit, value);
  co_return;
}

Task<void> SettingsNotifier::setSyncOnStart(bool value) {
  change({.syncOnStart = value});
  preferences_->setBool(keys::kSyncOnStart, value);
  co_return;
}

// The stored tree font falls back to the editor's key by key, which suits
// a file from before the tree had a font of its own; once the user changes
// the editor's font, the outline keeps the font it shows now.
void SettingsNotifier::keepTreeFont() {
  PreferencesStore& p = *preferences_;
  const AppSettings& s = *settings_;
  if (!p.contains(keys::kTreeFontFamily)) p.setString(keys::kTreeFontFamily, s.treeFontFamily.value_or(""));
  if (!p.contains(keys::kTreeFontSize)) p.setDouble(keys::kTreeFontSize, s.treeFontSize);
  if (!p.contains(keys::kTreeFontBold)) p.setBool(keys::kTreeFontBold, s.treeFontBold);
  if (!p.contains(keys::kTreeFontItalic)) p.setBool(keys::kTreeFontItalic, s.treeFontItalic);
}

Task<void> SettingsNotifier::setFontFamily(std::optional<std::string> family) {
  keepTreeFont();
  change({.fontFamily = family});
  setOrRemove(*preferences_, keys::kFontFamily, family);
  co_return;
}

Task<void> SettingsNotifier::setFontSize(double size) {
  // Clamped before both uses, so the record and the store hold the same number and the next load
  // does not change it.
  size = std::clamp(size, AppSettings::kMinFontSize, AppSettings::kMaxFontSize);
  keepTreeFont();
  change({.fontSize = size});
  preferences_->setDouble(keys::kFontSize, size);
  co_return;
}

Task<void> SettingsNotifier::setFontBold(bool value) {
  keepTreeFont();
  change({.fontBold = value});
  preferences_->setBool(keys::kFontBold, value);
  co_return;
}

Task<void> SettingsNotifier::setFontItalic(bool value) {
  keepTreeFont();
  change({.fontItalic = value});
  preferences_->setBool(keys::kFontItalic, value);
  co_return;
}

Task<void> SettingsNotifier::setMonospaceFontsOnly(bool value) {
  change({.monospaceFontsOnly = value});
  preferences_->setBool(keys::kMonospaceFontsOnly, value);
  co_return;
}

Task<void> SettingsNotifier::setTreeFontFamily(std::optional<std::string> family) {
  change({.treeFontFamily = family});
  // Removing the key, as setFontFamily() does for none, would make the tree follow the editor's
  // font again at the next load.
  preferences_->setString(keys::kTreeFontFamily, family.value_or(""));
  co_return;
}

Task<void> SettingsNotifier::setTreeFontSize(double size) {
  size = std::clamp(size, AppSettings::kMinFontSize, AppSettings::kMaxFontSize);
  // The tree keys are independent: storing a size leaves a missing family, bold or italic key
  // still falling back to the editor's.
  change({.treeFontSize = size});
  preferences_->setDouble(keys::kTreeFontSize, size);
  co_return;
}

Task<void> SettingsNotifier::setTreeFontBold(bool value) {
  change({.treeFontBold = value});
  preferences_->setBool(keys::kTreeFontBold, value);
  co_return;
}

Task<void> SettingsNotifier::setTreeFontItalic(bool value) {
  change({.treeFontItalic = value});
  preferences_->setBool(keys::kTreeFontItalic, value);
  co_return;
}

Task<void> SettingsNotifier::setChromeFontFamily(std::optional<std::string> family) {
  change({.chromeFontFamily = family});
  setOrRemove(*preferences_, keys::kChromeFontFamily, family);
  co_return;
}

Task<void> SettingsNotifier::setChromeFontScale(double scale) {
  scale = std::clamp(scale, AppSettings::kMinChromeFontScale, AppSettings::kMaxChromeFontScale);
  change({.chromeFontScale = scale});
  preferences_->setDouble(keys::kChromeFontScale, scale);
  co_return;
}

Task<void> SettingsNotifier::setEditorTabWidth(std::int64_t width) {
  width = std::clamp(width, AppSettings::kMinEditorTabWidth, AppSettings::kMaxEditorTabWidth);
  change({.editorTabWidth = width});
  preferences_->setInt(keys::kEditorTabWidth, width);
  co_return;
}

Task<void> SettingsNotifier::setEditorTabAsSpaces(bool value) {
  change({.editorTabAsSpaces = value});
  preferences_->setBool(keys::kEditorTabAsSpaces, value);
  co_return;
}

Task<void> SettingsNotifier::setPasteFormatting(PasteFormatting value) {
  change({.pasteFormatting = value});
  // Stored by name, unlike the theme's number, so the order of the enumerators does not matter to
  // stored values.
  preferences_->setString(keys::kEditorPasteFormatting, pasteFormattingName(value));
  co_return;
}

Task<void> SettingsNotifier::setVoiceMemoModel(domain::VoiceMemoModel value) {
  change({.voiceMemoModel = value});
  preferences_->setString(keys::kVoiceMemoModel, domain::voiceMemoModelName(value));
  co_return;
}

Task<void> SettingsNotifier::setVoiceMemoTranscribe(bool value) {
  change({.voiceMemoTranscribe = value});
  preferences_->setBool(keys::kVoiceMemoTranscribe, value);
  co_return;
}

Task<void> SettingsNotifier::setVoiceMemoLanguage(std::string language) {
  change({.voiceMemoLanguage = language});
  preferences_->setString(keys::kVoiceMemoLanguage, language);
  co_return;
}

Task<void> SettingsNotifier::setVoiceMemoInputDevice(std::string device) {
  change({.voiceMemoInputDevice = device});
  preferences_->setString(keys::kVoiceMemoInputDevice, device);
  co_return;
}

Task<void> SettingsNotifier::setVoiceMemoOutputDevice(std::string device) {
  change({.voiceMemoOutputDevice = device});
  preferences_->setString(keys::kVoiceMemoOutputDevice, device);
  co_return;
}

Task<void> SettingsNotifier::setMcpEnabled(bool value) {
  change({.mcpEnabled = value});
  preferences_->setBool(keys::kMcpEnabled, value);
  if (value) spawn(loadSecrets());  // the server answers only with its token
  co_return;
}

Task<void> SettingsNotifier::setMcpPort(std::int64_t port) {
  // An out-of-range port is moved to the nearest limit, not refused; the caller finds the port in
  // effect in the record.
  port = std::clamp(port, AppSettings::kMinMcpPort, AppSettings::kMaxMcpPort);
  change({.mcpPort = port});
  preferences_->setInt(keys::kMcpPort, port);
  co_return;
}

Task<void> SettingsNotifier::setMcpReadOnly(bool value) {
  change({.mcpReadOnly = value});
  preferences_->setBool(keys::kMcpReadOnly, value);
  co_return;
}

Task<bool> SettingsNotifier::setMcpToken(std::string token) {
  // Set before the keyring is touched, for the same reason as in setSyncPassword().
  mcpTokenSet_ = true;
  change({.mcpToken = token});
  if (token.empty()) {
    co_await keyring_.deleteMcpToken();
    // For an empty token success means the entry is gone, so any value still read back gives
    // false.
    co_return !(co_await keyring_.getMcpToken()).has_value();
  }
  co_await keyring_.saveMcpToken(token);
  // An optional without a value never equals a string, so a keyring that kept nothing gives false
  // here. The record has the new token in either case.
  co_return (co_await keyring_.getMcpToken()) == token;
}

// --- Restoring -------------------------------------------------------------

Task<void> SettingsNotifier::restorePreferences(std::shared_ptr<const AppSettings> snapshot) {
  // Copied by value because replace() puts another record in settings_, and the comparison still
  // needs the old one.
  AppSettings current = *settings_;
  AppSettings restored = *snapshot;
  // The database opened last is not something a restore should undo. Making the two equal also
  // fits writeDifferences(), which has no line for this field.
  restored.lastDatabasePath = current.lastDatabasePath;
  // The whole record goes in at once, so watchers see one change however many settings differ; the
  // stores follow after.
  replace(restored);
  co_await writeDifferences(std::move(current), std::move(restored));
}

// Takes both records by value, since a coroutine outlives its caller's full expression and needs
// them after the keyring waits. Optional fields are compared as optionals, so none and the empty
// text count as different.
Task<void> SettingsNotifier::writeDifferences(AppSettings from, AppSettings to) {
  LifetimeToken alive = lifetime_.token();
  // A plain reference that does not keep the store alive; after a wait it may be used only once
  // the token has been checked.
  PreferencesStore& p = *preferences_;
  if (from.themeMode != to.themeMode) p.setInt(keys::kThemeMode, themeIndex(to.themeMode));
  if (from.showSeconds != to.showSeconds) p.setBool(keys::kShowSeconds, to.showSeconds);
  if (from.autoSaveIntervalSeconds != to.autoSaveIntervalSeconds)
    p.setInt(keys::kAutoSaveInterval, to.autoSaveIntervalSeconds);
  if (from.rememberPassword != to.rememberPassword) p.setBool(keys::kRememberPassword, to.rememberPassword);
  if (from.singleInstance != to.singleInstance) p.setBool(keys::kSingleInstance, to.singleInstance);
  if (from.syncEnabled != to.syncEnabled) p.setBool(keys::kSyncEnabled, to.syncEnabled);
  if (from.syncServerUrl != to.syncServerUrl) setOrRemove(p, keys::kSyncServerUrl, to.syncServerUrl);
  if (from.syncUsername != to.syncUsername) setOrRemove(p, keys::kSyncUsername, to.syncUsername);
  if (from.syncPassword != to.syncPassword) {
    // None and the empty text both mean no password, so both delete the entry, as an empty text
    // does in setSyncPassword().
    if (to.syncPassword && !to.syncPassword->empty()) {
      co_await keyring_.saveServerPassword(*to.syncPassword);
    } else {
      co_await keyring_.deleteServerPassword();
    }
    if (!alive.alive()) co_return;
  }
  if (from.syncDeviceId != to.syncDeviceId) setOrRemove(p, keys::kSyncDeviceId, to.syncDeviceId);
  if (from.syncDeviceName != to.syncDeviceName) setOrRemove(p, keys::kSyncDeviceName, to.syncDeviceName);
  if (from.syncAutoInterval != to.syncAutoInterval) p.setInt(keys::kSyncAutoInterval, to.syncAutoInterval);
  if (from.syncOnExit != to.syncOnExit) p.setBool(keys::kSyncOnExit, to.syncOnExit);
  if (from.syncOnStart != to.syncOnStart) p.setBool(keys::kSyncOnStart, to.syncOnStart);
  // Changing any one of the editor's four font fields would move the tree fields that have no key.
  // In a restore the record was replaced before this point, so missing tree keys get the restored
  // tree values, not those of `from`.
  if (from.fontFamily != to.fontFamily || from.fontSize != to.fontSize || from.fontBold != to.fontBold ||
      from.fontItalic != to.fontItalic) {
    keepTreeFont();
  }
  if (from.fontFamily != to.fontFamily) setOrRemove(p, keys::kFontFamily, to.fontFamily);
  if (from.fontSize != to.fontSize) p.setDouble(keys::kFontSize, to.fontSize);
  if (from.fontBold != to.fontBold) p.setBool(keys::kFontBold, to.fontBold);
  if (from.fontItalic != to.fontItalic) p.setBool(keys::kFontItalic, to.fontItalic);
  if (from.monospaceFontsOnly != to.monospaceFontsOnly) p.setBool(keys::kMonospaceFontsOnly, to.monospaceFontsOnly);
  // Comes after keepTreeFont(), so a tree value that differs overwrites whatever was filled in
  // there.
  if (from.treeFontFamily != to.treeFontFamily) p.setString(keys::kTreeFontFamily, to.treeFontFamily.value_or(""));
  if (from.treeFontSize != to.treeFontSize) p.setDouble(keys::kTreeFontSize, to.treeFontSize);
  if (from.treeFontBold != to.treeFontBold) p.setBool(keys::kTreeFontBold, to.treeFontBold);
  if (from.treeFontItalic != to.treeFontItalic) p.setBool(keys::kTreeFontItalic, to.treeFontItalic);
  if (from.chromeFontFamily != to.chromeFontFamily) setOrRemove(p, keys::kChromeFontFamily, to.chromeFontFamily);
  if (from.chromeFontScale != to.chromeFontScale) p.setDouble(keys::kChromeFontScale, to.chromeFontScale);
  if (from.editorTabWidth != to.editorTabWidth) p.setInt(keys::kEditorTabWidth, to.editorTabWidth);
  if (from.editorTabAsSpaces != to.editorTabAsSpaces) p.setBool(keys::kEditorTabAsSpaces, to.editorTabAsSpaces);
  if (from.pasteFormatting != to.pasteFormatting)
    p.setString(keys::kEditorPasteFormatting, pasteFormattingName(to.pasteFormatting));
  // This and the next key have no setter in the class; here they are written only when a restore
  // changes them.
  if (from.biometricUnlock != to.biometricUnlock) p.setBool(keys::kBiometricUnlock, to.biometricUnlock);
  if (from.blockScreenshots != to.blockScreenshots) p.setBool(keys::kBlockScreenshots, to.blockScreenshots);
  if (from.voiceMemoModel != to.voiceMemoModel)
    p.setString(keys::kVoiceMemoModel, domain::voiceMemoModelName(to.voiceMemoModel));
  if (from.voiceMemoTranscribe != to.voiceMemoTranscribe)
    p.setBool(keys::kVoiceMemoTranscribe, to.voiceMemoTranscribe);
  if (from.voiceMemoLanguage != to.voiceMemoLanguage) p.setString(keys::kVoiceMemoLanguage, to.voiceMemoLanguage);
  if (from.voiceMemoInputDevice != to.voiceMemoInputDevice)
    p.setString(keys::kVoiceMemoInputDevice, to.voiceMemoInputDevice);
  if (from.voiceMemoOutputDevice != to.voiceMemoOutputDevice)
    p.setString(keys::kVoiceMemoOutputDevice, to.voiceMemoOutputDevice);
  if (from.mcpEnabled != to.mcpEnabled) p.setBool(keys::kMcpEnabled, to.mcpEnabled);
  if (from.mcpPort != to.mcpPort) p.setInt(keys::kMcpPort, to.mcpPort);
  if (from.mcpReadOnly != to.mcpReadOnly) p.setBool(keys::kMcpReadOnly, to.mcpReadOnly);
  // Kept last: nothing after its wait touches the notifier, so no lifetime check follows. A
  // preference line added below this block would need one.
  if (from.mcpToken != to.mcpToken) {
    if (to.mcpToken && !to.mcpToken->empty()) {
      co_await keyring_.saveMcpToken(*to.mcpToken);
    } else {
      co_await keyring_.deleteMcpToken();
    }
  }
}

}  // namespace qiv
