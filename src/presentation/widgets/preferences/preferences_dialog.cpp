/*
 * Edits the stored settings live: a control on the pages built here calls a setter of the notifier
 * as soon as it changes, the resulting settings change calls refresh, and refresh copies the
 * stored values back into the controls. The record in force at opening is held as snapshot_, so
 * Cancel means restoring that record, while OK has only the leftovers to do: a number still being
 * typed and a password to delete. show drives the whole run, from loading the keyring values
 * through the dialog's response to accept or cancel, and keeps the dialog alive until that has
 * finished.
 */
#include "presentation/widgets/preferences/preferences_dialog.h"
#include "presentation/widgets/shown_by_state.h"

#include <gtkmm/cssprovider.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "presentation/widgets/compact_layout.h"
#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/constants/app_fonts.h"
#include "core/theme/font_styles.h"
#include "core/theme/text_theme.h"
#include "core/theme/theme_css.h"
#include "data/services/database_manager.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/dialogs/compact_dialog_bar.h"
#include "presentation/widgets/dialogs/dialog_runner.h"
#include "presentation/widgets/preferences/settings_page_providers.h"

namespace qiv {
namespace {

// Drop-down ids for the two entries that are no font name. Neither is stored as a family:
// chooseFamily turns the first into a null family and lets the second only open the name field.
constexpr const char* kSystemFamily = "__system__";
constexpr const char* kCustomFamily = "__custom__";
constexpr const char* kPreviewText = "The quick brown fox jumps over the lazy dog.";

constexpr const char* kCss =
    ".qiv-preferences notebook > header tab:checked label { font-weight: 600; }\n"
    ".qiv-preferences, .qiv-preferences notebook > stack { background-color: @qiv_surface_container_high; }\n"
    ".qiv-preview-box { border: 1px solid @qiv_outline_variant; border-radius: 3px; padding: 8px; }\n";

ClassicField::Options labelled(std::string label) {
  ClassicField::Options options;
  options.label = std::move(label);
  return options;
}

int px(double value) { return static_cast<int>(std::lround(value)); }

std::string wholeNumber(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

bool isListed(const std::string& family) {
  return std::any_of(kFontFamilyChoices.begin(), kFontFamilyChoices.end(),
                     [&](const auto& choice) { return choice && *choice == family; });
}

ClassicDropdown::Entries familyEntries() {
  ClassicDropdown::Entries entries;
  for (const auto& choice : kFontFamilyChoices) {
    if (choice) {
      entries.emplace_back(std::string(*choice), std::string(*choice));
    } else {
      entries.emplace_back(kSystemFamily, "System default");
    }
  }
  entries.emplace_back(kCustomFamily, "Custom\u2026");
  return entries;
}

std::string trimmed(const std::string& text) {
  std::size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return "";
  return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
}

Gtk::Box& rowsBox() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 10);
  return *box;
}

// The flag is set only once a screen was found, so a call made without one leaves the next call to
// try again. After that the provider is not added twice, however many dialogs open. Priority one
// above the application level lets these rules win over sheets added at that level.
void ensurePreferencesStyles() {
  static bool installed = false;
  if (installed) return;
  if (auto screen = Gdk::Screen::get_default()) {
    auto css = Gtk::CssProvider::create();
    css->load_from_data(kCss);
    Gtk::StyleContext::add_provider_for_screen(screen, css, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    installed = true;
  }
}

// Without a family the rule is left out, so the preview inherits the font the label would have
// anyway. With one, the name goes through cssFontFamily rather than straight into the sheet.
std::string previewCss(const TextStyle& style) {
  std::string css = "label { font-size: " + std::to_string(style.size) + "px; font-weight: " +
                    std::to_string(style.weight) + "; font-style: " + (style.italic ? "italic" : "normal") + ";";
  if (style.family) css += " font-family: " + cssFontFamily(*style.family) + ";";
  return css + " }";
}

}  // namespace

// Rounds to whole percent before rounding to a multiple of five, which keeps small binary errors
// from deciding the result. A scale off the grid lands on it: 1.12 + 0.05 gives 117, then 115, so
// 1.15; 1.12 - 0.05 gives 107, then 105, so 1.05. The clamp comes last and keeps the result within
// the limits even when a step passes them.
double steppedChromeScale(double scale, double delta) {
  double percent = std::round((scale + delta) * 100.0);
  double landed = std::round(percent / 5.0) * 5.0;
  return std::clamp(landed / 100.0, AppSettings::kMinChromeFontScale, AppSettings::kMaxChromeFontScale);
}

// The metrics are filled before the pages are built from them, and the custom flags are set before
// buildFontGroup reads them to decide whether the name goes into the field. refresh follows only
// when the pages exist, since it writes to many of their controls without a null test.
PreferencesDialog::PreferencesDialog(ProviderContainer& container, bool compact)
    : container_(container), notifier_(container.read(settingsProvider)), snapshot_(notifier_.settings()) {
  ensureClassicStyles();
  ensurePreferencesStyles();
  set_title("Preferences");
  get_style_context()->add_class("qiv-preferences");
  metrics_.uiFontSize = classicUiFontSize(*snapshot_, desktopTextScale());
  metrics_.compact = compact;

  // Opening: a stored family that is not listed puts its drop-down on
  // "Custom…" with the name in the field.
  for (Font font : {Font::editor, Font::tree, Font::chrome}) {
    std::optional<std::string> family = familyOf(font);
    rows(font).custom = family && !isListed(*family);
  }

  tabs_.set_scrollable(true);
  addTab(scrolling(buildAppearance()), "Appearance");
  addTab(scrolling(buildBehavior()), "Behavior");
  // These three pages come from factories held in providers, so this dialog needs no knowledge of
  // their classes. Each factory's result is dereferenced at once and must therefore not be null.
  addTab(scrolling(*container_.read(voiceMemoSettingsPageProvider)(container_, metrics_)), "Voice memos");
  addTab(scrolling(*container_.read(syncSettingsPageProvider)(container_, metrics_)), "Sync");
  addTab(scrolling(*container_.read(mcpSettingsPageProvider)(container_, metrics_)), "MCP");

  Gtk::Box* content = get_content_area();
  ClassicButtonStyle buttons = classicButtonStyle(metrics_.uiFontSize, compact);
  if (compact) {
    auto* bar = Gtk::make_managed<CompactDialogBar>(*this, "Preferences", "Cancel", Gtk::RESPONSE_CANCEL);
    bar->addIconAction("object-select-symbolic", "OK").signal_clicked().connect([this] { response(Gtk::RESPONSE_OK); });
    bar->install(rootWindow());
    content->pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);
  } else {
    tabs_.set_size_request(px(520 * metrics_.uiScale()), px(520 * metrics_.uiScale()));
    content->pack_start(tabs_, Gtk::PACK_EXPAND_WIDGET);
    Gtk::Button* ok = add_button("OK", Gtk::RESPONSE_OK);
    ok->get_style_context()->add_class("suggested-action");
    Gtk::Button* cancel = add_button("Cancel", Gtk::RESPONSE_CANCEL);
    for (Gtk::Button* button : {ok, cancel}) {
      button->set_size_request(px(buttons.minWidth), px(buttons.minHeight));
    }
  }
  // show_all also reaches the custom-name rows; refresh comes after it, so that showWhen has the
  // last word on them.
  tabs_.show_all();
  refresh();
  tabs_.set_current_page(0);
  settingsChanged_ = container_.listen(settingsProvider, sigc::mem_fun(*this, &PreferencesDialog::refresh));
  // Lets code outside the dialog make a change that Cancel must leave in place: the changes are
  // merged into a copy of the snapshot, which then replaces it, so restoring the snapshot keeps
  // them. The record itself is const and may be shared, hence the copy. The token stops the
  // callback from touching a dialog already destroyed.
  container_.controller(preferencesKeepOnCancelProvider)
      .value(KeepOnCancel([this, alive = lifetime_.token()](const AppSettingsChanges& changes) {
        if (alive.alive()) snapshot_ = std::make_shared<const AppSettings>(snapshot_->copyWith(changes));
      }));
}

