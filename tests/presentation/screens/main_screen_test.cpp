/*
 * Drives a real MainScreen in a mapped GTK window with key presses, pointer moves and provider
 * changes, and checks what its layout, menus, shortcuts, messages, time tracking and sync do in
 * return. Most tests prepare container_, call show(), act, and then read the effect from the
 * widget tree, from a provider or from the names the fake dialogs recorded. Container overrides
 * are made before show(), because the screen is built from the container there, while
 * recordActivations() needs the screen and so comes after it. GTK does its mapping, drawing and
 * event work on main loop turns, so effects that come later are waited for with a time limit
 * instead of being read at once.
 */
#include "presentation/screens/main_screen.h"

#include <gtest/gtest.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/dialog.h>
#include <gtkmm/entry.h>
#include <gtkmm/menubutton.h>
#include <gtkmm/radiobutton.h>
#include <gtkmm/window.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/sync/sync_service.h"
#include "presentation/widgets/root_window.h"
#include "core/theme/app_theme.h"
#include "presentation/widgets/theme/theme_css_installer.h"
#include "data/database/qiv_database.h"
#include "data/database/qiv_database_internal.h"
#include "core/utils/uuid.h"
#include "data/services/database_manager.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/command_conditions_provider.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/editor_hook_providers.h"
#include "presentation/providers/mcp_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/sync_providers.h"
#include "presentation/widgets/app_menu_bar.h"
#include "presentation/widgets/command_table.h"
#include "presentation/widgets/compact_app_bar.h"
#include "presentation/widgets/message_bar.h"
#include "presentation/widgets/status_bar.h"
#include "presentation/widgets/view_context.h"
#include "presentation/widgets/search/search_panel.h"
#include "presentation/widgets/split_panes.h"
#include "presentation/widgets/task_tree/task_tree_panel.h"
#include "support/fake_command_dialogs.h"
#include "support/ui_driver.h"
#include "support/widget_test.h"

namespace qiv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::findAll;
using test::runMainLoopFor;
using test::runMainLoopUntil;
using test::xdotool;

// A sync service whose relay runs are counted and can be held open.
class FakeSyncService final : public SyncService {
 public:
  // The flag decides only what hasRelayClient() answers. Both sync methods count a run whatever it
  // says, so a caller that syncs without a relay shows up in runs.
  explicit FakeSyncService(bool relay) : relay_(relay) {}
  bool hasRelayClient() const override { return relay_; }
  Task<bool> hasPendingLocalChanges() override { co_return false; }
  // Shares its counter with performSync(): runs tells how many syncs ran, not through which of the
  // two methods.
  Task<void> syncWithRelay() override {
    ++runs;
    co_return;
  }
  Task<SyncResult> performSync(SyncProgressCallback) override {
    ++runs;
    co_return SyncResult{.success = true};
  }
  using SyncService::exchangeWithSource;
  // The using declaration above keeps base class overloads of this name visible, since an override
  // would otherwise hide them by name.
  Task<std::int64_t> exchangeWithSource(PacketSource&, std::string, SyncExchangeTally*) override { co_return 0; }
  void requestCancel() override {}
  Task<void> prepareCrypto() override { co_return; }
  Task<RemovedBlobsResult> collectRemovedBlobs() override { co_return RemovedBlobsResult{}; }
  Task<std::int64_t> packageLocalChanges() override { co_return 0; }
  Task<bool> fetchAttachmentNow(std::int64_t) override { co_return false; }
  // Only ever grows. A test that needs a fresh count makes a new service, as the sync-on-start
  // test does for each of its cases.
  int runs = 0;

 private:
  bool relay_;
};

class MainScreenTest : public test::WidgetTest {
 protected:
  // The base set-up runs first, as container_ is used right after it. The fake dialogs are in
  // place before a test can build a screen, so a command such as sync-p2p leaves a name in
  // dialogs_->opened.
  void SetUp() override {
    WidgetTest::SetUp();
    container_.overrideWith(commandDialogsProvider, std::shared_ptr<CommandDialogs>(dialogs_));
    dialogs_->watchShellDialogs(container_);
    loadSettings();
  }

  // Dialogs are closed while the screen and window still exist, then those two go. The root window
  // is cleared because show() registered a window that is gone by this point.
  void TearDown() override {
    test::closeDialogs();
    closeScreen();
    setRootWindow(nullptr);
  }

