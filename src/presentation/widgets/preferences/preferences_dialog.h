// "Preferences": every setting of AppSettings in five tabs (Appearance,
// Behavior, Voice memos, Sync, MCP). Each control stores its change at once
// through SettingsNotifier, so the application follows while the dialog is
// open; OK keeps the changes, Cancel, Escape and a click outside put back
// the settings of the moment the dialog opened.
//
// Main loop only. Made and owned by show(); `container` outlives it.
#pragma once

#include <gtkmm/cssprovider.h>
#include <gtkmm/dialog.h>
#include <gtkmm/label.h>
#include <gtkmm/notebook.h>

#include <memory>
#include <optional>
#include <string>

#include "core/async/lifetime.h"
#include "core/async/task.h"
#include "presentation/providers/app_settings.h"
#include "presentation/widgets/classic/classic_form.h"

namespace qiv {

class ProviderContainer;
class SettingsNotifier;

class PreferencesDialog : public Gtk::Dialog {
 public:
  // `compact`: the dialog fills the application window and has its OK and
  // Cancel as icons in its top bar.
  PreferencesDialog(ProviderContainer& container, bool compact);
  ~PreferencesDialog() override;

  // Opens the dialog over the application window, on its first tab, and
  // resumes once it is closed and OK or Cancel has done its work.
  [[nodiscard]] static Task<void> show(ProviderContainer& container);

  // OK: first takes a number typed into the focused box and not yet
  // entered; then deletes the open database's remembered password when
  // "Remember password" was last switched off here. Changes stay as applied.
  [[nodiscard]] Task<void> accept();
  // Cancel: writes the settings of the opening back.
  [[nodiscard]] Task<void> cancel();

  Gtk::Notebook& tabsForTesting() { return tabs_; }

 private:
  // One of the editor, tree and interface fonts.
  struct FontRows {
    ClassicDropdown* family = nullptr;
    ClassicField* customRow = nullptr;
    ClassicTextField* customName = nullptr;
    ClassicSpinBox* size = nullptr;  // editor and tree only
    ClassicField* sizeRow = nullptr;  // the row of `size`, which says why a typed size was refused
    ClassicCheckbox* bold = nullptr;
    ClassicCheckbox* italic = nullptr;
    Gtk::Label* preview = nullptr;
    Glib::RefPtr<Gtk::CssProvider> previewCss;
    bool custom = false;
  };
  enum class Font { editor, tree, chrome };

  Gtk::Widget& buildAppearance();
  Gtk::Widget& buildBehavior();
  Gtk::Widget& buildFontGroup(Font font, const std::string& title, const std::string& hint);
  Gtk::Widget& scrolling(Gtk::Widget& page);
  void addTab(Gtk::Widget& page, const std::string& title);

  const AppSettings& current() const;
  std::optional<std::string> familyOf(Font font) const;
  FontRows& rows(Font font);
  void chooseFamily(Font font, const std::string& id);
  void submitCustomName(Font font);
  void setFamily(Font font, std::optional<std::string> family);
  void stepSize(Font font, double delta);
  void submitSize(Font font, const std::string& text);
  void stepChromeScale(double delta);
  void refresh();

  ProviderContainer& container_;
  SettingsNotifier& notifier_;
  std::shared_ptr<const AppSettings> snapshot_;
  ClassicMetrics metrics_;
  Gtk::Notebook tabs_;
  ClassicRadioGroup* theme_ = nullptr;
  FontRows editorFont_, treeFont_, chromeFont_;
  ClassicSpinBox* chromeScale_ = nullptr;
  ClassicCheckbox* showSeconds_ = nullptr;
  ClassicSpinBox* autoSave_ = nullptr;
  ClassicSpinBox* tabWidth_ = nullptr;
  ClassicCheckbox* tabAsSpaces_ = nullptr;
  ClassicCheckbox* monospaceOnly_ = nullptr;
  ClassicDropdown* paste_ = nullptr;
  ClassicCheckbox* rememberPassword_ = nullptr;
  ClassicCheckbox* singleInstance_ = nullptr;
  bool forgetPassword_ = false;
  sigc::connection settingsChanged_;
  LifetimeGuard lifetime_;  // last: tokens die first
};

// Scale arrows: the stored scale plus `delta`, landed on a whole multiple of
// 5 % and clamped to 0.8 .. 1.5.
double steppedChromeScale(double scale, double delta);

}  // namespace qiv
