// The longest main-loop turn of each large user action, as the share of
// the 50 ms a turn may take: a 1 ms timer runs through the action and the
// half second after it (what it leaves to free or draw), and the longest
// gap between two of its ticks is the figure. Each action starts from a
// fixture of its own benchmark (the vault, outline, search and sync
// benchmarks), made before the timer starts, in a fresh HOME.
//
// A 64 MiB attachment is one value of the store, and making its room
// writes every byte in one statement: its figures show that known limit.
//
//   bench_fluid [section ...]   (vault attach apply push outline search
//                                agent log; default all)
//
// Without an X server it runs itself again under xvfb-run, and without a
// D-Bus session under dbus-run-session. Prints the table only; asserts
// nothing.
#include <glib.h>
#include <gtkmm/dialog.h>
#include <gtkmm/main.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/treeview.h>
#include <gtkmm/window.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "presentation/widgets/root_window.h"
#include "core/async/spawn.h"
#include "core/async/task.h"
#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "data/services/history_service.h"
#include "data/services/mcp/mcp_task_api.h"
#include "data/services/vault/obsidian_export_service.h"
#include "data/services/vault/obsidian_import_service.h"
#include "data/sync/blob_fetcher.h"
#include "data/sync/outgoing_packets.h"
#include "data/sync/packet_ingest.h"
#include "data/sync/sync_api_client.h"
#include "data/sync/sync_crypto.h"
#include "data/sync/sync_journal.h"
#include "outline/big_outline.h"
#include "platform/json_preferences_store.h"
#include "presentation/providers/database_providers.h"
#include "presentation/providers/platform_providers.h"
#include "presentation/providers/provider_container.h"
#include "presentation/providers/settings_notifier.h"
#include "presentation/providers/settings_providers.h"
#include "presentation/widgets/attachments/add_attachments.h"
#include "presentation/widgets/dialogs/sync_log_dialog.h"
#include "data/services/task_search_service.h"
#include "presentation/providers/shared_value_providers.h"
#include "presentation/providers/task_tree_controller.h"
#include "presentation/widgets/task_editor/quill_editor_wrapper.h"
#include "presentation/widgets/task_editor/task_editor_panel.h"
#include "presentation/widgets/task_tree/task_tree_view.h"
#include "search/search_notes.h"
#include "support/desktop_session.h"
#include "support/loop_stall.h"
#include "sync/relay_stand_in.h"
#include "sync/remote_edits_packet.h"
#include "sync/sync_bench_setup.h"
#include "vault/vault_outline.h"