// The callback left in the provider captured this dialog, so it is replaced by one that does
// nothing; callers can go on calling it with no dialog open.
PreferencesDialog::~PreferencesDialog() {
  settingsChanged_.disconnect();
  container_.controller(preferencesKeepOnCancelProvider).value(KeepOnCancel([](const AppSettingsChanges&) {}));
}

Task<void> PreferencesDialog::show(ProviderContainer& container) {
  // The keyring values first: the forms show them, and Cancel puts back
  // the record the dialog opened with. A second request while the keyring
  // answers opens no second dialog (the modal one blocks it only once shown).
  static bool waitingForSecrets = false;
  if (waitingForSecrets) co_return;
  waitingForSecrets = true;
  try {
    co_await container.read(settingsProvider).loadSecrets();
  } catch (...) {
    // Without this reset a failed keyring load would leave the flag set and block every later
    // request for the dialog.
    waitingForSecrets = false;
    throw;
  }
  waitingForSecrets = false;
  bool compact = rootWindow() != nullptr && isCompactLayout(*rootWindow());
  // Owned by the coroutine, so it outlives the dialog's closing until accept or cancel, which use
  // its members, have finished.
  auto dialog = std::make_unique<PreferencesDialog>(container, compact);
  // Every way of closing but OK is Cancel.
  int response = co_await runDialog(*dialog);
  if (response == Gtk::RESPONSE_OK) {
    co_await dialog->accept();
  } else {
    co_await dialog->cancel();
  }
}

