// The agent server of the real bundle, as an agent on this machine meets it:
// the bundle opens a file with the server switched on in the preferences and
// its token in the keyring; the official MCP client library (run by node)
// talks to it; the sqlcipher tool reads what the agent's writes left.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/utils/uuid.h"
#include "data/database/qiv_database.h"
#include "support/loopback_port.h"
#include "support/accessibility_tree.h"
#include "support/bundle_fixture.h"
#include "support/bundle_process.h"
#include "support/bundle_test.h"

namespace qiv::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr const char* kToken = "5f0c1e2d3b4a69788796a5b4c3d2e1f0";


class BundleMcpTest : public test::BundleTest {
 protected:
  // Whether the outline shows a row titled `title`.
  bool outlineShows(const std::string& title) {
    return waitFor([&] {
      for (const Accessible& object : accessibleTree(qiv_->pid())) {
        if (object.role == "table cell" && object.name == title && object.width > 0) return true;
      }
      return false;
    });
  }

  void SetUp() override {
    BundleTest::SetUp();
    if (HasFatalFailure()) return;
    home_ = std::getenv("HOME");
    config_ = configDir();
    fs::create_directories(config_);
    database_ = home_ / "Documents" / "agent.qiv";
    // The tests of one run share a home: each starts from a file of its own.
    fs::remove(database_);
    auto db = QivDatabase::fromPath(database_.string(), std::nullopt);
    ASSERT_TRUE(db->verifyAccess());
    for (const char* title : {"Inbox", "Projects", "Someday"}) {
      QivDatabase::NewTask task;
      task.title = title;
      task.orderId = static_cast<std::int64_t>(db->getTopLevelTasks().size());
      task.worldId = generateUuidV4();
      db->createTask(task);
      worldIds_[title] = task.worldId;
    }
    db->close();
    port_ = freeLoopbackPort();
    // The token as the settings page leaves it: in the keyring entry.
    const std::string store = "printf %s '" + std::string(kToken) +
                              "' | secret-tool store --label='qiv mcp' xdg:schema io.zelvar.qiv key mcp_token";
    ASSERT_EQ(std::system(store.c_str()), 0);
  }

  void writePreferences(bool readOnly) {
    Json preferences = {{"mcp_enabled", true}, {"mcp_port", port_}, {"mcp_read_only", readOnly}};
    std::ofstream(config_ / "preferences.json") << preferences.dump();
  }

  // Runs the client library with `calls` against the bundle's server.
  Json agent(const Json& calls) {
    const fs::path file = home_ / "calls.json";
    std::ofstream(file) << calls.dump();
    const std::string out =
        run({"env", std::string("NODE_PATH=") + QIV_TEST_NODE_MODULES, "timeout", "60", QIV_NODE, std::string(QIV_SOURCE_DIR) + "/tests/support/node/mcp_client.js",
             "http://127.0.0.1:" + std::to_string(port_) + "/mcp", kToken, file.string()});
    Json parsed = Json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "client printed: " << out;
    return parsed;
  }

  void startBundle() {
    qiv_.emplace(std::vector<std::string>{database_.string()});
    ASSERT_TRUE(x_.connected());
    ASSERT_TRUE(x_.waitForToplevel(qiv_->pid()).has_value());
    ASSERT_TRUE(waitFor([&] { return acceptsOnLoopback(port_); })) << "the agent server never listened";
  }

  std::vector<std::string> typeWhileTheAgentCalls(const Json& calls);

  fs::path home_, config_, database_;
  std::map<std::string, std::string> worldIds_;
  int port_ = 0;
  std::optional<Qiv> qiv_;
};