namespace {

namespace fs = std::filesystem;
using qiv::QivDatabase;
using qiv::bench::Clock;
using qiv::bench::LoopStallMeter;

// Each figure in the table is a turn's length divided by this, so a longest turn of 125 ms prints
// as 2.50 and 1.00 is a turn that uses the whole allowance.
constexpr double kBudgetMs = 50;
constexpr std::int64_t kAttachmentBytes = 64 << 20;

// Turns the loop for `pause`, serving whatever is due.
void settle(std::chrono::milliseconds pause) {
  // The end is looked at between rounds, so one long callback stretches the pause by its own
  // length instead of being cut short.
  const auto end = Clock::now() + pause;
  while (Clock::now() < end) {
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    // Sleeps a millisecond once nothing is ready, so that waiting does not spin the processor
    // beside the work being measured.
    g_usleep(1000);
  }
}

// Turns the loop until `done` holds (at most five minutes).
void turnUntil(const std::function<bool()>& done) {
  const auto deadline = Clock::now() + std::chrono::minutes(5);
  // The condition is tested before the first turn, so an action that finished synchronously
  // returns at once without waiting for an event.
  while (!done()) {
    if (Clock::now() > deadline) {
      std::fprintf(stderr, "bench_fluid: an action did not finish\n");
      std::exit(1);
    }
    // Blocks until a source is ready. The condition and the deadline are looked at again after
    // each turn, so what makes the condition true has to wake the loop.
    g_main_context_iteration(nullptr, TRUE);
  }
}

// The longest turn while `action` starts, runs until `done` holds, and for
// half a second after.
double longestTurnMs(const std::function<void()>& action, const std::function<bool()>& done) {
  // Lets work left over from building the fixture or drawing the window run out first, otherwise
  // it would be charged to the action.
  settle(std::chrono::milliseconds(200));
  // The meter has to exist before the action starts: whatever the action does synchronously holds
  // up the loop, and that shows as a gap between ticks like any other long turn.
  LoopStallMeter meter;
  action();
  turnUntil(done);
  // Freeing and redrawing that the action put off happen after it reports completion. The meter
  // still runs here, so a long turn among them counts too.
  settle(std::chrono::milliseconds(500));
  return meter.longestMs();
}

// The same, for an action that is one task.
template <class T>
double longestTurnMs(std::function<qiv::Task<T>()> make, std::optional<T>& out) {
  // Holds the wrapping coroutine, which nothing awaits, until the measurement and its closing half
  // second are over. The result must be empty on entry, because a value in it is the sign of
  // completion. Callers spell out T, as it cannot be deduced from a lambda; the inner call with
  // two plain lambdas therefore picks the overload above.
  std::optional<qiv::Task<void>> running;
  return longestTurnMs(
      [&] {
        // The coroutine lambda captures nothing and takes the task and the result as parameters.
        // Parameters live in the coroutine frame, while captures would live in the temporary
        // closure, which is gone after this statement although the coroutine may still be
        // suspended. The task is made here, inside the action, so the cost of starting it is
        // measured as well.
        running.emplace([](qiv::Task<T> task, std::optional<T>& result) -> qiv::Task<void> {
          result.emplace(co_await std::move(task));
        }(make(), out));
      },
      [&] { return out.has_value(); });
}

struct Row {
  // The length is kept in raw milliseconds; the division by the budget happens when the table is
  // printed.
  std::string action;
  double ms;
};

// Ends the whole run with status 1. The table is printed after the last section, so a failure in
// one section also drops the rows gathered before it.
void fail(const std::string& what) {
  std::fprintf(stderr, "bench_fluid: %s\n", what.c_str());
  std::exit(1);
}

// The caller owns the store. It is returned after its access check has passed, so the sections use
// it without testing it again.
std::unique_ptr<QivDatabase> plainStore(const std::string& path) {
  auto db = QivDatabase::fromPath(path, std::nullopt);
  if (!db->verifyAccess()) fail("cannot create " + path);
  return db;
}

// Serves one sealed blob in the slices asked for.
class OneBlobSource : public qiv::PacketSource {
 public:
  OneBlobSource(std::string id, std::vector<std::uint8_t> sealed) : id_(std::move(id)), sealed_(std::move(sealed)) {}
  std::string sourceName() const override { return "peer"; }
  // The fetch measured here needs blob slices alone, so the vector, the changes and the stream
  // hashes are answered with nothing.
  qiv::Task<qiv::SyncVector> getVector() override { co_return qiv::SyncVector{}; }
  qiv::Task<qiv::RemoteChanges> getChanges(qiv::SyncVector, std::int64_t) override { co_return qiv::RemoteChanges{}; }
  qiv::Task<std::optional<std::map<std::int64_t, std::string>>> getStreamHashes(std::string, std::int64_t,
                                                                                 std::int64_t) override {
    co_return std::nullopt;
  }
  qiv::Task<std::optional<qiv::BlobSlice>> getBlobSlice(std::string id, std::int64_t length,
                                                        std::int64_t offset) override {
    // An id other than the one held is answered as absent, not as an error.
    if (id != id_) co_return std::nullopt;
    // Cuts the slice at the end of the blob: with 100 sealed bytes, a request for 50 from offset
    // 80 gives min(130, 100) = 100, so 20 bytes go out. The offset must lie between 0 and the
    // sealed size, and one equal to the size gives an empty slice. The full size travels with the
    // slice so the reader can tell how much is left.
    const std::int64_t end = std::min<std::int64_t>(offset + length, std::ssize(sealed_));
    co_return qiv::BlobSlice{std::vector<std::uint8_t>(sealed_.begin() + offset, sealed_.begin() + end), offset,
                             std::ssize(sealed_), true};
  }