Task<void> PreferencesDialog::accept() {
  // A number typed and not yet entered counts, whatever took the click.
  ClassicSpinBox::commitFocused(*this);
  // The stored password is deleted here and not when the box is cleared, so Cancel can still leave
  // it in place. With no database open or no keyring there is nothing to delete.
  if (!forgetPassword_) co_return;
  std::optional<std::string> path = container_.read(databaseManagerProvider).currentPath();
  std::shared_ptr<SecureStorageService> keyring = container_.read(secureStorageServiceProvider);
  if (path && keyring) co_await keyring->deletePassword(*path);
}

Task<void> PreferencesDialog::cancel() { co_await notifier_.restorePreferences(snapshot_); }

const AppSettings& PreferencesDialog::current() const { return *notifier_.settings(); }

std::optional<std::string> PreferencesDialog::familyOf(Font font) const {
  switch (font) {
    case Font::editor: return current().fontFamily;
    case Font::tree: return current().treeFontFamily;
    case Font::chrome: return current().chromeFontFamily;
  }
  return std::nullopt;
}

PreferencesDialog::FontRows& PreferencesDialog::rows(Font font) {
  switch (font) {
    case Font::editor: return editorFont_;
    case Font::tree: return treeFont_;
    case Font::chrome: return chromeFont_;
  }
  return editorFont_;
}

void PreferencesDialog::addTab(Gtk::Widget& page, const std::string& title) {
  tabs_.append_page(page, title);
}

Gtk::Widget& PreferencesDialog::scrolling(Gtk::Widget& page) {
  auto* scroller = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroller->set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  page.set_margin_top(16);
  page.set_margin_bottom(16);
  page.set_margin_start(16);
  page.set_margin_end(16);
  scroller->add(page);
  return *scroller;
}

Gtk::Widget& PreferencesDialog::buildAppearance() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  // The index is cast straight to ThemeMode here and back in refresh, so the order of the labels
  // must be the order of the enum's values.
  theme_ = Gtk::make_managed<ClassicRadioGroup>(metrics_, std::vector<std::string>{"System", "Light", "Dark"},
                                                [this](int index) {
                                                  spawn(notifier_.setThemeMode(static_cast<ThemeMode>(index)));
                                                });
  Gtk::Box& themeRows = rowsBox();
  themeRows.pack_start(*Gtk::make_managed<ClassicField>(metrics_, labelled("Mode"), *theme_),
                       Gtk::PACK_SHRINK);
  page->pack_start(*Gtk::make_managed<ClassicGroupBox>("Theme", themeRows), Gtk::PACK_SHRINK);
  page->pack_start(buildFontGroup(Font::editor, "Editor font (the text of a note)", "e.g. Consolas"),
                   Gtk::PACK_SHRINK);
  page->pack_start(buildFontGroup(Font::tree, "Tree font (the outline)", "e.g. Consolas"), Gtk::PACK_SHRINK);
  page->pack_start(buildFontGroup(Font::chrome, "Interface font (menus & dialogs)", "e.g. Segoe UI"),
                   Gtk::PACK_SHRINK);
  return *page;
}

