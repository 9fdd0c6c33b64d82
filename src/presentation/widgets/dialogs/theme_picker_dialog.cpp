/*
 * Shows the theme modes as one radio group tied to themeModeProvider. A user's click goes through
 * choose(), which starts storing the mode and answers the dialog with OK. Changes of the provider
 * come back through showCurrentMode(), which raises a flag so that choose() ignores the clicks it
 * causes.
 */
#include "presentation/widgets/dialogs/theme_picker_dialog.h"

#include "core/async/spawn.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"

namespace qiv {

namespace {

// Index i means the same mode in kLabels, kModes and choices_, so the order must stay the same in
// both tables.
constexpr const char* kLabels[] = {"System", "Light", "Dark"};
constexpr ThemeMode kModes[] = {ThemeMode::system, ThemeMode::light, ThemeMode::dark};

}  // namespace

ThemePickerDialog::ThemePickerDialog(ProviderContainer& container) : Gtk::Dialog("Theme", true), container_(container) {
  set_default_size(260, -1);
  Gtk::RadioButton::Group group = choices_[0].get_group();
  for (int i = 0; i < 3; ++i) {
    if (i) choices_[i].set_group(group);
    choices_[i].set_label(kLabels[i]);
    choices_[i].set_margin_start(16);
    choices_[i].set_margin_end(16);
    choices_[i].set_margin_top(4);
    choices_[i].signal_clicked().connect([this, i] { choose(i); });
    get_content_area()->pack_start(choices_[i], Gtk::PACK_SHRINK);
    choices_[i].show();
  }
  showCurrentMode();
  themeWatch_ = container_.listen(themeModeProvider, [this] { showCurrentMode(); });
}

ThemePickerDialog::~ThemePickerDialog() { themeWatch_.disconnect(); }

void ThemePickerDialog::showCurrentMode() {
  const ThemeMode mode = container_.read(themeModeProvider);
  showing_ = true;
  for (int i = 0; i < 3; ++i) {
    if (kModes[i] == mode) choices_[i].set_active(true);
  }
  showing_ = false;
}

void ThemePickerDialog::choose(int index) {
  // Switching from Light to Dark emits clicked on the Light button too; it is inactive by then, so
  // just index 2 is stored.
  if (showing_ || !choices_[index].get_active()) return;
  spawn(container_.read(settingsProvider).setThemeMode(kModes[index]));
  response(Gtk::RESPONSE_OK);
}

}  // namespace qiv