 private:
  std::string id_;
  std::vector<std::uint8_t> sealed_;
};

std::vector<std::uint8_t> pseudoRandom(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so figures from two runs are about the same
  // data.
  std::mt19937 random(11);
  std::vector<std::uint8_t> bytes(size);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before anything else because it may start the program again in a new session, and work
  // done earlier would then be done twice.
  qiv::bench::ensureDesktopSession(argv);
  // The final 0 keeps a value the caller already set. It has to be in the environment before GTK
  // starts, since that is when the accessibility bridge looks for it.
  setenv("NO_AT_BRIDGE", "1", 0);
  // Made before GTK starts, so that GTK finds its settings under the new home, and declared ahead
  // of the stores, so that it outlives all of them.
  qiv::bench::FreshHome home("qiv-bench-fluid");
  Gtk::Main kit(argc, argv);
  // The screens' providers over `database` (none: no file open); a
  // container reads its database once.
  auto screenProviders = [&](QivDatabase* database) {
    // The overrides go in before the first read, since the container keeps what it read. The
    // database is passed as a bare pointer, so the caller must keep the store alive longer than
    // the container. Waiting for the settings here keeps their loading out of the measured action.
    auto container = std::make_unique<qiv::ProviderContainer>();
    container->overrideWith(qiv::preferencesStoreProvider,
                            std::shared_ptr<qiv::PreferencesStore>(
                                std::make_shared<qiv::JsonPreferencesStore>(home.file("preferences.json"))));
    if (database != nullptr) container->overrideWith(qiv::databaseProvider, database);
    turnUntil([&] { return container->read(qiv::settingsProvider).isLoaded(); });
    return container;
  };
  std::vector<Row> rows;
  // Read after GTK has started, which takes its own options out of argc and argv, so what remains
  // are section names. A name that matches no section is ignored, and with that name alone the
  // table has a heading and no rows.
  std::vector<std::string> sections(argv + 1, argv + argc);
  auto wanted = [&](const char* section) {
    return sections.empty() || std::find(sections.begin(), sections.end(), section) != sections.end();
  };

  // Exporting and importing a vault of 10,000 notes.
  if (wanted("vault")) {
    auto source = plainStore(home.file("vault-source.qiv"));
    qiv::bench::fillVaultOutline(*source, 10000);
    const std::string vault = home.file("vault");
    // The export is measured first because the import reads the folder it writes. The import goes
    // into a second, empty store, and both results are checked so that a quick failure cannot pass
    // for a short turn.
    qiv::ObsidianExportService exporter(*source);
    std::optional<qiv::ObsidianExportResult> written;
    const double exportMs = longestTurnMs<qiv::ObsidianExportResult>(
        [&] { return exporter.exportVault(vault); }, written);
    if (!written->success) fail("the export failed");
    auto target = plainStore(home.file("vault-target.qiv"));
    qiv::ObsidianImportService importer(*target, &qiv::generateUuidV4);
    std::optional<qiv::ObsidianImportResult> read;
    const double importMs = longestTurnMs<qiv::ObsidianImportResult>(
        [&] { return importer.importVault(vault); }, read);
    if (!read->success) fail("the import failed");
    rows.push_back({"import a vault of 10,000 notes", importMs});
    rows.push_back({"export 10,000 notes", exportMs});
  }

  // Shared by the attach, apply and push sections, and derived here so that no section's figure
  // includes the key derivation.
  qiv::SyncCrypto crypto;
  qiv::bench::deriveKeys(crypto);

  // Attaching a 64 MiB file, and a sync bringing the same bytes.
  if (wanted("attach")) {
    const std::vector<std::uint8_t> bytes = pseudoRandom(kAttachmentBytes);
    const std::string file = home.file("big.bin");
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::ssize(bytes));
    auto db = plainStore(home.file("attach.qiv"));
    auto container = screenProviders(db.get());
    const std::int64_t task = db->createTask({.title = "Holds a large file", .worldId = qiv::generateUuidV4()});
    std::optional<std::size_t> stored;
    const double attachMs = longestTurnMs<std::size_t>(
        [&] { return qiv::storeFilesAsAttachments(*container, task, {file}); }, stored);
    // An empty optional also differs from 1, so this catches a missing result as well as a wrong
    // count.
    if (stored != 1u) fail("the attachment was not stored");
    rows.push_back({"attach a 64 MiB file (one value: known limit)", attachMs});
    // The container goes before the store because it holds a bare pointer to it.
    container.reset();
    db.reset();

    auto receiver = qiv::bench::openStore(home.file("receive.qiv"));
    // The id comes from the unsealed bytes and ties the steps below together: the pending row
    // names it, the sealing binds it as additional data, and the source answers to it. Using
    // another id in one of these places would leave the attachment unfilled.
    const std::string hash = QivDatabase::blobId(bytes);
    const std::int64_t remoteTask = receiver->createTaskFromRemote(std::nullopt, "2025-03-01T09:00:00.000Z", "t-big");
    const std::int64_t attachment = receiver->createAttachmentFromRemote(
        {.remoteTimestamp = "2025-03-01T09:00:00.000Z", .taskId = remoteTask, .worldId = "a-big"});
    if (!receiver->markAttachmentPendingBlob(attachment, hash, "2025-03-01T09:00:01.000Z")) fail("no pending row");
    // Sealing 64 MiB takes its time here, before the meter starts, so the figure covers the fetch
    // and not the sender's work.
    OneBlobSource source(hash, crypto.encryptNow(bytes, qiv::SyncCrypto::blobAad(hash)));
    qiv::BlobFetcher fetcher(*receiver, crypto, qiv::SyncServiceHooks{});
    std::optional<qiv::BlobFetchResult> fetched;
    const double fetchMs = longestTurnMs<qiv::BlobFetchResult>(
        [&] { return fetcher.fetchOneBlob(source, hash); }, fetched);
    if (!fetched->filled) fail("the synced attachment was not filled");
    rows.push_back({"sync bringing that attachment (known limit)", fetchMs});
  }