TEST_F(BundleMcpTest, AnAgentReadsAndChangesTheOutlineThroughTheClientLibrary) {
  writePreferences(false);
  startBundle();
  const Json calls = Json::array({
      {{"name", "qiv_create_task"},
       {"arguments", {{"title", "Agent task"}, {"afterId", worldIds_["Inbox"]}, {"content", "from the agent"}}}},
      {{"name", "qiv_search_tasks"}, {"arguments", {{"query", "from the"}}}},
      {{"name", "qiv_get_tree"}, {"arguments", {{"depth", 1}}}},
      {{"name", "qiv_move_task"}, {"arguments", {{"id", worldIds_["Someday"]}, {"parentId", worldIds_["Projects"]}}}},
      {{"name", "qiv_update_task"}, {"arguments", {{"id", worldIds_["Inbox"]}, {"appendContent", "note"}}}},
      {{"name", "qiv_delete_task"}, {"arguments", {{"id", worldIds_["Projects"]}}}},
      {{"name", "qiv_get_task"}, {"arguments", {{"id", "not-a-task"}}}},
  });
  Json out = agent(calls);
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["serverName"], "qiv");
  EXPECT_NE(out["instructions"].get<std::string>().find("'agent.qiv'"), std::string::npos);
  EXPECT_EQ(out["tools"].size(), 7u);
  const Json& results = out["results"];
  ASSERT_EQ(results.size(), calls.size());
  EXPECT_FALSE(results[0]["isError"]) << results[0]["text"];
  const std::string created = Json::parse(results[0]["text"].get<std::string>())["id"];
  EXPECT_EQ(Json::parse(results[1]["text"].get<std::string>())["results"][0]["id"], created);
  EXPECT_EQ(Json::parse(results[2]["text"].get<std::string>())["tree"].size(), 4u);
  EXPECT_FALSE(results[3]["isError"]) << results[3]["text"];
  EXPECT_FALSE(results[4]["isError"]) << results[4]["text"];
  EXPECT_TRUE(results[5]["isError"]);  // confirm is required
  EXPECT_EQ(results[5]["text"], "Missing required argument \"confirm\".");
  EXPECT_TRUE(results[6]["isError"]);

  // The open window reloads its outline after the agent's writes.
  EXPECT_TRUE(outlineShows("Agent task"));

  // What the writes left in the file, read by the sqlcipher tool once the
  // bundle let go of it (it holds the file exclusively while open).
  qiv_.reset();
  EXPECT_EQ(sqlcipher(database_, "SELECT title || ':' || order_id FROM tasks WHERE parent_id IS NULL AND removed = 0 "
                                 "ORDER BY order_id;"),
            "Inbox:0\nAgent task:1\nProjects:2\n");
  EXPECT_EQ(sqlcipher(database_, "SELECT count(*) FROM history_task WHERE world_id = '" + created + "';"), "4\n");
  EXPECT_EQ(sqlcipher(database_, "SELECT t.title FROM tasks t JOIN tasks p ON t.parent_id = p.id WHERE p.title = "
                                 "'Projects';"),
            "Someday\n");
}

TEST_F(BundleMcpTest, ReadOnlyModeListsOnlyTheReadTools) {
  writePreferences(true);
  startBundle();
  Json out = agent(Json::array({{{"name", "qiv_delete_task"}, {"arguments", {{"id", worldIds_["Inbox"]}}}}}));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(out["tools"], Json::array({"qiv_search_tasks", "qiv_get_tree", "qiv_get_task"}));
  EXPECT_EQ(out["results"][0]["text"],
            "Qiv is in read-only mode. Turn off Preferences \u2192 MCP \u2192 Read-only to allow writes.");
  EXPECT_NE(out["instructions"].get<std::string>().find("read-only mode."), std::string::npos);
}

// The user types into the Inbox note, a word every 130 ms, while the agent
// makes `calls` through the client library; each write of the agent is
// flushed against and saved over by the editor in turn. Answers the words
// typed, once the bundle has quit and let go of the file.
std::vector<std::string> BundleMcpTest::typeWhileTheAgentCalls(const Json& calls) {
  std::vector<std::string> typed{" w-first"};
  writePreferences(false);
  startBundle();
  const GPid pid = qiv_->pid();
  std::optional<Window> window = x_.waitForToplevel(pid);
  EXPECT_TRUE(window);
  if (!window) return typed;
  focusWindow(*window);
  EXPECT_TRUE(outlineShows("Inbox"));
  clickRow(pid, "Inbox");
  std::optional<Accessible> editor;
  EXPECT_TRUE(waitFor([&] { return (editor = largestAccessible(pid, "text")).has_value(); })) << "no editor";
  if (!editor) return typed;
  clickShown(*editor);
  pressKey("ctrl+End");
  typeText(typed.back());
  EXPECT_TRUE(waitForAccessible(pid, "Modified", "label")) << "the typing did not reach the note";

  std::atomic<bool> agentDone = false;
  Json out;
  std::thread agentThread([&] {
    out = agent(calls);
    agentDone = true;
  });
  while (!agentDone) {
    char word[16];
    std::snprintf(word, sizeof word, " w%03zuy", typed.size());
    typed.emplace_back(word);
    typeText(typed.back());
    std::this_thread::sleep_for(std::chrono::milliseconds(130));
  }
  agentThread.join();
  EXPECT_TRUE(out.is_object());
  if (out.is_object()) {
    for (const Json& result : out["results"]) EXPECT_FALSE(result["isError"]) << result["text"];
  }
  quitWithCtrlQ(qiv_, *window);
  return typed;
}