  // Shows the screen in a window `width` wide, with an entry outside the
  // screen, and gives the window the keyboard.
  void show(int width = 1280) {
    window_ = std::make_unique<Gtk::Window>();
    window_->set_default_size(width, 720);
    window_->move(0, 0);
    screen_ = std::make_unique<MainScreen>(container_);
    outside_.set_text("outside");
    // The screen takes the spare height and the entry keeps its natural height below it. Both
    // share one toplevel, so the focus can leave the screen without leaving the window.
    box_.pack_start(*screen_, Gtk::PACK_EXPAND_WIDGET);
    box_.pack_start(outside_, Gtk::PACK_SHRINK);
    window_->add(box_);
    window_->show_all();
    setRootWindow(window_.get());
    // Kept in a member so that a test can apply another theme later. Every shown screen starts
    // light, whatever theme mode the settings hold.
    css_ = std::make_unique<ThemeCssInstaller>(window_->get_screen());
    css_->apply(*AppTheme::light());
    // Mapped, drawn, focused, in this order: xdotool's keys go to whatever holds the keyboard, so
    // tests may send them once show() has returned. A failed ASSERT leaves only show(), not the
    // test that called it.
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_mapped(); }, 5s));
    ASSERT_TRUE(test::waitUntilDrawn(*window_));
    ASSERT_TRUE(test::focusWindow(*window_));
  }

  // The box is a member and outlives the window, so the screen is unpacked from it and the box is
  // taken out of the window before either is deleted. The null checks allow a call with nothing
  // shown and a second call, which TearDown() makes after a test that closed the screen itself.
  void closeScreen() {
    if (screen_) box_.remove(*screen_);
    screen_.reset();
    if (window_) window_->remove();
    window_.reset();
  }

  // A resize is only a request that the window system answers later, hence the wait for the
  // allocated width. The switch between layouts may take further turns, so callers wait for
  // isCompact() or isWide() themselves.
  void resize(int width) {
    window_->resize(width, 720);
    ASSERT_TRUE(runMainLoopUntil([&] { return window_->get_allocated_width() == width; }, 5s));
    ASSERT_TRUE(test::waitUntilDrawn(*screen_));
  }

  // The layout is judged by which bar is in the widget tree. Asking for each bar separately lets a
  // test notice a screen that has both or neither.
  bool isCompact() { return !findAll<CompactAppBar>(*screen_).empty(); }
  bool isWide() { return !findAll<AppMenuBar>(*screen_).empty(); }

  // Names of the screen's "main." actions as they are activated. The exit
  // command would end the test program: it is replaced by one that only
  // answers to its name.
  void recordActivations() {
    // The group is found on the screen widget, so show() must have run. It is borrowed and
    // therefore not released here.
    GActionGroup* group = gtk_widget_get_action_group(GTK_WIDGET(screen_->gobj()), "main");
    ASSERT_NE(group, nullptr);
    g_action_map_remove_action(G_ACTION_MAP(group), "exit");
    GSimpleAction* inertExit = g_simple_action_new("exit", nullptr);
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(inertExit));
    // The action map holds its own reference, so the one that came with the new action is given
    // up.
    g_object_unref(inertExit);
    // Listed after the exchange, so the inert exit gets a handler and is recorded like the others.
    // The array and its strings belong to the caller and are freed after the loop.
    gchar** names = g_action_group_list_actions(group);
    for (gchar** name = names; *name; ++name) {
      GAction* action = g_action_map_lookup_action(G_ACTION_MAP(group), *name);
      // The handler is added beside those already connected, so a command still does its work
      // while it is recorded. The unary plus makes the lambda a plain function pointer, which can
      // capture nothing; the fixture travels as user data instead. A disabled simple action emits
      // no activate signal, so its key records nothing.
      g_signal_connect(action, "activate",
                       G_CALLBACK(+[](GSimpleAction* a, GVariant*, gpointer self) {
                         static_cast<MainScreenTest*>(self)->activated_.push_back(g_action_get_name(G_ACTION(a)));
                       }),
                       this);
    }
    g_strfreev(names);
  }

  // Every command's need met, whatever is open: each key then reaches its
  // own command. Before show().
  void allCommandsCanRun() {
    container_.overrideWith(commandConditionsProvider, CommandConditions{.databaseOpen = true, .syncSetUp = true});
  }

  // Joins the names with spaces and empties the list, so each call reports only what came since
  // the last one. A command that ran twice reads as "exit exit", which makes an unwanted repeat
  // visible.
  std::string takeActivated() {
    std::string text;
    for (const std::string& name : activated_) text += (text.empty() ? "" : " ") + name;
    activated_.clear();
    return text;
  }

  // Only mapped dialogs count, so one that was hidden but still exists is not found. Gives null
  // when none matches. The caller does not own the result and must not use it after the dialog is
  // gone.
  static Gtk::Dialog* shownDialogTitled(const std::string& title) {
    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
      auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
      if (dialog && dialog->get_mapped() && dialog->get_title() == title) return dialog;
    }
    return nullptr;
  }
  // Clicks the button of the dialog's action area whose label starts with `label`.
  static void clickDialogButton(Gtk::Dialog& dialog, const std::string& label) {
    // The label is compared by its start, so "End at" finds its button whatever text follows.
    for (Gtk::Widget* child : dialog.get_action_area()->get_children()) {
      auto* button = dynamic_cast<Gtk::Button*>(child);
      if (button && std::string(button->get_label()).starts_with(label)) {
        button->clicked();
        return;
      }
    }
    // Marks the test as failed but does not stop it. The callers then wait for the dialog to
    // close, which ends the test if no button was pressed.
    ADD_FAILURE() << "no button " << label << " in " << dialog.get_title();
  }

  // Runs the open to its end and gives its result. The name is placed in the test's own directory;
  // most tests pass a name for which they made no file and still expect true.
  bool open(const std::string& name) {
    return test::runTask(container_.read(databaseManagerProvider).openDatabase((dir_ / name).string()));
  }

  std::shared_ptr<test::FakeCommandDialogs> dialogs_ = std::make_shared<test::FakeCommandDialogs>();
  std::unique_ptr<Gtk::Window> window_;
  Gtk::Box box_{Gtk::ORIENTATION_VERTICAL};
  // A place for the focus outside the screen. The search test also publishes it as the editor that
  // gets the focus back.
  Gtk::Entry outside_;
  std::unique_ptr<MainScreen> screen_;
  std::unique_ptr<ThemeCssInstaller> css_;
  // Filled by the handlers that recordActivations() connects and emptied by takeActivated().
  // Without recordActivations() it stays empty, even when commands run.
  std::vector<std::string> activated_;
};

