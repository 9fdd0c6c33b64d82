// The agent server's settings page in a window, over the real keyring
// plug-in in a private gnome-keyring, with the real server of the
// container.
#include "presentation/widgets/dialogs/mcp_settings_form.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtkmm/dialog.h>
#include <gtkmm/listbox.h>

#include <cstdio>

#include "core/async/spawn.h"
#include "core/utils/uuid.h"
#include "data/services/mcp/mcp_server.h"
#include "presentation/providers/mcp_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/widgets/dialogs/mcp_excluded_branches_dialog.h"
#include "presentation/widgets/shell_command_fixture.h"
#include "support/loopback_port.h"
#include "qiv/engine/plugin_names.h"
#include "qiv/engine/plugins/secure_storage.h"
#include "qiv/plugins/secure_storage_plugin.h"

namespace qiv {
namespace {

using namespace std::chrono_literals;
using test::runMainLoopUntil;


// Asks the keyring through a separate command-line program, so a match proves that the value was
// stored there and is not just held in memory. A missing key or a failed start gives an empty
// string. The key stands between single quotes in a shell command and must not contain one.
std::string lookup(const std::string& key) {
  std::string out;
  const std::string command = "secret-tool lookup key '" + key + "' 2>/dev/null";
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// Runs the hidden-branches dialog to its answer.
Task<void> runBranchesDialog(ProviderContainer& container, std::optional<bool>& changed) {
  // The optional stays empty until the dialog is answered, so has_value() tells the caller that it
  // is over. Both references must outlive the coroutine.
  changed = co_await showMcpExcludedBranchesDialog(container, false);
}

// Puts the real secure storage plug-in behind its provider and keeps the server's listener alive
// for the length of a test. The form is built on first use, so a test can set a port or open a
// database before it exists.
class McpSettingsFormTest : public test::ShellCommandTest {
 protected:
  // The base set-up goes first because container() and settings() come from it. The plug-in is in
  // place before the wait for the settings and before the listener starts.
  void SetUp() override {
    test::ShellCommandTest::SetUp();
    auto registrar = registry_.registrarFor(engine::kSecureStoragePluginName);
    qiv_secure_storage_plugin_register_with_registrar(registrar.get());
    container().overrideWith(secureStoragePluginProvider,
                             registry_.find<engine::SecureStorage>(engine::kSecureStoragePluginName));
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().isLoaded(); }));
    listener_ = keepServiceAlive(container(), mcpServerListenerProvider);
  }
  // form_ only borrows the widget, which is destroyed when it leaves content_, so the pointer is
  // cleared first. The listener is released next, and the loop runs a little to let work under way
  // finish before the base class takes down what it uses.
  void TearDown() override {
    form_ = nullptr;
    for (Gtk::Widget* child : content_.get_children()) content_.remove(*child);
    listener_.reset();
    test::runMainLoopFor(100ms);
    test::ShellCommandTest::TearDown();
  }
  // Builds the form on the first call and returns the same one afterwards. It is drawn before a
  // test touches it.
  McpSettingsForm& form() {
    if (!form_) {
      form_ = Gtk::make_managed<McpSettingsForm>(container(), ClassicMetrics{});
      content_.add(*form_);
      content_.show_all();
      EXPECT_TRUE(test::waitUntilDrawn(*form_));
    }
    return *form_;
  }
  bool waitStatus(const std::string& start) {
    // Matches the beginning only, because the status can go on with a second line, such as the one
    // about requests.
    return runMainLoopUntil([&] { return form().statusTextForTesting().rfind(start, 0) == 0; }, 20s);
  }
  // Writes straight to the store, bypassing the form, and needs an open database. The id is filed
  // under the title, so titles must differ within a test: a repeated one would replace the entry
  // and leave the next order id unchanged.
  void addTask(const std::string& title, std::optional<std::int64_t> parent, bool hidden) {
    QivDatabase& db = *container().read(databaseProvider);
    QivDatabase::NewTask task;
    task.title = title;
    task.parentId = parent;
    task.worldId = generateUuidV4();
    // Siblings in the order they were added: equal order ids would sort by
    // the random world ids.
    task.orderId = static_cast<std::int64_t>(ids_.size());
    task.flags = hidden ? QivDatabase::kTaskMcpExcludedFlag : 0;
    ids_[title] = db.createTask(task);
  }

  engine::PluginRegistry registry_{nullptr};
  FamilySubscription listener_;
  McpSettingsForm* form_ = nullptr;
  std::map<std::string, std::int64_t> ids_;
};

