// A request body from an agent: parsed as the endpoint parses it, then
// dispatched against a small outline, tool calls included. Every body gets
// an envelope; none brings the process down.
#include <glib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/async/task.h"
#include "core/utils/bounded_json.h"
#include "core/utils/utf16.h"
#include "data/database/qiv_database.h"
#include "data/services/mcp/mcp_server.h"
#include "fuzz_check.h"

namespace {

using qiv::mcp::Json;

// Carries a task's result out to code that is not a coroutine; `out` must live until the task has
// finished.
qiv::Task<void> collect(qiv::Task<Json> task, std::optional<Json>& out) { out = co_await std::move(task); }
qiv::Task<void> finish(qiv::Task<void> task, bool& done) {
  co_await std::move(task);
  done = true;
}

// Turns the default main context without blocking, at most 10000 times, until `done` holds. A task
// that is still pending then fails the property instead of hanging the run.
template <typename Done>
void iterateUntil(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) g_main_context_iteration(nullptr, FALSE);
  QIV_FUZZ_CHECK(done());
}

// The database and server that requests run against. The constructor waits for configure to
// finish, so no request meets a half-configured server.
struct Outline {
  Outline() {
    const char* scratch = std::getenv("QIV_TEST_SCRATCH");
    // The process id keeps fuzzers running side by side apart; a file left under the same name is
    // removed before opening.
    path = std::filesystem::path(scratch ? scratch : g_get_tmp_dir()) /
           ("qiv-mcp-fuzz-" + std::to_string(::getpid()) + ".qiv");
    std::filesystem::remove(path);
    database = qiv::QivDatabase::fromPath(path.string(), std::nullopt);
    QIV_FUZZ_CHECK(database->verifyAccess());
    const std::int64_t parent = database->createTask({.orderId = 0, .title = "Errands", .worldId = "w-1"});
    database->createTask(
        {.orderId = 0, .parentId = parent, .title = "Shop", .worldId = "w-2",
         .content = R"([{"insert":"green tea"},{"insert":" leaves","attributes":{"bold":true}},{"insert":"\n"}])"});
    database->createTask({.orderId = 1, .title = "Hidden", .worldId = "w-3", .flags = 2});
    bool done = false;
    qiv::Task<void> configured =
        finish(server.configure("fuzz.qiv", database.get(), false, 0, false, std::nullopt), done);
    iterateUntil([&] { return done; });
  }
  ~Outline() {
    // The server holds a raw pointer to the database, so it is disposed of first; the file goes
    // once the database is closed.
    server.dispose();
    database.reset();
    std::filesystem::remove(path);
  }
  std::filesystem::path path;
  std::unique_ptr<qiv::QivDatabase> database;
  qiv::mcp::McpServer server;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input and shared by later ones, so whatever a request changes carries over
  // to the next.
  static Outline* const outline = new Outline;  // lives to the end of the run
  const std::string body = qiv::sanitizeUtf8(std::string_view(reinterpret_cast<const char*>(data), size));
  Json request = qiv::parseBoundedJson<Json>(body);
  // A body that did not parse is no object either, so it ends here too.
  if (!request.is_object() || !request.contains("id")) return 0;
  std::optional<Json> envelope;
  qiv::Task<void> dispatched = collect(outline->server.dispatch(std::move(request)), envelope);
  iterateUntil([&] { return envelope.has_value(); });
  QIV_FUZZ_CHECK(envelope->is_object() && envelope->contains("jsonrpc"));
  // Serialising is part of the test: text that cannot be written out as JSON would throw, and
  // nothing here catches it.
  envelope->dump();
  return 0;
}