// 600 is the first wide width. From 1280 the steps go to 599 (compact), 600 (wide), 400 (compact)
// and 1280 (wide), so each one crosses the limit and the switch is tried in both directions.
TEST_F(MainScreenTest, TheLayoutFollowsTheWindowWidthAcrossSixHundredPixels) {
  ASSERT_TRUE(open("notes.qiv"));  // so that the screenshots show the status bar's parts
  container_.controller(selectedTaskIdProvider).value(1);
  container_.controller(syncStatusProvider).value(domain::SyncStatus::idle);
  show(1280);
  EXPECT_TRUE(isWide());
  EXPECT_FALSE(isCompact());
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/main_screen_wide.png");
  for (int width : {599, 600, 400, 1280}) {
    SCOPED_TRACE(width);
    resize(width);
    // Waits for the compact bar to come or go. The wide bar is then checked without another wait,
    // so the two must change over together.
    ASSERT_TRUE(runMainLoopUntil([&] { return isCompact() == (width < 600); }, 2s));
    EXPECT_EQ(isWide(), width >= 600);
    if (width == 400) test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/main_screen_compact.png");
  }
}

// The mean brightness (0 to 1) of what `widget` shows on the screen.
double meanBrightness(Gtk::Widget& widget, double* brightest = nullptr) {
  // ASSERT can be used only in functions that return void, so a failure is noted here and the
  // measurement goes on.
  EXPECT_TRUE(test::waitUntilDrawn(widget));
  int x = 0, y = 0;
  // The origin is where the GDK window lies on the root window, and the allocation is where the
  // widget lies inside that window; their sum is the area to copy. This fits a widget drawn on its
  // parent's window. With a GDK window of its own, its offset would be counted twice.
  widget.get_window()->get_origin(x, y);
  const Gtk::Allocation at = widget.get_allocation();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x + at.get_x(), y + at.get_y(),
                                               at.get_width(), at.get_height());
  // Lies outside the range of real results. The caller's brightest value stays as it was: the dark
  // theme test starts it at 0, so its check for a light glyph fails when no picture could be
  // taken.
  if (shot == nullptr) return -1;
  // Rows can be padded, so a row starts at row * stride and not at row * width * channels. Five
  // pixels of three channels fill 15 bytes, yet the row may take 16.
  const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  double sum = 0, most = 0;
  const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
  for (int row = 0; row < h; ++row) {
    for (int column = 0; column < w; ++column) {
      const guchar* p = pixels + row * stride + column * channels;
      // The plain mean of red, green and blue, scaled to 1: white gives 1, pure red a third. An
      // alpha channel, where there is one, is not read.
      const double value = (p[0] + p[1] + p[2]) / (3.0 * 255.0);
      sum += value;
      most = std::max(most, value);
    }
  }
  g_object_unref(shot);
  if (brightest) *brightest = most;
  return sum / (w * h);
}

// Messages lie inside the window just above the status bar, padded, so
// they hide neither the status bar nor the window's edges.
TEST_F(MainScreenTest, AMessageShowsInsideTheWindowJustAboveTheStatusBar) {
  show();
  ASSERT_TRUE(open("notes.qiv"));
  MessageBar::show(ViewContext(*screen_), "Database compacted: 1.2 MB freed");
  MessageBar* bar = MessageBar::forWindow(*window_);
  ASSERT_NE(bar, nullptr);
  ASSERT_TRUE(runMainLoopUntil([&] { return bar->get_mapped(); }, 5s));
  ASSERT_TRUE(test::waitUntilDrawn(*bar));  // laid out, not only mapped
  StatusBar* status = findAll<StatusBar>(*screen_).front();
  int unused = 0, barLeft = 0, barBottom = 0, statusTop = 0, barRight = 0;
  // Takes the bar's bottom left corner and then its top right corner, both in window coordinates.
  // y grows downwards, so being above the status bar means having the smaller y.
  bar->translate_coordinates(*window_, 0, bar->get_allocated_height(), barLeft, barBottom);
  bar->translate_coordinates(*window_, bar->get_allocated_width(), 0, barRight, unused);
  status->translate_coordinates(*window_, 0, 0, unused, statusTop);
  // With the next check this leaves a band of 16 pixels: for a status bar starting at y 700, the
  // message must end between 684 and 700.
  EXPECT_LE(barBottom, statusTop) << "above the status bar, not over it";
  EXPECT_GE(barBottom, statusTop - 16) << "right above it";
  EXPECT_GT(barLeft, 0) << "padded from the window's edge";
  EXPECT_LT(barRight, window_->get_allocated_width());
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/message_bar_main_screen.png");
}

// A file that still holds a failed import it could not take back at
// opening opens, and the window says so, with the cause.
TEST_F(MainScreenTest, OpeningAFileWithAFailedImportLeftInItSaysSo) {
  {
    // The file is prepared through a store of its own, which is closed and released by the end of
    // this block, before the screen's database manager opens the same file.
    auto store = QivDatabase::fromPath((dir_ / "left.qiv").string(), std::nullopt);
    ASSERT_TRUE(store->verifyAccess());
    const std::int64_t id = store->createTask({.orderId = 0, .title = "imported", .worldId = "w-imported"});
    // For a task with id 1 the text is {"rows": {"historyTask": [[1, 99]], "tasks": [[1,1]]}},
    // with the task's id at both places of its pair.
    store->setProperty("pending_import",
                       R"({"rows": {"historyTask": [[1, 99]], "tasks": [[)" + std::to_string(id) + "," + std::to_string(id) +
                           "]]}}");
    // A store that refuses the discard, as a full disk does.
    QivDatabaseInternals::connection(*store).executeScript(
        "CREATE TRIGGER refuse BEFORE DELETE ON tasks BEGIN SELECT RAISE(ABORT, 'no room'); END");
    // The trigger is stored in the file and not in this connection, so it still refuses the delete
    // when the file is opened again. Its text, "no room", is the cause the message must carry.
    store->close();
  }
  show();
  ASSERT_TRUE(open("left.qiv"));
  ASSERT_TRUE(runMainLoopUntil([&] { return MessageBar::forWindow(*window_) != nullptr; }, 5s));
  const std::string text = MessageBar::forWindow(*window_)->text();
  EXPECT_TRUE(text.starts_with("The tasks of a failed import could not be removed at opening")) << text;
  EXPECT_NE(text.find("no room"), std::string::npos) << text;
}