TEST_F(McpSettingsFormTest, SwitchingOnMakesATokenInTheKeyringAndThenListens) {
  EXPECT_EQ(form().statusTextForTesting(), "Not running.");
  EXPECT_NE(form().snippetTextForTesting().find("<enable the server first>"), std::string::npos);
  // Emits the button's signal directly, without a pointer. With no database open, the token is
  // made and stored, but the server can only wait.
  form().enableBoxForTesting().box().clicked();
  ASSERT_TRUE(waitStatus("Waiting for a database to be opened."));
  const std::string token = *settings().settings()->mcpToken;
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(lookup("mcp_token"), token);
  EXPECT_EQ(form().tokenTextForTesting(), token);
  EXPECT_NE(form().snippetTextForTesting().find(token), std::string::npos);

  // A free port and a database: the server listens.
  test::runTask(settings().setMcpPort(test::freeLoopbackPort()));
  openPlain("agent.qiv");
  ASSERT_TRUE(waitStatus("Listening on http://127.0.0.1:")) << form().statusTextForTesting();
  EXPECT_NE(form().statusTextForTesting().find("\nNo requests yet"), std::string::npos);
}

TEST_F(McpSettingsFormTest, APortHeldByAnotherProgramShowsTheBindError) {
  // Holds the port until the test ends. Port and database are both set before the box is ticked,
  // so the only thing in the server's way is the taken port.
  const test::SilentListener holder;
  ASSERT_NE(holder.port(), 0);
  const int port = holder.port();
  test::runTask(settings().setMcpPort(port));
  openPlain("held.qiv");
  form().enableBoxForTesting().box().clicked();
  EXPECT_TRUE(waitStatus("Port " + std::to_string(port) + " is not available. Choose another port."))
      << form().statusTextForTesting();
}

TEST_F(McpSettingsFormTest, PortEntryClampsAndAnEmptyBoxGoesBack) {
  struct Case {
    const char* typed;
    std::int64_t stored;
  };
  // The cases share one settings object and depend on their order. 80 is raised to 1024 and 70000
  // lowered to 65535; the empty box then expects 65535 because that is what the case before it
  // stored.
  for (const Case& c : {Case{"80", 1024}, Case{"70000", 65535}, Case{"", 65535}, Case{"9000", 9000}}) {
    form().portBoxForTesting().setText(c.typed);
    form().commitPortForTesting();
    ASSERT_TRUE(runMainLoopUntil([&] { return settings().settings()->mcpPort == c.stored; })) << c.typed;
    EXPECT_EQ(form().portBoxForTesting().text(), std::to_string(c.stored)) << c.typed;
  }
}

TEST_F(McpSettingsFormTest, TheSummaryListsFourHiddenBranchesAndCountsTheRest) {
  openPlain("hidden.qiv");
  addTask("Work", std::nullopt, false);
  // Added in reverse, so the expected b, c, d shows that the summary sorts by title, not by
  // insertion. With the untitled task seven branches are hidden: four are listed and e, f and g
  // make up the "3 more". Work itself is not hidden and appears only as the path to its children.
  for (const char* title : {"g", "f", "e", "d", "c", "b"}) addTask(title, ids_["Work"], true);
  addTask("", std::nullopt, true);
  EXPECT_TRUE(runMainLoopUntil([&] { return form().excludedSummaryForTesting().find("more") != std::string::npos; }));
  EXPECT_EQ(form().excludedSummaryForTesting(), "(untitled)\nWork \u203a b\nWork \u203a c\nWork \u203a d\nand 3 more");
}

// Another writer (a sync, an agent) hides a branch and renames one straight
// in the store: the summary shows it, with nobody telling the form.
TEST_F(McpSettingsFormTest, TheSummaryFollowsFlagsAndTitlesStoredByAnotherWriter) {
  openPlain("others.qiv");
  addTask("Work", std::nullopt, true);
  addTask("Home", std::nullopt, false);
  ASSERT_TRUE(runMainLoopUntil([&] { return form().excludedSummaryForTesting() == "Work"; }))
      << form().excludedSummaryForTesting();
  QivDatabase& db = *container().read(databaseProvider);
  // Each update names a single field. The wait below passes over the state between the two writes,
  // where the old title would still show.
  ASSERT_TRUE(db.updateTask(ids_["Home"], {.flags = QivDatabase::kTaskMcpExcludedFlag}));
  ASSERT_TRUE(db.updateTask(ids_["Work"], {.title = "Office"}));
  EXPECT_TRUE(runMainLoopUntil([&] { return form().excludedSummaryForTesting() == "Home\nOffice"; }))
      << form().excludedSummaryForTesting();
}