// Builds the rows for one font and keeps the pointers in its FontRows for refresh and the step
// methods. The interface font gets a scale in place of size, style and preview, so those pointers
// stay unset for it and refresh has to test them.
Gtk::Widget& PreferencesDialog::buildFontGroup(Font font, const std::string& title, const std::string& hint) {
  FontRows& font_ = rows(font);
  Gtk::Box& group = rowsBox();
  font_.family = Gtk::make_managed<ClassicDropdown>(metrics_, familyEntries(), 220,
                                                    [this, font](const std::string& id) { chooseFamily(font, id); });
  group.pack_start(*Gtk::make_managed<ClassicField>(metrics_, labelled("Family"), *font_.family),
                   Gtk::PACK_SHRINK);
  ClassicTextField::Options nameOptions;
  nameOptions.hint = hint;
  nameOptions.onEditingComplete = [this, font] { submitCustomName(font); };
  font_.customName = Gtk::make_managed<ClassicTextField>(metrics_, nameOptions);
  std::optional<std::string> family = familyOf(font);
  if (font_.custom && family) font_.customName->set_text(*family);
  ClassicField::Options customOptions = labelled("Custom name");
  customOptions.expand = true;
  font_.customRow = Gtk::make_managed<ClassicField>(metrics_, customOptions, *font_.customName);
  group.pack_start(*font_.customRow, Gtk::PACK_SHRINK);

  if (font == Font::chrome) {
    ClassicSpinBox::Options scale;
    scale.unit = "%";
    scale.width = 96;
    scale.onUp = [this] { stepChromeScale(0.05); };
    scale.onDown = [this] { stepChromeScale(-0.05); };
    chromeScale_ = Gtk::make_managed<ClassicSpinBox>(metrics_, scale);
    group.pack_start(*Gtk::make_managed<ClassicField>(metrics_, labelled("Scale"), *chromeScale_),
                     Gtk::PACK_SHRINK);
  } else {
    ClassicSpinBox::Options size;
    size.editable = true;
    size.unit = "pt";
    size.width = 96;
    size.onUp = [this, font] { stepSize(font, 1); };
    size.onDown = [this, font] { stepSize(font, -1); };
    size.onSubmitted = [this, font](const std::string& text) { submitSize(font, text); };
    font_.size = Gtk::make_managed<ClassicSpinBox>(metrics_, size);
    font_.size->setText(wholeNumber(font == Font::editor ? current().fontSize : current().treeFontSize));
    font_.size->field()->get_accessible()->set_name(font == Font::editor ? "Editor font size" : "Tree font size");
    font_.sizeRow = Gtk::make_managed<ClassicField>(metrics_, labelled("Size"), *font_.size);
    group.pack_start(*font_.sizeRow, Gtk::PACK_SHRINK);

    bool editor = font == Font::editor;
    font_.bold = Gtk::make_managed<ClassicCheckbox>(metrics_, "Bold", std::nullopt, [this, editor](bool value) {
      spawn(editor ? notifier_.setFontBold(value) : notifier_.setTreeFontBold(value));
    });
    font_.italic = Gtk::make_managed<ClassicCheckbox>(metrics_, "Italic", std::nullopt, [this, editor](bool value) {
      spawn(editor ? notifier_.setFontItalic(value) : notifier_.setTreeFontItalic(value));
    });
    auto* style = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_HORIZONTAL, 16);
    style->pack_start(*font_.bold, Gtk::PACK_SHRINK);
    style->pack_start(*font_.italic, Gtk::PACK_SHRINK);
    group.pack_start(*Gtk::make_managed<ClassicField>(metrics_, labelled("Style"), *style),
                     Gtk::PACK_SHRINK);

    font_.preview = Gtk::make_managed<Gtk::Label>(kPreviewText);
    font_.preview->set_xalign(0);
    font_.preview->set_line_wrap(true);
    font_.preview->set_max_width_chars(1);
    font_.previewCss = Gtk::CssProvider::create();
    // Added to this label's own context, so the editor and tree previews can differ. The priority
    // is one above the dialog's sheet.
    font_.preview->get_style_context()->add_provider(font_.previewCss, GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 2);
    auto* frame = Gtk::make_managed<Gtk::Box>();
    frame->get_style_context()->add_class("qiv-preview-box");
    frame->pack_start(*font_.preview, Gtk::PACK_EXPAND_WIDGET);
    ClassicField::Options previewOptions = labelled("Preview");
    previewOptions.expand = true;
    group.pack_start(*Gtk::make_managed<ClassicField>(metrics_, previewOptions, *frame), Gtk::PACK_SHRINK);
  }
  return *Gtk::make_managed<ClassicGroupBox>(title, group);
}