// In the dark theme the compact app bar's icons are drawn light on its dark
// surface.
TEST_F(MainScreenTest, TheCompactAppBarIconsAreLightInTheDarkTheme) {
  show(400);
  // Comes after show(), which applies the light theme itself.
  css_->apply(*AppTheme::dark());
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }, 5s));
  CompactAppBar* bar = findAll<CompactAppBar>(*screen_).front();
  std::vector<Gtk::Widget*> found = test::findByTooltip(*bar, "Sync now");
  ASSERT_FALSE(found.empty());
  Gtk::Widget* sync = found.front();
  double brightest = 0;
  // The two values answer different questions. A small light icon on a dark surface leaves the
  // mean low while at least one pixel is bright; a dark icon on the same surface would have a low
  // mean too, but no bright pixel.
  const double mean = meanBrightness(*sync, &brightest);
  EXPECT_LT(mean, 0.4) << "a dark surface";
  EXPECT_GT(brightest, 0.7) << "with a light glyph";
  test::saveScreenshot(*window_, std::string(QIV_SCREENSHOT_DIR) + "/compact_app_bar_dark.png");
}

TEST_F(MainScreenTest, TheCompactAppBarShowsTheFileNameOrQiv) {
  show(500);
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }));
  CompactAppBar* bar = findAll<CompactAppBar>(*screen_).front();
  EXPECT_EQ(bar->title(), "Qiv");
  ASSERT_TRUE(open("notes.qiv"));
  // Read without a wait, so the title must have followed by the time open() returns. The pointer
  // is still good because the layout did not change in between.
  EXPECT_EQ(bar->title(), "notes.qiv");
}

TEST_F(MainScreenTest, TheCompactMenuListsEveryItemInOrderEvenWithoutADatabase) {
  show(500);
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }));
  Gtk::MenuButton* button = findAll<Gtk::MenuButton>(*screen_).front();
  GMenuModel* menu = G_MENU_MODEL(button->get_menu_model()->gobj());
  std::vector<std::string> rows;
  for (int s = 0; s < g_menu_model_get_n_items(menu); ++s) {
    // A dash stands between sections and not before the first, so the four sections of the menu
    // give three dashes.
    if (s) rows.push_back("-");
    // Gives a new reference, released at the end of each round. The loop expects every top-level
    // item to be a section.
    GMenuModel* section = g_menu_model_get_item_link(menu, s, G_MENU_LINK_SECTION);
    for (int i = 0; i < g_menu_model_get_n_items(section); ++i) {
      gchar* label = nullptr;
      gchar* action = nullptr;
      // The "s" format hands over a copy of the string, which is why both are freed. An item that
      // lacks either attribute would leave its pointer null, so each entry must have a label and
      // an action.
      g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
      g_menu_model_get_item_attribute(section, i, G_MENU_ATTRIBUTE_ACTION, "s", &action);
      rows.push_back(std::string(label) + " " + action);
      g_free(label);
      g_free(action);
    }
    g_object_unref(section);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Open Database... main.open-database", "New Database... main.new-database",
                      "Sync P2P... main.sync-p2p", "Sync Log... main.sync-log", "-", "Timeline... main.timeline",
                      "Time Report... main.time-report", "Compact Database... main.compact-database", "-",
                      "Export to Obsidian... main.export-obsidian", "Import from Obsidian... main.import-obsidian",
                      "-", "Theme... main.theme", "Preferences... main.preferences",
                      "Check for Update... main.check-for-update", "About Qiv main.about"}));
}

TEST_F(MainScreenTest, TheThemeDialogShowsTheCurrentModeAndStoresTheChosenOne) {
  show();
  g_action_group_activate_action(gtk_widget_get_action_group(GTK_WIDGET(screen_->gobj()), "main"), "theme", nullptr);
  ASSERT_TRUE(runMainLoopUntil([] { return test::dialogShown("Theme"); }, 2s));
  Gtk::Dialog* dialog = nullptr;
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) {
    if (w->get_title() == "Theme") dialog = dynamic_cast<Gtk::Dialog*>(w);
  }
  ASSERT_NE(dialog, nullptr);
  // The order is part of the test: index 0 is System, 1 follows ThemeMode::light and 2 stores
  // ThemeMode::dark.
  std::vector<Gtk::RadioButton*> choices = findAll<Gtk::RadioButton>(*dialog);
  ASSERT_EQ(choices.size(), 3u);
  EXPECT_EQ(choices[0]->get_label(), "System");
  EXPECT_TRUE(choices[0]->get_active());
  // Changed through the settings and not in the dialog, so the second button can become active
  // only if the open dialog follows the stored mode.
  test::runTask(container_.read(settingsProvider).setThemeMode(ThemeMode::light));
  EXPECT_TRUE(choices[1]->get_active()) << "follows the mode while open";
  test::click(*choices[2]);
  ASSERT_TRUE(runMainLoopUntil([] { return !test::dialogShown("Theme"); }, 2s));
  EXPECT_EQ(container_.read(themeModeProvider), ThemeMode::dark);
}