// Twelve appends, 0.7 s apart: every text the agent appended and every word
// the user typed is in the file, in the note or in a conflict copy beside it.
TEST_F(BundleMcpTest, AppendsOfAnAgentToTheNoteBeingTypedAllStayBesideTheUsersText) {
  Json calls = Json::array();
  std::vector<std::string> agentTexts;
  for (int i = 1; i <= 12; ++i) {
    agentTexts.push_back(" AG" + std::to_string(i) + "x");
    calls.push_back({{"name", "qiv_update_task"},
                     {"afterMs", 700},
                     {"arguments", {{"id", worldIds_["Inbox"]}, {"appendContent", agentTexts.back()}}}});
  }
  const std::vector<std::string> typed = typeWhileTheAgentCalls(calls);
  const std::string notes = sqlcipher(database_, "SELECT group_concat(content, '|') FROM tasks WHERE removed = 0;");
  for (const std::string& text : agentTexts) EXPECT_NE(notes.find(text), std::string::npos) << "lost: " << text;
  const std::string inbox =
      sqlcipher(database_, "SELECT content FROM tasks WHERE world_id = '" + worldIds_["Inbox"] + "';");
  for (const std::string& word : typed) EXPECT_NE(inbox.find(word), std::string::npos) << "lost: " << word;
}

// Three replaces of the whole note, 0.7 s apart. A replace made just after
// the editor saved takes the place of what was there, as the agent asked:
// of the text typed before, and of the agent's own replace before it. So
// each replacing text is in the note or a conflict copy, unless the next
// write after the last value holding it was the agent's next replace; and
// every word typed is in the note, a conflict copy, or a value of the note
// that a later write replaced.
TEST_F(BundleMcpTest, ReplacesByAnAgentOfTheNoteBeingTypedLoseNoTextOfEither) {
  Json calls = Json::array();
  std::vector<std::string> agentTexts;
  for (int i = 1; i <= 3; ++i) {
    agentTexts.push_back("replaced by the agent " + std::to_string(i) + "x");
    calls.push_back({{"name", "qiv_update_task"},
                     {"afterMs", 700},
                     {"arguments", {{"id", worldIds_["Inbox"]}, {"content", agentTexts.back()}}}});
  }
  const std::vector<std::string> typed = typeWhileTheAgentCalls(calls);
  const std::string notes = sqlcipher(database_, "SELECT group_concat(content, '|') FROM tasks WHERE removed = 0;");
  // The note's history holds each value as a patch on the one before:
  // python's diff-match-patch puts the values back together.
  const std::string patches = sqlcipher(database_, "SELECT hex(new_value) FROM history_task WHERE field = 'content' "
                                                   "AND world_id = '" + worldIds_["Inbox"] + "' ORDER BY id;");
  const std::string values = run({"/usr/bin/python3", "-c", R"(
import sys
from diff_match_patch import diff_match_patch
engine, text = diff_match_patch(), ""
for patch in sys.argv[1].split():
    text = engine.patch_apply(engine.patch_fromText(bytes.fromhex(patch).decode()), text)[0]
    print(text)
)", patches});
  std::vector<std::string> history;  // each value one line: a note's line breaks are JSON escapes
  std::istringstream lines(values);
  for (std::string line; std::getline(lines, line);) history.push_back(line);
  for (std::size_t k = 0; k < agentTexts.size(); ++k) {
    if (notes.find(agentTexts[k]) != std::string::npos) continue;
    std::size_t last = history.size();
    for (std::size_t i = 0; i < history.size(); ++i) {
      if (history[i].find(agentTexts[k]) != std::string::npos) last = i;
    }
    const bool replacedByTheNext = k + 1 < agentTexts.size() && last + 1 < history.size() &&
                                   history[last + 1].find(agentTexts[k + 1]) != std::string::npos;
    EXPECT_TRUE(replacedByTheNext) << "lost: " << agentTexts[k] << "\nnotes: " << notes << "\nvalues of the note:\n" << values;
  }
  const std::string saved = notes + values;
  for (const std::string& word : typed) EXPECT_NE(saved.find(word), std::string::npos) << "lost: " << word;
}

// 100,000 nested arrays (200 KB, under the body cap), posted by curl and by
// python: refused as nested too deeply, and the program works on.
TEST_F(BundleMcpTest, ADeeplyNestedRequestIsRefusedAndTheWindowWorksOn) {
  writePreferences(false);
  startBundle();
  const fs::path body = home_ / "deep.json";
  std::ofstream(body) << R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" << std::string(100000, '[')
                      << std::string(100000, ']') << "}";
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"JSON nested too deeply: at most 256 levels )"
      R"(of arrays and objects are read."}})";
  EXPECT_EQ(run({"curl", "-s", "--max-time", "30", "-w", "\n%{http_code}", "-H",
                 std::string("authorization: Bearer ") + kToken, "-H", "content-type: application/json",
                 "--data-binary", "@" + body.string(), url}),
            refused + "\n400");
  const std::string python = R"(