Gtk::Widget& PreferencesDialog::buildBehavior() {
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::ORIENTATION_VERTICAL, 16);
  auto group = [&](const std::string& title, std::initializer_list<Gtk::Widget*> rows) {
    Gtk::Box& box = rowsBox();
    for (Gtk::Widget* row : rows) box.pack_start(*row, Gtk::PACK_SHRINK);
    page->pack_start(*Gtk::make_managed<ClassicGroupBox>(title, box), Gtk::PACK_SHRINK);
  };

  showSeconds_ = Gtk::make_managed<ClassicCheckbox>(metrics_, "Show seconds", "Display seconds in time durations",
                                                    [this](bool v) { spawn(notifier_.setShowSeconds(v)); });
  group("Time display", {showSeconds_});

  ClassicSpinBox::Options autoSave;
  autoSave.unit = "sec";
  autoSave.width = 104;
  // Steps of five, held within 5 and 60: from 58 up gives 63, clamped to 60; from 7 down gives 2,
  // clamped to 5. The lambda holds only the dialog pointer and is copied into both handlers, so it
  // may outlive this function.
  auto stepAutoSave = [this](std::int64_t delta) {
    spawn(notifier_.setAutoSaveInterval(std::clamp<std::int64_t>(current().autoSaveIntervalSeconds + delta, 5, 60)));
  };
  autoSave.onUp = [stepAutoSave] { stepAutoSave(5); };
  autoSave.onDown = [stepAutoSave] { stepAutoSave(-5); };
  autoSave_ = Gtk::make_managed<ClassicSpinBox>(metrics_, autoSave);
  group("Saving", {Gtk::make_managed<ClassicField>(metrics_, labelled("Auto-save every"), *autoSave_)});

  ClassicSpinBox::Options tabWidth;
  tabWidth.unit = "spaces";
  tabWidth.width = 118;
  auto stepTabWidth = [this](std::int64_t delta) {
    spawn(notifier_.setEditorTabWidth(std::clamp<std::int64_t>(current().editorTabWidth + delta, 1, 8)));
  };
  tabWidth.onUp = [stepTabWidth] { stepTabWidth(1); };
  tabWidth.onDown = [stepTabWidth] { stepTabWidth(-1); };
  tabWidth_ = Gtk::make_managed<ClassicSpinBox>(metrics_, tabWidth);
  tabAsSpaces_ = Gtk::make_managed<ClassicCheckbox>(metrics_, "Insert tabs as spaces",
                                                    "Pressing Tab inserts spaces instead of a tab",
                                                    [this](bool v) { spawn(notifier_.setEditorTabAsSpaces(v)); });
  monospaceOnly_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Monospace fonts only",
      "The toolbar's Font menu offers only the fixed-width family, so text meant to line up stays lined up",
      [this](bool v) { spawn(notifier_.setMonospaceFontsOnly(v)); });
  // refresh selects an entry by pasteFormattingName, so these ids have to be the names it returns.
  // An id the handler does not recognise counts as "keep".
  paste_ = Gtk::make_managed<ClassicDropdown>(
      metrics_,
      ClassicDropdown::Entries{{"keep", "Keep formatting"},
                               {"stripStyling", "Remove colours and fonts"},
                               {"plainText", "Plain text only"}},
      232, [this](const std::string& id) {
        PasteFormatting value = id == "plainText"      ? PasteFormatting::plainText
                                : id == "stripStyling" ? PasteFormatting::stripStyling
                                                       : PasteFormatting::keep;
        spawn(notifier_.setPasteFormatting(value));
      });
  ClassicField::Options pasteOptions = labelled("Paste");
  pasteOptions.note = "Ctrl+Shift+V always pastes plain text";
  group("Editor", {Gtk::make_managed<ClassicField>(metrics_, labelled("Tab width"), *tabWidth_),
                   Gtk::make_managed<ClassicFieldIndent>(metrics_, *tabAsSpaces_),
                   Gtk::make_managed<ClassicFieldIndent>(metrics_, *monospaceOnly_),
                   Gtk::make_managed<ClassicField>(metrics_, pasteOptions, *paste_)});

  rememberPassword_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Remember password", "Store database password in system keychain", [this](bool value) {
        // The flag is set only after the setting was written, so a failed write leaves it as it
        // was. The dialog may be closed during the wait, hence the token, taken beforehand and
        // asked before the member is touched. Ticking the box again clears the flag, and accept
        // then deletes nothing.
        LifetimeToken alive = lifetime_.token();
        spawn([this, alive, value]() -> Task<void> {
          co_await notifier_.setRememberPassword(value);
          if (alive.alive()) forgetPassword_ = !value;
        });
      });
  group("Security", {rememberPassword_});

  singleInstance_ = Gtk::make_managed<ClassicCheckbox>(
      metrics_, "Single instance",
      "Allow only one running window; a new launch focuses the existing one. Takes effect on next launch.",
      [this](bool v) { spawn(notifier_.setSingleInstance(v)); });
  group("Startup", {singleInstance_});
  return *page;
}