TEST_F(MainScreenTest, EveryShortcutActivatesItsCommandOnlyWithItsExactModifiers) {
  allCommandsCanRun();
  show();
  recordActivations();
  struct Case {
    const char* keys;
    const char* action;  // "" when nothing may act
  };
  // The entries with an empty action are near misses: ctrl+shift+o and ctrl+alt+o add a modifier
  // to ctrl+o, ctrl+t and alt+Up lack the shift of a real shortcut, and o has no modifier at all.
  const Case cases[] = {
      {"ctrl+o", "open-database"},
      {"ctrl+e", "export-obsidian"},
      {"ctrl+comma", "preferences"},
      {"ctrl+q", "exit"},
      {"ctrl+shift+t", "timeline"},
      {"ctrl+shift+r", "time-report"},
      {"ctrl+n", "new-task"},
      {"ctrl+shift+n", "new-child-task"},
      {"alt+shift+Up", "move-up"},
      {"alt+shift+Down", "move-down"},
      {"alt+shift+Left", "move-to-parent-level"},
      {"alt+shift+Right", "move-under-previous"},
      {"ctrl+shift+o", ""},
      {"ctrl+alt+o", ""},
      {"ctrl+t", ""},
      {"alt+Up", ""},
      {"o", ""},
      {"shift+F5", "sync-p2p"},  // last: its dialog takes the keyboard
  };
  // Outside the screen the shortcuts do not act.
  outside_.grab_focus();
  xdotool("key ctrl+o");
  EXPECT_EQ(takeActivated(), "");
  // A window left with no focus (its focused widget hid itself) still
  // takes them.
  window_->unset_focus();
  xdotool("key ctrl+o");
  EXPECT_EQ(takeActivated(), "open-database");
  xdotool("key o");
  EXPECT_EQ(takeActivated(), "");
  screen_->grab_focus();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    // Every round empties the record, so an activation left by one key cannot pass for that of the
    // next.
    xdotool(std::string("key ") + c.keys);
    EXPECT_EQ(takeActivated(), c.action);
  }
  // Shows that the last key did more than activate its action: the command asked for its dialog.
  // The check for emptiness must stop the test, since back() on an empty vector is undefined.
  ASSERT_FALSE(dialogs_->opened.empty());
  EXPECT_EQ(dialogs_->opened.back(), "p2p");
}

// What needs an open database or sync set up is disabled without it, in the
// compact menu, on the app bar and on its keys alike, and follows at once
// as a file opens and as sync is set up or taken down.
TEST_F(MainScreenTest, EachCommandIsEnabledOnlyWhileItCanRun) {
  // Stands for sync being set up or not. The factory below watches it, so a new value makes the
  // provider ask the factory again and get the service or null.
  static const ValueProvider<bool> syncSetUp("testSyncSetUp", false);
  // Has no relay client, and the sync commands are still expected to be enabled once it is there:
  // having a service is what counts, not having a relay.
  auto service = std::make_shared<FakeSyncService>(false);
  container_.overrideWith(syncServiceFactoryProvider,
                          SyncServiceFactory([service](ProviderRef& ref) -> std::shared_ptr<SyncService> {
                            return ref.watch(syncSetUp) ? service : nullptr;
                          }));
  show(500);
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }));
  recordActivations();
  GActionGroup* group = gtk_widget_get_action_group(GTK_WIDGET(screen_->gobj()), "main");
  Gtk::Widget* syncButton = test::findByTooltip(*screen_, "Sync now").front();
  const std::vector<std::string> needDatabase = {"export-obsidian", "import-obsidian", "timeline",  "time-report",
                                                 "compact-database", "sync-p2p",       "sync-log"};
  const std::vector<std::string> needSync = {"sync-now", "sync-shortcut"};
  // Checks the whole command table, and a command in neither list must be enabled in every state.
  // A new command that depends on a database or on sync therefore has to be added to one of the
  // lists.
  auto expectEnabled = [&](bool open, bool sync) {
    for (const Command& command : commandTable()) {
      const bool database = std::ranges::count(needDatabase, command.name) > 0;
      const bool syncs = std::ranges::count(needSync, command.name) > 0;
      // For example, timeline follows open, sync-now follows sync, and theme is wanted in every
      // state. Despite its name, sync-p2p is in the database list, so it stays enabled with a file
      // open and no sync.
      const bool wanted = database ? open : syncs ? sync : true;
      EXPECT_EQ(g_action_group_get_action_enabled(group, command.name), wanted) << command.name;
    }
    EXPECT_EQ(syncButton->is_sensitive(), sync) << "the app bar's sync button";
  };
  auto pressKeys = [&] {
    screen_->grab_focus();
    // Each of these keys belongs to a command that needs a database or sync. With neither there,
    // all five together must record nothing.
    for (const char* keys : {"ctrl+e", "ctrl+shift+t", "ctrl+shift+r", "F5", "shift+F5"}) {
      xdotool(std::string("key ") + keys);
    }
    return takeActivated();
  };
  {
    SCOPED_TRACE("no database, no sync");
    expectEnabled(false, false);
    EXPECT_EQ(pressKeys(), "");
  }
  ASSERT_TRUE(open("notes.qiv"));
  {
    SCOPED_TRACE("a database, no sync");
    expectEnabled(true, false);
  }
  container_.controller(syncSetUp).value(true);
  {
    SCOPED_TRACE("a database and sync");
    expectEnabled(true, true);
    screen_->grab_focus();
    xdotool("key F5");
    EXPECT_EQ(takeActivated(), "sync-shortcut");
  }
  container_.controller(syncSetUp).value(false);
  {
    SCOPED_TRACE("sync taken down");
    expectEnabled(true, false);
  }
}

