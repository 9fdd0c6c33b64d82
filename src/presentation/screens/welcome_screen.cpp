/*
 * Offers three ways to a database path and a way out. The default card stays without an action
 * until loadDefaultPath has resolved its path in a later main-loop turn; the other two cards start
 * coroutines that wait for a file chooser. A successful choice ends in onPathChosen_, and a
 * cancelled one leaves the screen as it was. Each coroutine takes a lifetime token before it first
 * suspends and tests it on resuming, because the screen may be gone by then.
 */
#include "presentation/screens/welcome_screen.h"

#include <gdkmm/display.h>
#include <gtkmm/dialog.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/image.h>
#include <gtkmm/window.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "presentation/widgets/root_window.h"
#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "presentation/widgets/dialogs/save_dialog.h"
#include "data/services/database_manager.h"
#include "presentation/providers/database_providers.h"
#include "presentation/widgets/dialogs/file_chooser_runner.h"
#include "presentation/widgets/shell_styles.h"

namespace qiv {

namespace {

// Stays on the default card if the path cannot be resolved.
constexpr const char* kResolving = "Resolving…";

}  // namespace

// The default card is given an empty action here, while the other cards can be used at once.
// Resolving the path is started last, when all the widgets it will update have been set up.
WelcomeScreen::WelcomeScreen(ProviderContainer& container, OnPathChosen onPathChosen)
    : Gtk::Box(Gtk::ORIENTATION_VERTICAL),
      container_(container),
      onPathChosen_(std::move(onPathChosen)),
      defaultCard_("go-home-symbolic", "Use default location", kResolving, false, {}),
      createCard_("folder-new-symbolic", "Create new database…",
                  "Pick a custom location for a new encrypted database.", false,
                  [this] { spawn(createCustom()); }),
      openCard_("folder-open-symbolic", "Open existing database…",
                "Use an existing .qiv file from another location.", false, [this] { spawn(openExisting()); }) {
  ensureShellStyles();
  symbol_.get_style_context()->add_class("qiv-primary-symbol");
  heading_.set_text("Welcome to Qiv");
  heading_.set_justify(Gtk::JUSTIFY_CENTER);
  heading_.set_line_wrap(true);
  heading_.get_style_context()->add_class("qiv-headline-small");
  Pango::AttrList bold;
  Pango::AttrInt weight = Pango::Attribute::create_attr_weight(Pango::WEIGHT_BOLD);
  // The attribute has no range set, so it covers the whole heading whatever its length.
  bold.insert(weight);
  heading_.set_attributes(bold);
  intro_.set_text("Choose where to store your encrypted database. You can change this later from the File menu.");
  intro_.set_justify(Gtk::JUSTIFY_CENTER);
  intro_.set_line_wrap(true);
  intro_.set_max_width_chars(1);  // wrap at the column's width
  intro_.get_style_context()->add_class("qiv-muted");

  auto* quitImage = Gtk::make_managed<Gtk::Image>();
  quitImage->set_from_icon_name("window-close-symbolic", Gtk::ICON_SIZE_BUTTON);
  quit_.set_image(*quitImage);
  quit_.set_always_show_image(true);
  quit_.set_label("Quit");
  quit_.set_relief(Gtk::RELIEF_NONE);
  quit_.set_halign(Gtk::ALIGN_CENTER);
  quit_.signal_clicked().connect(sigc::mem_fun(*this, &WelcomeScreen::quit));

  column_.set_border_width(24);
  column_.set_valign(Gtk::ALIGN_CENTER);
  column_.pack_start(symbol_, Gtk::PACK_SHRINK);
  column_.pack_start(heading_, Gtk::PACK_SHRINK);
  column_.pack_start(intro_, Gtk::PACK_SHRINK, 0);
  auto* spacer = Gtk::make_managed<Gtk::Box>();
  // The column's own spacing of 12 applies on both sides of the spacer, so the gap between the
  // introduction and the first card is 12 + 12 + 12 = 36 pixels.
  spacer->set_size_request(-1, 12);
  column_.pack_start(*spacer, Gtk::PACK_SHRINK);
  column_.pack_start(defaultCard_, Gtk::PACK_SHRINK);
  column_.pack_start(createCard_, Gtk::PACK_SHRINK);
  column_.pack_start(openCard_, Gtk::PACK_SHRINK);
  column_.pack_start(quit_, Gtk::PACK_SHRINK);
  limit_.add(column_);
  // With no horizontal scrolling the labels have to wrap to the width, and a low window scrolls
  // vertically.
  scroller_.set_policy(Gtk::POLICY_NEVER, Gtk::POLICY_AUTOMATIC);
  scroller_.add(limit_);
  pack_start(scroller_, Gtk::PACK_EXPAND_WIDGET);
  show_all_children();
  spawn(loadDefaultPath());
}

WelcomeScreen::~WelcomeScreen() = default;

Task<void> WelcomeScreen::loadDefaultPath() {
  LifetimeToken alive = lifetime_.token();
  co_await nextIdle();
  // After the suspension no member may be touched until the token has been tested, and that
  // includes container_.
  if (!alive.alive()) co_return;
  std::string path;
  try {
    path = container_.read(databaseManagerProvider).getDefaultDatabasePath();
  } catch (const std::exception& failure) {
    // The documents folder cannot hold our folder; the card stays disabled.
    g_warning("Cannot prepare the default database folder: %s", failure.what());
    co_return;
  }
  // The path is stored before the card gets its action, so useDefault finds it.
  defaultPath_ = path;
  defaultCard_.setSubtitle(path, true);
  defaultCard_.setAction(sigc::mem_fun(*this, &WelcomeScreen::useDefault));
}

void WelcomeScreen::useDefault() {
  // Passing none lets the file decide: the default database may or may not exist yet.
  if (defaultPath_) onPathChosen_(*defaultPath_, std::nullopt);
}

// The start folder is read before suspending, while the screen is known to exist. Without a path
// nothing is called and the welcome choices remain.
Task<void> WelcomeScreen::createCustom() {
  LifetimeToken alive = lifetime_.token();
  const std::string folder = container_.read(databaseManagerProvider).getDefaultDirectory();
  std::optional<std::string> path = co_await pickSavePath("Create New Database", "database.qiv", ".qiv", folder);
  // The token is tested first, since choseCreate uses the callback stored in this screen.
  if (!alive.alive() || !path) co_return;
  choseCreate(std::move(*path));
}

// The chooser is held by the coroutine's own reference, so it lives through the wait and its
// result can still be read afterwards. A response other than accept, an empty selection, or a URI
// that yields no path ends the coroutine without calling back.
Task<void> WelcomeScreen::openExisting() {
  LifetimeToken alive = lifetime_.token();
  Glib::RefPtr<Gtk::FileChooserNative> chooser =
      Gtk::FileChooserNative::create("Open Database", Gtk::FILE_CHOOSER_ACTION_OPEN, "_Open", "_Cancel");
  chooser->add_filter(extensionFilter("Databases", {"qiv", "sqlite", "db"}));
  chooser->set_select_multiple(true);
  startChooserIn(chooser, container_.read(databaseManagerProvider).getDefaultDirectory());
  const int response = co_await runFileChooser(chooser);
  if (!alive.alive() || response != Gtk::RESPONSE_ACCEPT) co_return;
  std::vector<Glib::ustring> uris = chooser->get_uris();
  if (uris.empty()) co_return;
  // Only the first of several chosen files is used.
  if (std::optional<std::string> path = savedFilePath(uris.front().raw())) choseOpen(std::move(*path));
}

void WelcomeScreen::quit() {
  // No database is open here, so nothing needs the exit sequence, and the
  // window bounds are deliberately not saved.
  if (Gtk::Window* window = rootWindow()) window->hide();
  // _Exit runs no destructors or exit handlers and does not promise to flush streams. The display
  // is therefore flushed by hand, so that the hide request goes out, and the open output streams
  // after it.
  if (auto display = Gdk::Display::get_default()) display->flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace qiv