import sys, urllib.request, urllib.error
request = urllib.request.Request(sys.argv[1], data=open(sys.argv[2], 'rb').read(),
                                 headers={'Authorization': 'Bearer ' + sys.argv[3], 'Content-Type': 'application/json'})
try:
    answer = urllib.request.urlopen(request, timeout=30)
    print(answer.status, answer.read().decode())
except urllib.error.HTTPError as error:
    print(error.code, error.read().decode())
)";
  EXPECT_EQ(run({"/usr/bin/python3", "-c", python, url, body.string(), kToken}), "400 " + refused + "\n");

  // The window takes a new task with Ctrl+N, and the agent finds it.
  ASSERT_TRUE(outlineShows("Someday"));
  clickRow(qiv_->pid(), "Someday");
  addTaskByKeys(qiv_->pid(), "After the flood");
  EXPECT_TRUE(outlineShows("After the flood"));
  Json out = agent(Json::array({{{"name", "qiv_search_tasks"}, {"arguments", {{"query", "after the flood"}}}}}));
  ASSERT_TRUE(out.is_object());
  EXPECT_EQ(Json::parse(out["results"][0]["text"].get<std::string>())["total"], 1);
  qiv_.reset();
  EXPECT_EQ(sqlcipher(database_, "SELECT count(*) FROM tasks WHERE title = 'After the flood' AND removed = 0;"), "1\n");
}

// The search tool over 600 notes whose stored JSON holds the words of the
// storage format, and a few that say something particular: each answer is
// what python finds in the plain text of the notes, read through sqlcipher.
TEST_F(BundleMcpTest, SearchAnswersWhatThePlainTextOfTheNotesHolds) {
  {
    auto db = QivDatabase::fromPath(database_.string(), std::nullopt);
    ASSERT_TRUE(db->verifyAccess());
    auto add = [&](const std::string& title, const std::string& content) {
      QivDatabase::NewTask task;
      task.title = title;
      task.orderId = static_cast<std::int64_t>(db->getTopLevelTasks().size());
      task.worldId = generateUuidV4();
      task.content = content;
      db->createTask(task);
    };
    db->transaction([&] {
      for (int i = 0; i < 600; ++i) {
        add("Note " + std::to_string(i),
            R"([{"insert":"plain"},{"insert":" words","attributes":{"bold":true}},{"insert":"\n"}])");
      }
    });
    add("Quote", R"([{"insert":"she said \"hi there\" twice\n"}])");
    add("Path", R"([{"insert":"kept in C:\\Users\\qiv\\notes\n"}])");
    add("Obst", R"([{"insert":"ÄPFEL und BIRNEN"},{"insert":"\n","attributes":{"header":2}}])");
    add("L'ÉCOLE", R"([{"insert":"rentrée\n"}])");
    add("Lunch", R"([{"insert":"the marmalade "},{"insert":"sandwich","attributes":{"italic":true}},{"insert":"\n"}])");
    add("Words", R"([{"insert":"insert the attributes here\n"}])");
    db->close();
  }
  const Json queries = Json::array({"\"hi there\"", "C:\\Users\\qiv", "insert", "attributes", "bold", "äpfel und",
                                    "BIRNEN", "l'école", "RENTRÉE", "marmalade sandwich", "plain words", "header"});
  const fs::path queriesFile = home_ / "queries.json";
  std::ofstream(queriesFile) << queries.dump();
  const std::string oracleText =
      run({"/usr/bin/python3", QIV_TEST_SUPPORT_DIR "/plain_text_search.py", database_.string(), queriesFile.string()});
  const Json oracle = Json::parse(oracleText, nullptr, false);
  ASSERT_TRUE(oracle.is_object()) << oracleText;
  EXPECT_EQ(oracle["plain words"].size(), 600u) << "the oracle reads the notes";

  writePreferences(false);
  startBundle();
  Json calls = Json::array();
  for (const Json& query : queries) {
    calls.push_back({{"name", "qiv_search_tasks"}, {"arguments", {{"query", query}, {"limit", 100}}}});
  }
  Json out = agent(calls);
  ASSERT_TRUE(out.is_object());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::string query = queries[i];
    const Json answer = Json::parse(out["results"][i]["text"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(answer.is_object()) << query << ": " << out["results"][i]["text"];
    const std::size_t expected = oracle[query].size();
    EXPECT_EQ(answer["total"], expected) << query;
    EXPECT_EQ(answer["truncated"], expected > 100) << query;
    std::vector<std::string> found;
    for (const Json& result : answer["results"]) found.push_back(result["id"]);
    std::sort(found.begin(), found.end());
    if (expected <= 100) EXPECT_EQ(Json(found), oracle[query]) << query;
  }
}

}  // namespace
}  // namespace qiv::test