TEST_F(MainScreenTest, CreateAndMoveShortcutsRunWhatTheOutlinePublished) {
  show();
  xdotool("key ctrl+n");  // nothing published: nothing happens
  std::vector<std::string> calls;
  container_.controller(taskCreationProvider)
      .value(TaskCreationActions{.createTask = [&]() -> Task<void> {
                                   calls.push_back("create");
                                   co_return;
                                 },
                                 .createChildTask = [&]() -> Task<void> {
                                   calls.push_back("child");
                                   co_return;
                                 }});
  container_.controller(taskMoveProvider).value([&](TaskMove move) -> Task<void> {
    // The number of the enum value goes into the text, so the expected result also fixes the order
    // of TaskMove: up is 0, down 1, left 2 and right 3.
    calls.push_back("move" + std::to_string(static_cast<int>(move)));
    co_return;
  });
  for (const char* keys : {"ctrl+n", "ctrl+shift+n", "alt+shift+Up", "alt+shift+Down", "alt+shift+Left",
                           "alt+shift+Right"}) {
    xdotool(std::string("key ") + keys);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"create", "child", "move0", "move1", "move2", "move3"}));
  // Both providers hold lambdas that refer to the local calls, while the screen lives on until
  // TearDown(). They are replaced here so that nothing can call them once calls is gone.
  container_.controller(taskCreationProvider).value(std::nullopt);
  container_.controller(taskMoveProvider).value(TaskMoveAction());
}

TEST_F(MainScreenTest, FindShortcutTogglesTheSearchPanelAndHandsTheFocusBackToTheEditor) {
  show();
  // The entry plays the editor. It lies outside the screen, so it can have the focus at the end
  // only if closing the panel put it there.
  container_.controller(editorFocusProvider).value(GTK_WIDGET(outside_.gobj()));
  xdotool("key ctrl+shift+f");
  EXPECT_TRUE(runMainLoopUntil([&] { return container_.read(searchVisibleProvider); }, 5s));
  EXPECT_EQ(findAll<SearchPanel>(*screen_).size(), 1u);
  // A query is set so that closing can be seen to clear it and not just to hide the panel.
  container_.controller(searchQueryProvider).value("milk");
  xdotool("key ctrl+shift+f");
  EXPECT_TRUE(runMainLoopUntil([&] { return !container_.read(searchVisibleProvider); }, 5s));
  EXPECT_EQ(container_.read(searchQueryProvider), "");
  EXPECT_TRUE(findAll<SearchPanel>(*screen_).empty());
  EXPECT_TRUE(runMainLoopUntil([&] { return outside_.has_focus(); }, 2s));
  container_.controller(editorFocusProvider).value(nullptr);

  // The compact find button closes the panel without moving the focus.
  resize(500);
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }));
  // Opened through the provider and not by the button, so the single click below is the one that
  // closes the panel.
  container_.controller(searchVisibleProvider).value(true);
  container_.controller(searchQueryProvider).value("milk");
  screen_->grab_focus();
  test::click(*test::findByTooltip(*screen_, "Find").front());
  EXPECT_TRUE(runMainLoopUntil([&] { return !container_.read(searchVisibleProvider); }, 5s));
  EXPECT_EQ(container_.read(searchQueryProvider), "");
  EXPECT_FALSE(outside_.has_focus());
}

TEST_F(MainScreenTest, FFiveSyncsOncePerPressFromAnywhereInTheWindow) {
  allCommandsCanRun();
  show();
  recordActivations();
  outside_.grab_focus();  // outside the screen, still in the window
  xdotool("key F5");
  EXPECT_EQ(takeActivated(), "sync-shortcut");
  // Held down: the repeats start nothing.
  xdotool("keydown F5");
  xdotool("keydown F5");
  xdotool("keydown F5");
  xdotool("keyup F5");
  // Three key presses without a release must give one name. If the repeats acted, the name would
  // appear three times.
  EXPECT_EQ(takeActivated(), "sync-shortcut");
  // F5 is less strict than the other shortcuts: with ctrl held it still syncs, while shift makes
  // it a different command.
  xdotool("key ctrl+F5");
  EXPECT_EQ(takeActivated(), "sync-shortcut");
  screen_->grab_focus();
  xdotool("key shift+F5");
  EXPECT_EQ(takeActivated(), "sync-p2p");
  // Exactly one entry: shift+F5 asked for its dialog, and none of the F5 presses before it asked
  // for one.
  EXPECT_EQ(dialogs_->opened, std::vector<std::string>{"p2p"});
}

