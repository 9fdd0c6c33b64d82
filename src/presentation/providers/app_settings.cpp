/*
 * Derives, compares and prints whole settings records. copyWith starts from a full copy and runs
 * each change through an `apply` overload, picked by the types of the field and the change; that
 * choice decides whether a field can be emptied. sameValues compares through one tuple of
 * references, and describe writes its own list. A new field therefore has to be added by hand to
 * the tuple, to copyWith and to describe, since nothing here fails to compile when one is
 * forgotten.
 */
#include "presentation/providers/app_settings.h"

#include <sstream>
#include <tuple>

namespace qiv {

namespace {

// For fields that always hold a value: T must be the same in the field and the change, so an
// optional field does not match this template.
template <typename T>
void apply(T& field, const std::optional<T>& change) {
  if (change) field = *change;
}

// Needed although it reads like the template. Without it an optional change would convert to
// ClearableChange, which counts as given even when empty, and every path or sync text left out
// would be wiped.
void apply(std::optional<std::string>& field, const std::optional<std::string>& change) {
  if (change) field = *change;
}

// Tests given() and not the value, so an explicit none gets through: with the field at "Mono", a
// default change keeps "Mono", while nullopt leaves the field empty.
void apply(std::optional<std::string>& field, const ClearableChange<std::string>& change) {
  if (change.given()) field = change.value();
}

// The quotes tell a stored text "none" from a missing one; quotes inside the value are not
// escaped.
std::string text(const std::optional<std::string>& value) { return value ? "\"" + *value + "\"" : "none"; }

// The tuple refers to the fields of `s` without copying them, so it must not outlive `s`. A field
// missing from this list would be ignored by sameValues.
auto tie(const AppSettings& s) {
  return std::tie(s.themeMode, s.lastDatabasePath, s.showSeconds, s.autoSaveIntervalSeconds, s.rememberPassword,
                  s.singleInstance, s.syncEnabled, s.syncServerUrl, s.syncUsername, s.syncPassword, s.syncDeviceId,
                  s.syncDeviceName, s.syncAutoInterval, s.syncOnExit, s.syncOnStart, s.fontFamily, s.fontSize,
                  s.fontBold, s.fontItalic, s.monospaceFontsOnly, s.treeFontFamily, s.treeFontSize, s.treeFontBold,
                  s.treeFontItalic, s.chromeFontFamily, s.chromeFontScale, s.editorTabWidth, s.editorTabAsSpaces,
                  s.pasteFormatting, s.biometricUnlock, s.blockScreenshots, s.voiceMemoModel, s.voiceMemoTranscribe,
                  s.voiceMemoLanguage, s.voiceMemoInputDevice, s.voiceMemoOutputDevice, s.mcpEnabled, s.mcpPort,
                  s.mcpReadOnly, s.mcpToken);
}

}  // namespace

// The static is initialised once, even when first calls race, and callers share it by reference.
const AppSettings& AppSettings::defaults() {
  static const AppSettings kDefaults;
  return kDefaults;
}

// Values are taken as given, with no range check: an mcpPort of 80 is stored as 80, below
// kMinMcpPort. Callers have to apply the bounds first.
AppSettings AppSettings::copyWith(const AppSettingsChanges& c) const {
  AppSettings s = *this;
  apply(s.themeMode, c.themeMode);
  // This field and the optional sync texts can be set or replaced here but not returned to none,
  // because an empty change means "keep".
  apply(s.lastDatabasePath, c.lastDatabasePath);
  apply(s.showSeconds, c.showSeconds);
  apply(s.autoSaveIntervalSeconds, c.autoSaveIntervalSeconds);
  apply(s.rememberPassword, c.rememberPassword);
  apply(s.singleInstance, c.singleInstance);
  apply(s.syncEnabled, c.syncEnabled);
  apply(s.syncServerUrl, c.syncServerUrl);
  apply(s.syncUsername, c.syncUsername);
  apply(s.syncPassword, c.syncPassword);
  apply(s.syncDeviceId, c.syncDeviceId);
  apply(s.syncDeviceName, c.syncDeviceName);
  apply(s.syncAutoInterval, c.syncAutoInterval);
  apply(s.syncOnExit, c.syncOnExit);
  apply(s.syncOnStart, c.syncOnStart);
  apply(s.fontFamily, c.fontFamily);
  apply(s.fontSize, c.fontSize);
  apply(s.fontBold, c.fontBold);
  apply(s.fontItalic, c.fontItalic);
  apply(s.monospaceFontsOnly, c.monospaceFontsOnly);
  apply(s.treeFontFamily, c.treeFontFamily);
  apply(s.treeFontSize, c.treeFontSize);
  apply(s.treeFontBold, c.treeFontBold);
  apply(s.treeFontItalic, c.treeFontItalic);
  apply(s.chromeFontFamily, c.chromeFontFamily);
  apply(s.chromeFontScale, c.chromeFontScale);
  apply(s.editorTabWidth, c.editorTabWidth);
  apply(s.editorTabAsSpaces, c.editorTabAsSpaces);
  apply(s.pasteFormatting, c.pasteFormatting);
  apply(s.voiceMemoModel, c.voiceMemoModel);
  apply(s.voiceMemoTranscribe, c.voiceMemoTranscribe);
  apply(s.voiceMemoLanguage, c.voiceMemoLanguage);
  apply(s.voiceMemoInputDevice, c.voiceMemoInputDevice);
  apply(s.voiceMemoOutputDevice, c.voiceMemoOutputDevice);
  apply(s.mcpEnabled, c.mcpEnabled);
  apply(s.mcpPort, c.mcpPort);
  apply(s.mcpReadOnly, c.mcpReadOnly);
  apply(s.mcpToken, c.mcpToken);
  return s;
}

// Doubles are compared exactly, with no tolerance, so font sizes 14.0 and 14.0001 differ. Both
// secrets take part in the comparison.
bool AppSettings::sameValues(const AppSettings& other) const { return tie(*this) == tie(other); }

std::string AppSettings::describe() const {
  std::ostringstream out;
  // Flags print as 0 or 1 and the theme as its number, so dark shows as 2. A secret that is
  // present but empty still prints "set", as only its presence is tested. Paths, the server
  // address and the user name appear in full.
  out << "AppSettings{themeMode=" << static_cast<int>(themeMode) << ", lastDatabasePath=" << text(lastDatabasePath)
      << ", showSeconds=" << showSeconds << ", autoSaveIntervalSeconds=" << autoSaveIntervalSeconds
      << ", rememberPassword=" << rememberPassword << ", singleInstance=" << singleInstance
      << ", syncEnabled=" << syncEnabled << ", syncServerUrl=" << text(syncServerUrl)
      << ", syncUsername=" << text(syncUsername) << ", syncPassword=" << (syncPassword ? "set" : "none")
      << ", syncDeviceId=" << text(syncDeviceId) << ", syncDeviceName=" << text(syncDeviceName)
      << ", syncAutoInterval=" << syncAutoInterval << ", syncOnExit=" << syncOnExit
      << ", syncOnStart=" << syncOnStart << ", fontFamily=" << text(fontFamily) << ", fontSize=" << fontSize
      << ", fontBold=" << fontBold << ", fontItalic=" << fontItalic << ", monospaceFontsOnly=" << monospaceFontsOnly
      << ", treeFontFamily=" << text(treeFontFamily) << ", treeFontSize=" << treeFontSize
      << ", treeFontBold=" << treeFontBold << ", treeFontItalic=" << treeFontItalic
      << ", chromeFontFamily=" << text(chromeFontFamily) << ", chromeFontScale=" << chromeFontScale
      << ", editorTabWidth=" << editorTabWidth << ", editorTabAsSpaces=" << editorTabAsSpaces
      << ", pasteFormatting=" << pasteFormattingName(pasteFormatting) << ", biometricUnlock=" << biometricUnlock
      << ", blockScreenshots=" << blockScreenshots << ", voiceMemoModel=" << voiceMemoModelName(voiceMemoModel)
      << ", voiceMemoTranscribe=" << voiceMemoTranscribe << ", voiceMemoLanguage=\"" << voiceMemoLanguage
      << "\", voiceMemoInputDevice=\"" << voiceMemoInputDevice << "\", voiceMemoOutputDevice=\""
      << voiceMemoOutputDevice << "\", mcpEnabled=" << mcpEnabled << ", mcpPort=" << mcpPort
      << ", mcpReadOnly=" << mcpReadOnly << ", mcpToken=" << (mcpToken ? "set" : "none") << "}";
  return out.str();
}

}  // namespace qiv