TEST_F(McpSettingsFormTest, DialogStateTicksShowsAndWritesOnlyWhatChanged) {
  openPlain("branches.qiv");
  QivDatabase& db = *container().read(databaseProvider);
  // A missing service and an outline without tasks are told apart by their texts.
  McpExcludedBranchesState empty;
  empty.load(nullptr);
  EXPECT_EQ(empty.emptyText(), "No database is open.");
  McpExcludedBranchesState none;
  none.load(container().read(mcpExcludedBranchesServiceProvider));
  EXPECT_EQ(none.emptyText(), "This outline has no tasks yet.");

  addTask("A", std::nullopt, false);
  addTask("B", ids_["A"], false);
  addTask("C", ids_["B"], true);  // three levels deep
  addTask("D", std::nullopt, false);
  addTask("D1", ids_["D"], true);
  McpExcludedBranchesState state;
  state.load(container().read(mcpExcludedBranchesServiceProvider));
  auto titles = [&] {
    std::string out;
    // Draws each row as one space per level and the title, with a star when the row is hidden
    // through its parent. A row ticked on its own account gets no star, as C and D1 show in the
    // first listing.
    for (const auto& row : state.visibleRows()) {
      out += std::string(row.depth, ' ') + row.row.title + (row.hiddenWithParent ? "*" : "") + "\n";
    }
    return out;
  };
  EXPECT_EQ(titles(), "A\n B\n  C\nD\n D1\n");
  EXPECT_TRUE(state.isTicked(ids_["C"]));
  state.toggle(ids_["D"], true);  // the child shows as hidden with its parent
  EXPECT_EQ(titles(), "A\n B\n  C\nD\n D1*\n");
  state.toggle(ids_["D"], false);  // its own flag stays
  EXPECT_TRUE(state.isTicked(ids_["D1"]));
  state.toggle(ids_["A"], true);
  state.toggle(ids_["A"], false);
  // D and A were both ticked and unticked again, so the state equals what was loaded, however many
  // toggles led there.
  EXPECT_FALSE(state.accept());  // nothing changed: nothing written
  state.toggle(ids_["B"], true);
  state.toggle(ids_["D1"], false);
  EXPECT_TRUE(state.accept());
  // C was hidden before and still is with B ticked above it. B gains the flag, and D1 loses the
  // one it was created with.
  EXPECT_TRUE(db.isTaskMcpExcluded(ids_["C"]));
  EXPECT_EQ(db.getTaskById(ids_["B"])->flags, QivDatabase::kTaskMcpExcludedFlag);
  EXPECT_EQ(db.getTaskById(ids_["D1"])->flags, 0);
}

TEST_F(McpSettingsFormTest, TheHiddenBranchesDialogGoesSafelyWithARebuildPending) {
  openPlain("branches.qiv");
  addTask("Work", std::nullopt, false);
  std::optional<bool> changed;
  spawn(runBranchesDialog(container(), changed));
  Gtk::Dialog* dialog = nullptr;
  // The dialog appears some turns after the spawn, so the search is repeated and the title checked
  // as well, in case another dialog is found.
  ASSERT_TRUE(runMainLoopUntil([&] {
    dialog = test::findWindow<Gtk::Dialog>();
    return dialog != nullptr && dialog->get_title() == "Excluded branches";
  }));
  auto* list = test::findWidget<Gtk::ListBox>(*dialog);
  ASSERT_NE(list, nullptr);
  Gtk::ListBoxRow* row = list->get_row_at_index(0);
  ASSERT_NE(row, nullptr);
  // Cancelled, and a row ticked in the same turn: the dialog is destroyed
  // before the rebuild the tick asked for gets its idle turn.
  dialog->response(Gtk::RESPONSE_CANCEL);
  // Emitted through the C interface, which runs the row's handler at once. The dialog still exists
  // here, because its coroutine resumes only when the loop turns.
  g_signal_emit_by_name(list->gobj(), "row-activated", row->gobj());
  ASSERT_TRUE(runMainLoopUntil([&] { return changed.has_value(); }));
  EXPECT_FALSE(*changed);
  test::runWhatIsDue();  // the rebuild's idle turn, with the dialog gone
}

}  // namespace
}  // namespace qiv