TEST_F(MainScreenTest, TheSplitterClampsTheOutlineAndKeepsItsWidthAcrossLayoutsAndStarts) {
  show(1400);
  // Searches for the panel on every call, because a change of layout or a new screen can replace
  // it and a kept pointer would then be stale.
  auto treeWidth = [&] { return findAll<TaskTreePanel>(*screen_).front()->get_allocated_width(); };
  EXPECT_EQ(treeWidth(), 300);
  auto drag = [&](int dx) {
    SplitPanes* panes = findAll<SplitPanes>(*screen_).front();
    Gtk::Widget* splitter = test::findWidgets(*panes, [](Gtk::Widget& w) {
                              return w.get_style_context()->has_class("qiv-splitter");
                            }).front();
    int x = 0, y = 0;
    splitter->get_window()->get_origin(x, y);
    // Two pixels in from the left edge and halfway down, so that the press lands on the splitter
    // itself.
    x += 2;
    y += splitter->get_allocated_height() / 2;
    xdotool("mousemove " + std::to_string(x) + " " + std::to_string(y) + " mousedown 1");
    // Moves in four steps, as a hand does, and not in one jump. A dx of -250 gives offsets of -62,
    // -125, -187 and -250: the division drops fractions, but the last step is exact.
    for (int step = 1; step <= 4; ++step) xdotool("mousemove " + std::to_string(x + dx * step / 4) + " " + std::to_string(y));
    xdotool("mouseup 1");
    ASSERT_TRUE(test::waitUntilDrawn(*screen_));
  };
  // 300 - 250 would be 50, which is held at the lower limit of 200.
  drag(-250);
  EXPECT_EQ(treeWidth(), 200);
  // 200 + 900 would be 1100, which is held at the upper limit of 600.
  drag(+900);
  EXPECT_EQ(treeWidth(), 600);
  // Counts from the visible 600 and gives 550. If the unclamped 1100 were remembered, the result
  // would be 1050, and the outline would stay at 600.
  drag(-50);
  EXPECT_EQ(treeWidth(), 550) << "a drag back moves at once, from the clamped width";
  resize(500);
  ASSERT_TRUE(runMainLoopUntil([&] { return isCompact(); }));
  resize(1400);
  ASSERT_TRUE(runMainLoopUntil([&] { return isWide(); }, 2s));
  ASSERT_TRUE(test::waitUntilDrawn(*screen_));
  EXPECT_EQ(treeWidth(), 550);
  // The next start, a new screen, opens the outline as wide as it was left.
  closeScreen();
  // The first screen and its panes are deleted by now, so the width can come only from something
  // that outlives them. Both screens share container_.
  show(1400);
  EXPECT_EQ(treeWidth(), 550);
}

TEST_F(MainScreenTest, TheBackgroundServicesRunWhileTheScreenIsShown) {
  const BackgroundServiceProvider* services[] = {&syncPendingWatcherProvider, &autoSyncSchedulerProvider,
                                                 &mcpServerListenerProvider};
  show();
  for (const BackgroundServiceProvider* service : services) EXPECT_TRUE(isServiceAlive(container_, *service));
  closeScreen();
  // No main loop turn lies between closing the screen and this check, so the services must end
  // together with the screen and not at some later time.
  for (const BackgroundServiceProvider* service : services) EXPECT_FALSE(isServiceAlive(container_, *service));
}

TEST_F(MainScreenTest, AfterTheFirstFrameARunningRecordOfALiveTaskIsTrackedAgain) {
  ASSERT_TRUE(open("a.qiv"));
  // Refers to the database that is open now, so it is used only until the next open() below.
  QivDatabase& db = *container_.read(databaseProvider);
  const std::int64_t task = db.createTask({.title = "Write", .worldId = "11111111-1111-4111-8111-111111111111"});
  // Has no end time, which makes it a running record. It is stored before show(), so the new
  // screen finds it already there.
  const std::int64_t record = db.createTimeRecord(
      {.taskId = task, .startTime = "2024-03-05T07:08:09.123456Z", .worldId = "22222222-2222-4222-8222-222222222222"});
  show();
  ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).recordId.has_value(); }, 3s));
  EXPECT_EQ(container_.read(activeTrackingProvider).taskId, task);
  EXPECT_EQ(container_.read(activeTrackingProvider).recordId, record);
  EXPECT_EQ(container_.read(activeTrackingProvider).start, QivDatabase::parseIso("2024-03-05T07:08:09.123456Z"));
  // Started here and left open: ending it is offered; keeping it changes nothing.
  Gtk::Dialog* offer = shownDialogTitled("Time record left running");
  ASSERT_NE(offer, nullptr);
  clickDialogButton(*offer, "Keep running");
  ASSERT_TRUE(runMainLoopUntil([&] { return shownDialogTitled("Time record left running") == nullptr; }, 5s));
  EXPECT_EQ(container_.read(activeTrackingProvider).recordId, record);
  // Keeping the record must leave both sides alone: the provider still tracks it, and the stored
  // row still has no end.
  EXPECT_FALSE(db.getTimeRecordById(record)->endTime);

  // Another database whose running record belongs to a removed task: nothing
  // is restored (tracking was cleared first, as the database commands do).
  container_.controller(activeTrackingProvider).value(RunningRecord{});
  ASSERT_TRUE(open("b.qiv"));
  QivDatabase& other = *container_.read(databaseProvider);
  const std::int64_t gone = other.createTask({.title = "Gone", .worldId = "33333333-3333-4333-8333-333333333333"});
  other.createTimeRecord(
      {.taskId = gone, .startTime = "2024-03-05T07:08:09.123456Z", .worldId = "44444444-4444-4444-8444-444444444444"});
  other.deleteTask(gone);
  ASSERT_TRUE(open("b.qiv"));  // a switch to the same file restores again
  // There is no event to wait for when nothing should happen. The loop runs for a fixed time in
  // which a wrong restore would show.
  runMainLoopFor(300ms);
  EXPECT_EQ(container_.read(activeTrackingProvider).taskId, std::nullopt);
}