// Choosing the custom entry stores nothing; the old family stays until a name is submitted, and
// refresh is called by hand because no settings change will do it. For the other entries the flag
// is dropped before the family is set, so a refresh caused by that change already shows the listed
// entry. The last refresh covers picking the family that was stored all along, which may bring no
// change.
void PreferencesDialog::chooseFamily(Font font, const std::string& id) {
  FontRows& font_ = rows(font);
  if (id == kCustomFamily) {
    font_.custom = true;
    refresh();
    return;
  }
  font_.custom = false;
  font_.customName->set_text("");
  setFamily(font, id == kSystemFamily ? std::nullopt : std::optional<std::string>(id));
  refresh();
}

// A blank field means the system font. The custom flag is left alone, so the name row stays open:
// "  Consolas " is stored as "Consolas", and clearing the field stores no family.
void PreferencesDialog::submitCustomName(Font font) {
  std::string name = trimmed(rows(font).customName->get_text());
  setFamily(font, name.empty() ? std::nullopt : std::optional<std::string>(name));
}

void PreferencesDialog::setFamily(Font font, std::optional<std::string> family) {
  switch (font) {
    case Font::editor: spawn(notifier_.setFontFamily(std::move(family))); break;
    case Font::tree: spawn(notifier_.setTreeFontFamily(std::move(family))); break;
    case Font::chrome: spawn(notifier_.setChromeFontFamily(std::move(family))); break;
  }
}

// Writes the text itself because refresh passes over a field that has the focus. The step starts
// from the stored size, is clamped to the limits, and clears a complaint left by an earlier typed
// text, as the box now shows a valid size.
void PreferencesDialog::stepSize(Font font, double delta) {
  bool editor = font == Font::editor;
  double size = std::clamp((editor ? current().fontSize : current().treeFontSize) + delta, AppSettings::kMinFontSize,
                           AppSettings::kMaxFontSize);
  spawn(editor ? notifier_.setFontSize(size) : notifier_.setTreeFontSize(size));
  rows(font).size->setText(wholeNumber(size));
  rows(font).sizeRow->setProblem(std::nullopt);
}