  // Applying a packet of 10,000 remote changes.
  if (wanted("apply")) {
    // The packet, the store (10,000 / 4 = 2,500) and the final check all follow from this number;
    // the label of the row does not and must be changed by hand.
    const int changes = 10000;
    const qiv::RemotePacket packet = qiv::bench::remoteEditsPacket(crypto, changes);
    auto db = qiv::bench::remoteEditsStore(home.file("apply.qiv"), changes / 4);
    qiv::PacketIngest ingest(*db, crypto, "bench-device");
    qiv::bench::OnePacketSource source(packet);
    std::optional<std::int64_t> applied;
    rows.push_back({"apply a packet of 10,000 changes",
                    longestTurnMs<std::int64_t>([&] { return ingest.pullFromSource(source); }, applied)});
    if (applied != changes) fail("the packet was not applied whole");
  }

  // Pushing 20,000 changes (a title and a note edit of 10,000 tasks).
  if (wanted("push")) {
    qiv::bench::RelayStandIn relay;
    if (relay.url.empty()) fail("the relay stand-in did not start");
    qiv::SyncConfig config{.enabled = true, .serverUrl = relay.url, .username = "bench-user",
                           .password = "relay login", .deviceId = "bench-device", .deviceName = "bench"};
    qiv::SyncApiClient client(config);
    // The account and the login are finished before the measurement, which leaves packaging and
    // sending as the measured action.
    qiv::bench::run(client.registerAccount());
    qiv::bench::run(client.login());
    auto db = qiv::bench::openStore(home.file("push.qiv"));
    qiv::HistoryService history(*db);
    qiv::SyncJournal journal(*db);
    qiv::OutgoingPackets outgoing(*db, crypto, history, &journal, "bench-device");
    // The callback lets the seeding package what it has written when it calls back, apart from the
    // changes packaged later in the measured action. That action pushes from a vector with this
    // device at 1 and must report exactly one packet.
    qiv::bench::seedEditedTasks(*db, 10000, 0, [&] { qiv::bench::run(outgoing.packageLocalChanges()); });
    std::optional<std::int64_t> pushed;
    const double pushMs = longestTurnMs<std::int64_t>(
        [&]() -> qiv::Task<std::int64_t> {
          // The references taken by this coroutine point at objects of the enclosing section,
          // which outlive the measurement. The outer lambda is no coroutine itself, so nothing
          // depends on its closure once it has returned.
          return [](qiv::OutgoingPackets& out, qiv::SyncApiClient& api) -> qiv::Task<std::int64_t> {
            co_await out.packageLocalChanges();
            co_return co_await out.pushToRelay(api, qiv::SyncVector{{"bench-device", 1}});
          }(outgoing, client);
        },
        pushed);
    if (pushed != 1) fail("the push sent no packet");
    rows.push_back({"push 20,000 changes", pushMs});
  }