// A record started on this device and found open at start was not closed
// by the last session: ending it at the newest change stored from here is
// offered, so it does not count through the time qiv was closed. A record
// another device runs is restored without a word.
TEST_F(MainScreenTest, ARecordTheLastSessionLeftOpenIsOfferedToEndAtTheLastStoredChange) {
  struct Case {
    const char* name;
    bool remote;
    const char* answer;  // null: no offer
    std::optional<std::string> end;
  };
  // The local changes are the start at 07:00 and the note at 09:30, so ending the record gives it
  // the later one, written with milliseconds. In the last case the start is marked as remote, and
  // no offer may come.
  const std::vector<Case> table = {
      {"started here, ended then", false, "End at", "2024-03-05T09:30:00.000Z"},
      {"started here, kept running", false, "Keep running", std::nullopt},
      {"started on another device", true, nullptr, std::nullopt},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    container_.controller(activeTrackingProvider).value(RunningRecord{});
    // The distance from the start of the table is the case's index, so the files are left-0.qiv to
    // left-2.qiv. This works only because c is a reference into the table and not a copy.
    ASSERT_TRUE(open(std::string("left-") + std::to_string(&c - table.data()) + ".qiv"));
    QivDatabase& db = *container_.read(databaseProvider);
    const std::int64_t task = db.createTask({.title = "Write", .worldId = generateUuidV4()});
    const std::int64_t record =
        db.createTimeRecord({.taskId = task, .startTime = "2024-03-05T07:00:00.000000Z", .worldId = generateUuidV4()});
    // The last change made here was a note at 09:30, the start at 07:00.
    QivDatabaseInternals::connection(db).executeScript(
        "UPDATE history_timeline SET timestamp = '2024-03-05T07:00:00.000000Z', is_remote = " +
        std::string(c.remote ? "1" : "0") + "; UPDATE history_task SET timestamp = '2024-03-05T09:30:00.000000Z';");
    // The shown screen restores at each switch, also to the same file.
    if (screen_) ASSERT_TRUE(open(std::string("left-") + std::to_string(&c - table.data()) + ".qiv"));
    else show();
    ASSERT_TRUE(runMainLoopUntil([&] { return container_.read(activeTrackingProvider).recordId == record; }, 5s));
    if (c.answer) {
      Gtk::Dialog* offer = nullptr;
      // The predicate also stores the dialog it found, so offer points to it as soon as the wait
      // ends.
      ASSERT_TRUE(runMainLoopUntil([&] { return (offer = shownDialogTitled("Time record left running")) != nullptr; }, 5s));
      bool named = false;
      for (Gtk::Label* label : findAll<Gtk::Label>(*offer)) named = named || label->get_text().find("Write") != Glib::ustring::npos;
      EXPECT_TRUE(named) << "the offer names the task";
      clickDialogButton(*offer, c.answer);
      ASSERT_TRUE(runMainLoopUntil([&] { return shownDialogTitled("Time record left running") == nullptr; }, 5s));
      // The answer is taken on a later turn than the one that hid the dialog.
      runMainLoopUntil([&] { return container_.read(activeTrackingProvider).taskId.has_value() == !c.end; });
    } else {
      // An offer that is already queued gets its chance to appear before its absence is checked.
      test::runWhatIsDue();
      EXPECT_EQ(shownDialogTitled("Time record left running"), nullptr);
    }
    // Asks the provider again instead of using db, because a repeated open() above may have
    // replaced the database db refers to.
    EXPECT_EQ(container_.read(databaseProvider)->getTimeRecordById(record)->endTime, c.end);
    // Tracking and the stored end exclude each other: the ended record is no longer tracked, while
    // the kept one and the remote one still are.
    EXPECT_EQ(container_.read(activeTrackingProvider).taskId.has_value(), !c.end.has_value());
  }
}

TEST_F(MainScreenTest, TheSyncOnStartRunsOnlyWithARelayAndBothSettingsOn) {
  struct Case {
    bool relay, syncEnabled, syncOnStart;
    int runs;
  };
  // The first case meets all three conditions, and each of the others drops exactly one. A run in
  // one of those shows which condition was ignored.
  for (const Case& c : {Case{true, true, true, 1}, Case{false, true, true, 0}, Case{true, false, true, 0},
                        Case{true, true, false, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.relay << c.syncEnabled << c.syncOnStart);
    // Each case has a container of its own, so the service, dialogs and settings of one cannot
    // reach the next.
    ProviderContainer container;
    // All cases use the same file, so each one writes both settings below and does not depend on
    // what the case before left there.
    test::usePreferencesFile(container, dir_ / "start.json");
    auto service = std::make_shared<FakeSyncService>(c.relay);
    container.overrideWith(syncServiceProvider, std::shared_ptr<SyncService>(service));
    auto dialogs = std::make_shared<test::FakeCommandDialogs>();
    container.overrideWith(commandDialogsProvider, std::shared_ptr<CommandDialogs>(dialogs));
    dialogs->watchShellDialogs(container);
    SettingsNotifier& settings = container.read(settingsProvider);
    ASSERT_TRUE(runMainLoopUntil([&] { return settings.isLoaded(); }));
    test::runTask(settings.setSyncEnabled(c.syncEnabled));
    test::runTask(settings.setSyncOnStart(c.syncOnStart));
    Gtk::Window window;
    window.set_default_size(800, 600);
    setRootWindow(&window);
    {
      // Built only after both settings are stored, since the start it performs is what they
      // control. The inner block destroys the screen while the window and the container still
      // exist.
      MainScreen screen(container);
      window.add(screen);
      window.show_all();
      // A run comes after the first frame and the relay password's read;
      // where none may come, the same time shows that none did.
      if (c.runs > 0) {
        EXPECT_TRUE(runMainLoopUntil([&] { return service->runs == c.runs; }));
      } else {
        runMainLoopFor(600ms);
      }
      EXPECT_EQ(service->runs, c.runs);
      // The vector is built from a count and a value: one run expects a single "sync progress",
      // and no run expects an empty list.
      EXPECT_EQ(dialogs->opened, std::vector<std::string>(c.runs, "sync progress"));
      test::closeDialogs();
      window.remove();
    }
    // Gives work that the closed screen left on the main loop time to run while the container and
    // the window are still alive.
    runMainLoopFor(100ms);
    setRootWindow(nullptr);
  }
}

}  // namespace
}  // namespace qiv