void PreferencesDialog::submitSize(Font font, const std::string& text) {
  bool editor = font == Font::editor;
  double stored = editor ? current().fontSize : current().treeFontSize;
  // A stored 12.5 shows as 13, so handing back "13" untouched counts as no change and the fraction
  // is kept.
  const std::string kept = wholeNumber(stored);
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The box hands its text over again when the focus leaves it: the size
  // it shows, or one already stored, is not written again.
  if (text == kept) {
    rows(font).sizeRow->setProblem(std::nullopt);
    return;
  }
  // Accepts only a text that is a whole number from first to last character: from_chars stops at
  // the "a" in "12a", so end falls short of the text's end, and a leading blank or plus sign is an
  // error. 8 and 48 are themselves allowed. Anything else puts the stored size back into the box
  // and explains why.
  if (error == std::errc() && end == text.data() + text.size() && !text.empty() && value >= 8 && value <= 48) {
    rows(font).sizeRow->setProblem(std::nullopt);
    if (static_cast<double>(value) == stored) return;
    spawn(editor ? notifier_.setFontSize(static_cast<double>(value))
                 : notifier_.setTreeFontSize(static_cast<double>(value)));
    return;  // the text stays as typed
  }
  rows(font).sizeRow->setProblem((text.empty() ? std::string("Type a size") : "\u201c" + text + "\u201d is not a size") +
                                 " from 8 to 48 pt; the size stays " + kept + ".");
  rows(font).size->setText(kept);
}

void PreferencesDialog::stepChromeScale(double delta) {
  spawn(notifier_.setChromeFontScale(steppedChromeScale(current().chromeFontScale, delta)));
}

// Runs at opening, on settings changes and when only a custom flag changed, so it works from the
// current record and the flags alone. The flag wins over the stored family: with it set, the
// drop-down stays on the custom entry even if the stored name is a listed one.
void PreferencesDialog::refresh() {
  const AppSettings& settings = current();
  theme_->setValue(static_cast<int>(settings.themeMode));
  TextStyle base = TextTheme::englishLike().bodyMedium;
  for (Font font : {Font::editor, Font::tree, Font::chrome}) {
    FontRows& font_ = rows(font);
    std::optional<std::string> family = familyOf(font);
    font_.family->setValue(font_.custom ? std::string(kCustomFamily) : family.value_or(kSystemFamily));
    showWhen(*font_.customRow, font_.custom);
    if (font_.size) {
      double size = font == Font::editor ? settings.fontSize : settings.treeFontSize;
      Gtk::Entry* field = font_.size->field();
      // A field with the focus is left alone, or a settings change from elsewhere would overwrite
      // what the user is typing. An equal text is not set again.
      if (field && !field->has_focus() && font_.size->text() != wholeNumber(size)) font_.size->setText(wholeNumber(size));
    }
    if (font_.bold) {
      font_.bold->setValue(font == Font::editor ? settings.fontBold : settings.treeFontBold);
      font_.italic->setValue(font == Font::editor ? settings.fontItalic : settings.treeFontItalic);
      TextStyle style = font == Font::editor ? fontSettingsToStyle(settings, base) : treeFontSettingsToStyle(settings, base);
      font_.previewCss->load_from_data(previewCss(style));
    }
  }
  // Rounding hides the binary error of the product: 1.15 * 100.0 comes out slightly below 115 and
  // still shows as 115.
  chromeScale_->setText(wholeNumber(settings.chromeFontScale * 100.0));
  showSeconds_->setValue(settings.showSeconds);
  autoSave_->setText(std::to_string(settings.autoSaveIntervalSeconds));
  tabWidth_->setText(std::to_string(settings.editorTabWidth));
  tabAsSpaces_->setValue(settings.editorTabAsSpaces);
  monospaceOnly_->setValue(settings.monospaceFontsOnly);
  paste_->setValue(std::string(pasteFormattingName(settings.pasteFormatting)));
  rememberPassword_->setValue(settings.rememberPassword);
  singleInstance_->setValue(settings.singleInstance);
}

}  // namespace qiv