  // Loading and reloading 100,000 tasks with the outline shown.
  if (wanted("outline")) {
    auto db = plainStore(home.file("outline.qiv"));
    qiv::bench::makeOutline(*db, 100000);
    // The view works from this controller, which is why the container below gets no database. The
    // declaration order matters: the view is destroyed before the container, and the store goes
    // last.
    auto controller = std::make_shared<qiv::TaskTreeController>(*db);
    Gtk::Window window;
    window.set_default_size(1280, 720);
    Gtk::ScrolledWindow scroller;
    auto container = screenProviders(nullptr);
    qiv::TaskTreeView view(*container, controller);
    scroller.add(view);
    window.add(scroller);
    window.show_all();
    settle(std::chrono::milliseconds(500));
    // The same call runs twice: the first fills an empty outline, the second has to replace the
    // 100,000 tasks already shown.
    for (const char* label : {"load 100,000 tasks", "reload 100,000 tasks"}) {
      std::optional<int> loaded;
      rows.push_back({label, longestTurnMs<int>(
                                 [&]() -> qiv::Task<int> {
                                   return [](qiv::TaskTreeController& c) -> qiv::Task<int> {
                                     co_await c.loadTree();
                                     // The value means nothing; the measurement needs some result
                                     // to see that the task is done, and a task without one could
                                     // not fill the optional.
                                     co_return 0;
                                   }(*controller);
                                 },
                                 loaded)});
      // The model may still be rebuilding after the load has returned, and the next round must
      // start from a finished one.
      turnUntil([&] { return !view.modelForTesting().rebuilding(); });
    }
    window.remove();
  }

  // Searching 100,000 notes: a word in 20 of them (the whole table is read)
  // and a common word (the first 500 end it).
  if (wanted("search")) {
    auto db = plainStore(home.file("search.qiv"));
    qiv::bench::fillSearchNotes(*db, 100000);
    qiv::TaskSearchService search(*db);
    for (const char* word : {"zephyrine", "budget"}) {
      // Declared inside the loop so that it is empty for each word; a result left from the word
      // before would end the next measurement at once.
      std::optional<std::vector<qiv::SearchResult>> found;
      const double ms = longestTurnMs<std::vector<qiv::SearchResult>>(
          [&] { return search.findTasks(word); }, found);
      if (found->empty()) fail(std::string("no results for ") + word);
      rows.push_back({std::string("search 100,000 notes for \"") + word + "\"", ms});
    }
  }

  // An agent writing a note of about 1 MB into the task open in the editor.
  if (wanted("agent")) {
    auto db = plainStore(home.file("agent.qiv"));
    const std::string worldId = qiv::generateUuidV4();
    const std::int64_t task = db->createTask(
        {.title = "Open in the editor", .worldId = worldId, .content = R"([{"insert":"a short note\n"}])"});
    auto container = screenProviders(db.get());
    Gtk::Window window;
    window.set_default_size(1280, 720);
    qiv::TaskEditorPanel panel(*container);
    window.add(panel);
    window.show_all();
    container->controller(qiv::selectedTaskIdProvider).value(task);
    // Selecting the task opens it asynchronously. Both the id and the editor have to be there, or
    // the write would reach a panel that is not showing the task yet.
    turnUntil([&] { return panel.loadedTaskIdForTesting() == task && panel.editorForTesting() != nullptr; });
    settle(std::chrono::milliseconds(500));
    std::mt19937 random(5);
    std::string text;
    while (text.size() < (1 << 20)) {
      text += qiv::bench::kSearchWords[random() % std::size(qiv::bench::kSearchWords)];
      // The length already includes the word just added: at 90 characters 90 % 89 = 1 gives a line
      // break, at 50 a space. About one word in eleven ends a line.
      text += text.size() % 89 < 8 ? "\n" : " ";
    }
    qiv::mcp::McpTaskApi api(*db);
    // The short note is also fully loaded, so the length is what tells the new text from the old:
    // 13 characters are far below half of about 1,048,576. Half leaves room for a document whose
    // length differs from that of the raw text. The editor is fetched anew on each call and may be
    // null.
    auto shown = [&] {
      qiv::QuillEditorWrapper* editor = panel.editorForTesting();
      // Asked without taking in what is still loading.
      return editor != nullptr && !editor->controller().document().loading() &&
             editor->controller().document().loadedLength() > text.size() / 2;
    };
    // As the agent server runs it: the call's work beside the loop included.
    std::optional<qiv::mcp::McpToolResult> written;
    // Uses the overload with a separate condition because the tool's answer is not the end: the
    // editor has to show the new text too. The coroutine is held here so that it outlives the
    // action that starts it.
    std::optional<qiv::Task<void>> writing;
    rows.push_back({"an agent writes a 1 MB note into the open task",
                    longestTurnMs(
                        [&] {
                          writing.emplace([](qiv::Task<qiv::mcp::McpToolResult> call,
                                             std::optional<qiv::mcp::McpToolResult>& out) -> qiv::Task<void> {
                            out.emplace(co_await std::move(call));
                          }(api.call("qiv_update_task", qiv::mcp::Json{{"id", worldId}, {"content", text}}, false),
                                    written));
                        },
                        [&] {
                          // Checked inside the condition because after a failed write the text
                          // would not appear, and the wait would run on to its five-minute limit.
                          if (written && written->isError) fail("the agent's write failed: " + written->text);
                          return written.has_value() && shown();
                        })});
    window.remove();
  }

  // Closing the sync log while it shows 5,000 events.
  if (wanted("log")) {
    auto db = plainStore(home.file("journal.qiv"));
    const std::int64_t run = db->startSyncLogRun("relay", std::nullopt, "device-a");
    std::vector<qiv::SyncLogEventsCompanion> events;
    for (int i = 1; i <= 5200; ++i) {
      events.push_back({.runId = run, .seq = i, .at = QivDatabase::nowIso(), .kind = "field-applied",
                        .direction = std::string("in"), .message = "event " + std::to_string(i)});
    }
    db->insertSyncLogEvents(events);
    auto container = screenProviders(db.get());
    Gtk::Window root;
    root.set_default_size(1280, 720);
    root.show_all();
    // The dialog is opened without being given a parent, so the window is registered first. It is
    // local to this section and has to be unregistered before it is destroyed.
    qiv::setRootWindow(&root);
    settle(std::chrono::milliseconds(300));
    // Started without waiting for it, so the dialog has to be found among the top-level windows.
    // The title compared below must stay the same as the dialog's own, or the search goes on until
    // the time limit.
    qiv::spawn(qiv::SyncLogDialog::show(*container));
    auto dialogShown = []() -> Gtk::Dialog* {
      for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
        auto* dialog = dynamic_cast<Gtk::Dialog*>(window);
        if (dialog && dialog->get_mapped() && dialog->get_title() == "Sync Log") return dialog;
      }
      return nullptr;
    };
    Gtk::Dialog* dialog = nullptr;
    turnUntil([&] {
      dialog = dialogShown();
      if (dialog == nullptr) return false;
      // Walks the widgets depth first from the dialog. The first tree view met decides the answer,
      // and until its model has more than 5,000 top-level rows the wait goes on, so closing is
      // measured on a filled list.
      std::vector<Gtk::Widget*> pending{dialog};
      while (!pending.empty()) {
        Gtk::Widget* widget = pending.back();
        pending.pop_back();
        // Tested before the container case because a tree view is a container as well, and its
        // children would lead nowhere.
        if (auto* view = dynamic_cast<Gtk::TreeView*>(widget)) {
          return view->get_model() && view->get_model()->children().size() > 5000;
        }
        if (auto* container = dynamic_cast<Gtk::Container*>(widget)) {
          for (Gtk::Widget* child : container->get_children()) pending.push_back(child);
        }
      }
      return false;
    });
    settle(std::chrono::milliseconds(500));
    // The pointer is used once, to send the response. The condition then looks for the title
    // instead of touching the dialog, which may be destroyed by then. Hidden windows are listed
    // too, so this waits until the window is gone and not merely out of sight.
    rows.push_back({"close the sync log showing 5,000 events",
                    longestTurnMs([&] { dialog->response(Gtk::RESPONSE_CLOSE); },
                                  [&] {
                                    for (Gtk::Window* window : Gtk::Window::list_toplevels()) {
                                      if (window->get_title() == "Sync Log") return false;
                                    }
                                    return true;
                                  })});
    qiv::setRootWindow(nullptr);
  }

  std::printf("bench_fluid: longest main-loop turn per action / %.0f ms budget (1 ms timer)\n", kBudgetMs);
  // Rows appear in the order they were added, which puts the import above the export although it
  // ran second.
  for (const Row& row : rows) std::printf("  %-52s %5.2f\n", row.action.c_str(), row.ms / kBudgetMs);
  return 0;
}
