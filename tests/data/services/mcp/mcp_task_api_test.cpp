/*
 * Runs the qiv_* agent tools against a temporary task store and checks two things: the JSON or
 * error text an agent gets back, and the rows, sibling orders and history left in the database.
 * Tests seed tasks straight through the database, which lets them plant hidden flags, formatted
 * notes and broken content, then call a tool by name with JSON arguments. Most calls take the
 * synchronous path; the tests for large notes start the asynchronous one and step in before its
 * task is run to the end. Seeding works with numeric row ids while the tools take worldId strings,
 * so ids are translated on the way in.
 */
#include "data/services/mcp/mcp_task_api.h"

#include <gtest/gtest.h>

#include "core/utils/note_content.h"
#include "core/utils/uuid.h"
#include "data/services/task_write_service.h"
#include "support/async_test.h"
#include "support/search_cases.h"
#include "support/temp_store.h"

namespace qiv::mcp {
namespace {

// Fixture holding the store and one lazily built api object. A test that uses api_ directly must
// fill it first, with emplace or by an earlier call(), because nothing else creates it.
class McpTaskApiTest : public test::TempStoreTest {
 protected:
  // Inserts a task and returns its row id. A negative order appends: the key becomes the number of
  // siblings the database lists, so the third top-level task gets 2. Passing an order skips that
  // listing, which the bulk tests do for their hundreds of inserts.
  std::int64_t add(std::string title, std::optional<std::int64_t> parent = std::nullopt, std::int64_t order = -1,
                   std::optional<std::string> content = std::nullopt, std::int64_t flags = 0) {
    QivDatabase::NewTask t;
    t.title = std::move(title);
    t.parentId = parent;
    t.orderId = order >= 0 ? order : static_cast<std::int64_t>(parent ? db().getChildTasks(*parent).size()
                                                                       : db().getTopLevelTasks().size());
    t.worldId = generateUuidV4();
    t.content = std::move(content);
    t.flags = flags;
    return db().createTask(t);
  }
  // The row must exist, since the lookup is dereferenced unchecked. A deleted task still works,
  // because its row stays and is only marked removed.
  std::string wid(std::int64_t id) { return db().getTaskById(id)->worldId; }
  McpToolResult call(std::string_view name, Json args, bool readOnly = false) {
    if (!api_) api_.emplace(db());  // the store exists from SetUp on
    return api_->callNow(name, args, readOnly);
  }
  // For calls that must succeed. Parsing drops the changed flag and the exact layout of the text,
  // so tests that check either one use call() instead.
  Json ok(std::string_view name, Json args) {
    McpToolResult r = call(name, std::move(args));
    EXPECT_FALSE(r.isError) << r.text;
    return Json::parse(r.text);
  }
  // For calls that must be refused. It also checks that the result does not report a change, so
  // each refusal tested through it covers that as well.
  std::string error(std::string_view name, Json args, bool readOnly = false) {
    McpToolResult r = call(name, std::move(args), readOnly);
    EXPECT_TRUE(r.isError);
    EXPECT_FALSE(r.changed);
    return r.text;
  }
  // Lists title and order key as the database returns the siblings, so one comparison covers both
  // the sequence and whether the keys run 0, 1, 2 without gaps. No parent means the top level.
  std::vector<std::pair<std::string, std::int64_t>> orders(std::optional<std::int64_t> parent) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const TaskRow& r : parent ? db().getChildTasks(*parent) : db().getTopLevelTasks()) {
      out.emplace_back(r.title, r.orderId);
    }
    return out;
  }
  // The one answer for ids the tools will not resolve. Hidden and deleted tasks are expected to
  // get exactly this text, so an agent cannot learn from the wording that a hidden task exists.
  std::string notFound(const std::string& id) {
    return "No task with id \"" + id + "\". Ids are the worldId values returned by qiv_search_tasks and qiv_get_tree.";
  }

  // Optional because the store is not open yet when the fixture is constructed. Resetting it also
  // lets a test end the api while calls are still pending.
  std::optional<McpTaskApi> api_;
};

TEST_F(McpTaskApiTest, SearchMatchesThePhraseAndHidesExcludedBranches) {
  add("Buy green tea");
  // This title and the next hold both words, but not side by side in the asked order, so a search
  // by separate words would wrongly list them.
  add("green and tea apart");
  add("TEA GREEN reversed");
  // Only the parent carries the flag. Its child matches the query and must still be left out, so
  // exclusion has to be inherited.
  std::int64_t hidden = add("Private", std::nullopt, -1, std::nullopt, QivDatabase::kTaskMcpExcludedFlag);
  add("green tea secret", hidden);
  std::int64_t parent = add("Errands");
  add("Shop", parent, -1, std::string(R"([{"insert":"remember GREEN TEA leaves\n"}])"));

  Json out = ok("qiv_search_tasks", {{"query", "green tea"}});
  ASSERT_EQ(out["results"].size(), 2u) << out.dump(2);
  EXPECT_EQ(out["total"], 2);
  EXPECT_EQ(out["truncated"], false);
  EXPECT_EQ(out["results"][0]["title"], "Buy green tea");
  EXPECT_EQ(out["results"][0]["snippet"], "");  // title-only match
  EXPECT_EQ(out["results"][0]["parentId"], nullptr);
  const Json& note = out["results"][1];
  EXPECT_EQ(note["title"], "Shop");
  EXPECT_EQ(note["parentId"], wid(parent));
  EXPECT_EQ(note["path"], Json::array({"Errands"}));
  EXPECT_NE(note["snippet"].get<std::string>().find("GREEN TEA"), std::string::npos);
  EXPECT_EQ(note["hasChildren"], false);
  // The keys come in the order agents are promised.
  std::vector<std::string> keys;
  // The order can be checked because Json keeps keys as they were parsed; a sorted object would
  // put "hasChildren" first.
  for (auto& [k, v] : note.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "snippet", "parentId", "path", "hasChildren"}));
}

TEST_F(McpTaskApiTest, SearchLimitCountsEveryMatch) {
  for (int i = 0; i < 5; ++i) add("match " + std::to_string(i));
  // The limit shortens the list but not the count: 5 notes match, 2 come back, total stays 5 and
  // truncated tells the agent that more exist.
  Json out = ok("qiv_search_tasks", {{"query", "match"}, {"limit", 2}});
  EXPECT_EQ(out["results"].size(), 2u);
  EXPECT_EQ(out["total"], 5);
  EXPECT_EQ(out["truncated"], true);
}

// The phrase is looked for in the text the user sees, in every note: 600
// notes whose stored JSON holds "insert" and "attributes" do not crowd out
// the one note that says them.
TEST_F(McpTaskApiTest, SearchFindsWhatNotesSayAmongManyCandidates) {
  // One transaction around all the inserts spares a commit for each of the 600 rows.
  db().transaction([&] {
    for (int i = 0; i < 600; ++i) {
      add("note " + std::to_string(i), std::nullopt, i,
          std::string(R"([{"insert":"plain"},{"insert":" words","attributes":{"bold":true}},{"insert":"\n"}])"));
    }
  });
  // The stored JSON escapes the quotes and the backslash, so the text shown is "quoted" and
  // C:\dir. A search over the raw JSON would miss both of those phrases, and would find "insert"
  // in every note.
  const std::int64_t says = add("last", std::nullopt, 600,
                                std::string(R"([{"insert":"insert the \"quoted\" C:\\dir ÄPFEL and ÉCOLE\n"}])"));
  struct Case {
    const char* query;
    std::int64_t total;
  };
  // "plain words" spans two differently formatted inserts and must match across the boundary,
  // giving 600. "äpfel and école" against "ÄPFEL and ÉCOLE" needs case folding beyond ASCII.
  // "attributes" and "bold" occur only in the JSON structure, so they give 0.
  for (const Case& c : {Case{"insert", 1}, Case{"attributes", 0}, Case{"\"quoted\"", 1}, Case{"c:\\dir", 1},
                        Case{"äpfel and école", 1}, Case{"plain words", 600}, Case{"bold", 0}}) {
    Json out = ok("qiv_search_tasks", {{"query", c.query}, {"limit", 100}});
    EXPECT_EQ(out["total"], c.total) << c.query;
    EXPECT_EQ(out["truncated"], c.total > 100) << c.query;
    if (c.total == 1) EXPECT_EQ(out["results"][0]["id"], wid(says)) << c.query;
  }
}

TEST_F(McpTaskApiTest, SearchFindsThePhraseInTheTextNotesShow) {
  // Entry i is the id of the task made from search case i, which is how the second loop pairs them
  // up again.
  std::vector<std::string> rows;
  for (const test::SearchCase& c : test::searchCases()) {
    rows.push_back(wid(add(c.title, std::nullopt, static_cast<std::int64_t>(rows.size()), c.content)));
  }
  // Queries start once all cases are stored, so each one runs among the others' notes. Other cases
  // may match too, so only the presence of the case's own row is compared.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const test::SearchCase& c = test::searchCases()[i];
    const Json out = ok("qiv_search_tasks", {{"query", c.query}, {"limit", 100}});
    bool listed = false;
    for (const Json& r : out["results"]) listed = listed || r["id"] == rows[i];
    EXPECT_EQ(listed, c.asPhrase) << c.name;
  }
}

TEST_F(McpTaskApiTest, TreeHonoursDepthBudgetAndHiddenRows) {
  std::int64_t a = add("A");
  add("A1", a);
  add("B");
  add("Hidden", std::nullopt, -1, std::nullopt, QivDatabase::kTaskMcpExcludedFlag);

  // Depth 1 stops at the top level. A has a child that was not returned, so it gets an empty
  // children array and the truncated mark; B has no children and carries no such key. The hidden
  // row is missing from both the list and the node count.
  Json shallow = ok("qiv_get_tree", {{"depth", 1}});
  ASSERT_EQ(shallow["tree"].size(), 2u);
  EXPECT_EQ(shallow["tree"][0]["children"], Json::array());
  EXPECT_EQ(shallow["tree"][0]["truncated"], true);
  EXPECT_FALSE(shallow["tree"][1].contains("truncated"));
  EXPECT_EQ(shallow["truncated"], true);
  EXPECT_EQ(shallow["nodeCount"], 2);

  Json deep = ok("qiv_get_tree", {{"rootId", wid(a)}, {"includeContent", true}});
  EXPECT_EQ(deep["tree"][0]["children"][0]["title"], "A1");
  // A task stored without a note reports an empty string, not null.
  EXPECT_EQ(deep["tree"][0]["content"], "");
  EXPECT_EQ(deep["truncated"], false);
  // Checks the raw text, which parsing would lose: two-space indentation, with "tree" as the first
  // key and "id" leading each node. rfind with position 0 is a prefix test.
  const std::string text = call("qiv_get_tree", {{"depth", 1}}).text;
  EXPECT_EQ(text.rfind("{\n  \"tree\": [\n    {\n      \"id\": ", 0), 0u) << text;
}

TEST_F(McpTaskApiTest, TreeStopsAfterTwoThousandNodes) {
  db().transaction([&] {
    for (int i = 0; i < 2500; ++i) add("t" + std::to_string(i), std::nullopt, i);
  });
  // With no arguments the tree starts at the top level and ends at the node limit: 2,500 tasks
  // exist and 2,000 come back.
  Json out = ok("qiv_get_tree", Json::object());
  EXPECT_EQ(out["tree"].size(), 2000u);
  EXPECT_EQ(out["nodeCount"], 2000);
  EXPECT_EQ(out["truncated"], true);
}

// A tree cut by the size limit says where: every node that came back with
// fewer children than it has is marked, and asking again from it brings
// the ones that were cut.
TEST_F(McpTaskApiTest, ATreeCutBySizeMarksEveryCutNodeAndTheRestComesFromIt) {
  std::vector<std::int64_t> parents;
  db().transaction([&] {
    for (int i = 0; i < 5; ++i) {
      const std::int64_t parent = add("p" + std::to_string(i), std::nullopt, i);
      parents.push_back(parent);
      for (int j = 0; j < 500; ++j) add("c" + std::to_string(j), parent, j);
    }
  });
  // 5 + 2,500 nodes: the fourth parent comes with part of its children,
  // the fifth not at all.
  const Json out = ok("qiv_get_tree", Json::object());
  EXPECT_EQ(out["nodeCount"], 2000);
  EXPECT_EQ(out["truncated"], true);
  ASSERT_EQ(out["tree"].size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(out["tree"][i]["children"].size(), 500u) << i;
    EXPECT_FALSE(out["tree"][i].contains("truncated")) << i;
  }
  const Json& cut = out["tree"][3];
  // Parents count against the limit too. Three full branches use 3 * 501 = 1,503 nodes and the
  // fourth parent makes 1,504, which leaves 496 of its 500 children.
  EXPECT_EQ(cut["children"].size(), 2000u - 4 - 3 * 500);
  EXPECT_EQ(cut.value("truncated", false), true);

  // The id in a cut node is enough to go on from: this branch alone is 501 nodes, well under the
  // limit, so it comes back whole.
  const Json rest = ok("qiv_get_tree", {{"rootId", cut["id"]}});
  EXPECT_EQ(rest["truncated"], false);
  ASSERT_EQ(rest["tree"].size(), 1u);
  EXPECT_EQ(rest["tree"][0]["children"].size(), 500u);
  EXPECT_FALSE(rest["tree"][0].contains("truncated"));

  // Cut one level further down: the node whose children were cut is
  // marked, its parent, which has all of its own, is not.
  const std::int64_t deep = add("deep", parents[4]);
  db().transaction([&] {
    for (int j = 0; j < 2000; ++j) add("d" + std::to_string(j), deep, j);
  });
  const Json nested = ok("qiv_get_tree", {{"rootId", wid(parents[4])}});
  EXPECT_EQ(nested["truncated"], true);
  EXPECT_FALSE(nested["tree"][0].contains("truncated"));
  ASSERT_EQ(nested["tree"][0]["children"].size(), 501u);
  const Json& deepNode = nested["tree"][0]["children"][500];
  EXPECT_EQ(deepNode["title"], "deep");
  EXPECT_EQ(deepNode.value("truncated", false), true);
  // The root and its 501 children take 502 nodes, so 1,498 of the 2,000 children fit.
  EXPECT_EQ(deepNode["children"].size(), 2000u - 502);
}

// Titles and notes take text, tab and line feed: a control character,
// which the outline would not show (a U+0000 even ends a title there,
// hiding what follows from the user but not from search), is refused with
// the argument and the character named, and nothing is written.
TEST_F(McpTaskApiTest, ControlCharactersInTitlesAndNotesAreRefused) {
  const std::int64_t task = add("plain");
  struct Case {
    const char* tool;
    const char* key;
    // A std::string with an explicit length, because a plain C string would end at the U+0000
    // under test.
    std::string text;
    const char* named;  // null: accepted
  };
  // U+0085 is written as its two UTF-8 bytes, so the check has to look at decoded characters, not
  // single bytes. The accepted case must stay last: it renames the task, and the refused cases
  // expect the title to be "plain" still.
  const std::vector<Case> cases = {
      {"qiv_create_task", "title", std::string("nul\0after", 9), "U+0000"},
      {"qiv_create_task", "title", "bell\a", "U+0007"},
      {"qiv_create_task", "content", "line\r\nend", "U+000D"},
      {"qiv_update_task", "title", "esc\x1b[31m", "U+001B"},
      {"qiv_update_task", "content", "del\x7f", "U+007F"},
      {"qiv_update_task", "appendContent", "c1\xc2\x85", "U+0085"},
      {"qiv_update_task", "title", "tab\tand\nline feed, \u00e9 and \u2028", nullptr},
  };
  for (const Case& c : cases) {
    Json args = {{c.key, c.text}};
    // Adds whatever else the tool requires, so that the control character is the only reason left
    // for a refusal.
    if (std::string_view(c.tool) == "qiv_update_task") args["id"] = wid(task);
    if (std::string_view(c.key) != "title" && std::string_view(c.tool) == "qiv_create_task") args["title"] = "t";
    const std::int64_t tasksBefore = static_cast<std::int64_t>(db().getTopLevelTasks().size());
    const McpToolResult r = call(c.tool, args);
    if (!c.named) {
      EXPECT_FALSE(r.isError) << r.text;
      continue;
    }
    EXPECT_TRUE(r.isError) << c.key;
    EXPECT_EQ(r.text, "\"" + std::string(c.key) + "\" contains the control character " + c.named +
                          ", which the outline cannot show. Titles and notes take text, tab and line feed only.");
    EXPECT_EQ(static_cast<std::int64_t>(db().getTopLevelTasks().size()), tasksBefore) << c.key;
    EXPECT_EQ(db().getTaskById(task)->title, "plain") << c.key;
  }
  // A query may hold anything: it is not stored.
  EXPECT_FALSE(call("qiv_search_tasks", {{"query", std::string("a\0b", 3)}}).isError);
}

TEST_F(McpTaskApiTest, HiddenTasksAreAbsentFromEveryTool) {
  std::int64_t top = add("Top", std::nullopt, -1, std::nullopt, QivDatabase::kTaskMcpExcludedFlag);
  std::int64_t deep = top;
  // Only the top task is flagged. The id under test sits 80 levels below it, so each tool has to
  // follow the parents all the way up to find out that it is hidden.
  for (int i = 0; i < 80; ++i) deep = add("level " + std::to_string(i), deep);  // deeper than any fixed walk
  std::int64_t visible = add("Visible");
  const std::string id = wid(deep);
  EXPECT_EQ(error("qiv_get_task", {{"id", id}}), notFound(id));
  EXPECT_EQ(error("qiv_get_tree", {{"rootId", id}}), notFound(id));
  EXPECT_EQ(error("qiv_update_task", {{"id", id}, {"title", "x"}}), notFound(id));
  // A hidden task is refused as a destination just as it is as the task to move. The error carries
  // the hidden id, not the visible one.
  EXPECT_EQ(error("qiv_move_task", {{"id", wid(visible)}, {"parentId", id}}), notFound(id));
  EXPECT_EQ(error("qiv_move_task", {{"id", id}, {"moveToRoot", true}}), notFound(id));
  EXPECT_EQ(error("qiv_create_task", {{"title", "x"}, {"parentId", id}}), notFound(id));
  EXPECT_EQ(error("qiv_delete_task", {{"id", id}, {"confirm", true}}), notFound(id));
  EXPECT_EQ(ok("qiv_search_tasks", {{"query", "level 79"}})["total"], 0);
}

TEST_F(McpTaskApiTest, GetTaskReportsPlainTextOfARichNote) {
  std::int64_t t = add("Rich", std::nullopt, -1,
                       std::string(R"([{"insert":"bold","attributes":{"bold":true}},{"insert":" text\n"}])"), 1);
  add("Child", t);
  Json out = ok("qiv_get_task", {{"id", wid(t)}});
  // The text of the two inserts is joined and the formatting dropped. contentIsPlain is false so
  // that the agent knows this text is not the whole note.
  EXPECT_EQ(out["content"], "bold text\n");
  EXPECT_EQ(out["contentFormat"], "text");
  EXPECT_EQ(out["contentIsPlain"], false);
  EXPECT_EQ(out["children"][0]["title"], "Child");
  EXPECT_EQ(out["attachmentCount"], 0);
  EXPECT_EQ(out["timeTrackingEnabled"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : out.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "contentFormat", "contentIsPlain", "parentId",
                                            "path", "order", "children", "attachmentCount", "timeTrackingEnabled"}));
}

// A long note is answered from a worker thread with the very text the
// synchronous call gives, for the characters an escaper or a reader gets
// wrong and for notes that are not what the editor writes.
TEST_F(McpTaskApiTest, ALongNoteIsAnsweredFromAWorkerAsItIsAtOnce) {
  // Repeats whole pieces until the text reaches the size at which a note is handed to a worker. It
  // may overshoot, but it never cuts a multi-byte character in half.
  const auto repeated = [](std::string piece) {
    std::string out;
    while (out.size() < McpTaskApi::kWorkerNoteBytes) out += piece;
    return out;
  };
  const auto delta = [](const std::string& text, bool bold = false) {
    Json op = {{"insert", text}};
    if (bold) op["attributes"] = {{"bold", true}};
    return Json::array({op, {{"insert", "\n"}}}).dump();
  };
  // The broken UTF-8 note is put together by hand, since dumping such a string through the JSON
  // library would throw. The first case adds its U+0000 separately, because the length of 24
  // covers just the characters before it.
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"quotes, backslashes, control characters",
       delta(repeated(std::string("say \"hi\" C:\\dir\t\x01\x1f\x7f \r\n\b\f", 24) + std::string(1, '\0')))},
      {"multi-byte text, formatted", delta(repeated("\u00e4pfel \u65e5\u672c \U0001F600 \u200b\u2028 "), true)},
      {"bad UTF-8 inside the note's JSON", "[{\"insert\":\"" + repeated("ok \xff\xc3 \xe2\x82 \xf0\x9f\x98") + "\\n\"}]"},
      {"a note that is not JSON", repeated("[{\"insert\": \\ \xc3\xa9 ")},
  };
  for (const auto& c : cases) {
    ASSERT_GE(c.content.size(), McpTaskApi::kWorkerNoteBytes) << c.what;
    const std::string id = wid(add("Long", std::nullopt, -1, c.content));
    const Json args = {{"id", id}};
    // The synchronous answer comes first and serves as the reference. This call also creates api_,
    // which the asynchronous call below dereferences.
    const McpToolResult now = call("qiv_get_task", args);
    ASSERT_FALSE(now.isError) << c.what << ": " << now.text;
    EXPECT_EQ(test::runTask(api_->call("qiv_get_task", args, false)), now) << c.what;
  }
}

// A large note is made into its Delta and history patch on a worker before
// the write; an edit saved meanwhile (the editor's) must stay in the note or
// its history, and the agent's history row must start from that edit.
TEST_F(McpTaskApiTest, AnEditSavedWhileALargeWriteIsPreparedIsKept) {
  std::string lines;
  while (lines.size() < McpTaskApi::kWorkerNoteBytes) lines += "a line of the stored note\n";
  const std::string original = plaintextToDelta(lines);
  // The editor adds a line at the top, which gives the stored note, the edit and the agent's text
  // three different beginnings. The result then shows which of them a write started from.
  const std::string edited = plaintextToDelta("typed in the editor\n" + lines);
  const std::string replacement = plaintextToDelta("the agent's text\n" + lines);
  // Replacing drops the editor's line from the note, so that line survives in history alone.
  // Appending must keep it in the note: the agent's line goes after the edited text, not after the
  // original.
  const struct {
    const char* what;
    Json args;
    std::string expected;
  } cases[] = {
      {"replacing", {{"content", "the agent's text\n" + lines}}, replacement},
      {"appending", {{"appendContent", "the agent's line"}}, plaintextToDelta(extractPlaintext(edited) + "the agent's line")},
  };
  api_.emplace(db());
  TaskWriteService editor(db());
  for (const auto& c : cases) {
    const std::int64_t id = add(c.what, std::nullopt, -1, original);
    Json args = c.args;
    args["id"] = wid(id);
    Task<McpToolResult> writing = api_->call("qiv_update_task", args, false);
    // The call waits for its worker, which works from `original`.
    ASSERT_TRUE(db().getTaskById(id)->content == original) << c.what;
    editor.saveNoteOver(id, original, edited);
    const McpToolResult result = test::runTask(std::move(writing));
    ASSERT_FALSE(result.isError) << c.what << ": " << result.text;
    // Compared whole, reported short: the notes are a quarter megabyte.
    EXPECT_TRUE(db().getTaskById(id)->content == c.expected) << c.what;
    const std::optional<HistoryTaskData> last = db().getLatestTaskHistoryForField(id, "content");
    ASSERT_TRUE(last && last->newValue) << c.what;
    // A history patch only fits the text it was made from. Equality with a patch from the edited
    // note shows that the one prepared from the original was not stored.
    EXPECT_EQ(*last->newValue, QivDatabase::prepareHistoryPatch(edited, c.expected).patch) << c.what;
  }
}

// A call that comes while a large write waits for its worker runs its store
// work after that write, as it came; and when the store closes meanwhile,
// both answer an error and write nothing.
TEST_F(McpTaskApiTest, CallsKeepTheirOrderWhileALargeWriteWaitsForItsWorker) {
  std::string large;
  while (large.size() < McpTaskApi::kWorkerNoteBytes) large += "written first\n";
  const std::int64_t id = add("Ordered");
  // Both calls write the same note, so whichever runs last decides its content.
  const Json big = {{"id", wid(id)}, {"content", large}};
  const Json small = {{"id", wid(id)}, {"content", "written last"}};
  api_.emplace(db());
  Task<McpToolResult> first = api_->call("qiv_update_task", big, false);
  Task<McpToolResult> second = api_->call("qiv_update_task", small, false);
  // The small write needs no worker and could have run at once. The note being still empty shows
  // that it is queued behind the large one.
  EXPECT_EQ(db().getTaskById(id)->content, std::nullopt) << "the later call went first";
  EXPECT_FALSE(test::runTask(std::move(first)).isError);
  EXPECT_FALSE(test::runTask(std::move(second)).isError);
  EXPECT_TRUE(db().getTaskById(id)->content == R"([{"insert":"written last\n"}])") << "the earlier call wrote last";

  first = api_->call("qiv_update_task", big, false);
  second = api_->call("qiv_update_task", {{"id", wid(id)}, {"title", "renamed"}}, false);
  // Ends the api while both calls are pending. The tasks outlive it and must finish with an error
  // instead of touching the closed store.
  api_.reset();
  for (Task<McpToolResult>* call : {&first, &second}) {
    const McpToolResult result = test::runTask(std::move(*call));
    EXPECT_TRUE(result.isError);
    EXPECT_EQ(result.text, "The database was closed before the tool could run.");
  }
  // The content is what the first round left and the title is the original one, so neither pending
  // call wrote.
  EXPECT_EQ(db().getTaskById(id)->content, R"([{"insert":"written last\n"}])");
  EXPECT_EQ(db().getTaskById(id)->title, "Ordered");
}

TEST_F(McpTaskApiTest, CreateAfterASiblingRenumbersDensely) {
  std::int64_t first = add("first");
  add("second");
  add("third");
  // Uses call() and not ok(), because the changed flag is checked as well as the JSON.
  McpToolResult r = call("qiv_create_task", {{"title", "new"}, {"afterId", wid(first)}, {"content", "hello"}});
  ASSERT_FALSE(r.isError) << r.text;
  EXPECT_TRUE(r.changed);
  Json out = Json::parse(r.text);
  EXPECT_EQ(out["order"], 1);
  EXPECT_EQ(out["parentId"], nullptr);
  using Orders = std::vector<std::pair<std::string, std::int64_t>>;
  // The new task takes the key after its sibling, and the later ones move up: second from 1 to 2,
  // third from 2 to 3.
  EXPECT_EQ(orders(std::nullopt), (Orders{{"first", 0}, {"new", 1}, {"second", 2}, {"third", 3}}));
  // Plain text is stored as a Delta with a closing line feed, which the agent did not send.
  EXPECT_EQ(db().getTaskByWorldId(out["id"].get<std::string>())->content, R"([{"insert":"hello\n"}])");

  std::int64_t hidden = add("hidden", std::nullopt, -1, std::nullopt, QivDatabase::kTaskMcpExcludedFlag);
  EXPECT_EQ(error("qiv_create_task", {{"title", "x"}, {"afterId", wid(hidden)}}), notFound(wid(hidden)));
}

// A delete leaves gaps (0, 2): an appended task must not take a key a
// sibling holds, or the ids would decide which of the two comes first.
TEST_F(McpTaskApiTest, AppendingAfterADeleteClosesTheGapFirst) {
  add("first");
  std::int64_t gone = add("gone");
  add("last");
  db().deleteTask(gone);
  ok("qiv_create_task", {{"title", "new"}});
  using Orders = std::vector<std::pair<std::string, std::int64_t>>;
  // Two siblings remain, at 0 and 2, so using their count as the next key would give 2, which
  // "last" holds. Renumbering first moves "last" to 1 and leaves 2 free.
  EXPECT_EQ(orders(std::nullopt), (Orders{{"first", 0}, {"last", 1}, {"new", 2}}));
}

TEST_F(McpTaskApiTest, UpdateRefusesToFlattenAFormattedNoteUnlessForced) {
  // The title is empty on purpose: the error has to name the task somehow and falls back to
  // "(untitled)".
  std::int64_t rich = add("", std::nullopt, -1, std::string(R"([{"insert":"b","attributes":{"bold":true}},{"insert":"\n"}])"));
  EXPECT_EQ(error("qiv_update_task", {{"id", wid(rich)}, {"content", "x"}}),
            "The note on \"(untitled)\" is formatted or contains images, and writing plain text would discard them. "
            "Ask the user to edit it in the app, or pass force: true to overwrite it anyway.");
  Json forced = ok("qiv_update_task", {{"id", wid(rich)}, {"content", "x"}, {"force", true}});
  EXPECT_EQ(forced["updated"], Json::array({"content"}));

  std::int64_t empty = add("empty note");
  // Appending to a task without a note adds no blank first line. The second append starts after
  // the stored line feed, so "tail\n" and "more" become "tail\nmore\n".
  ok("qiv_update_task", {{"id", wid(empty)}, {"appendContent", "tail"}});
  EXPECT_EQ(db().getTaskById(empty)->content, R"([{"insert":"tail\n"}])");
  ok("qiv_update_task", {{"id", wid(empty)}, {"appendContent", "more"}});
  EXPECT_EQ(db().getTaskById(empty)->content, R"([{"insert":"tail\nmore\n"}])");

  // An empty title is a value, not a missing argument: it is written and listed as updated, unlike
  // the call below that passes only an id.
  Json titled = ok("qiv_update_task", {{"id", wid(empty)}, {"title", ""}});
  EXPECT_EQ(titled["updated"], Json::array({"title"}));
  EXPECT_EQ(error("qiv_update_task", {{"id", wid(empty)}}), "Nothing to update. Pass title, content or appendContent.");
  EXPECT_EQ(error("qiv_update_task", {{"id", wid(empty)}, {"content", "a"}, {"appendContent", "b"}}),
            "Pass either content or appendContent, not both.");
}

TEST_F(McpTaskApiTest, MoveKeepsOrdersDenseAndRefusesLoops) {
  std::int64_t a = add("a");
  std::int64_t b = add("b");
  std::int64_t a1 = add("a1", a);
  std::int64_t a2 = add("a2", a);
  using Orders = std::vector<std::pair<std::string, std::int64_t>>;

  // With neither parentId nor moveToRoot the task stays under its parent and goes to the end: a2
  // closes up to 0 and a1 takes 1.
  Json out = ok("qiv_move_task", {{"id", wid(a1)}});  // to the end of its own siblings
  EXPECT_EQ(out["order"], 1);
  EXPECT_EQ(orders(a), (Orders{{"a2", 0}, {"a1", 1}}));

  out = ok("qiv_move_task", {{"id", wid(a2)}, {"parentId", wid(b)}});
  EXPECT_EQ(out["parentId"], wid(b));
  EXPECT_EQ(orders(a), (Orders{{"a1", 0}}));
  EXPECT_EQ(orders(b), (Orders{{"a2", 0}}));

  // The sibling named by afterId is looked for among the top-level tasks, where the move is going.
  // b shifts from 1 to 2 to make room.
  out = ok("qiv_move_task", {{"id", wid(a2)}, {"moveToRoot", true}, {"afterId", wid(a)}});
  EXPECT_EQ(out["parentId"], nullptr);
  EXPECT_EQ(orders(std::nullopt), (Orders{{"a", 0}, {"a2", 1}, {"b", 2}}));

  EXPECT_EQ(error("qiv_move_task", {{"id", wid(a)}, {"parentId", wid(a1)}}),
            "Cannot move \"a\" under \"a1\": that task is inside the one being moved, so the outline would form a "
            "loop.");
  EXPECT_EQ(error("qiv_move_task", {{"id", wid(a)}, {"parentId", wid(a)}}), "A task cannot be its own parent.");
  // A task cannot be placed after itself; it gets the same answer as an id that does not exist.
  EXPECT_EQ(error("qiv_move_task", {{"id", wid(a)}, {"afterId", wid(a)}}), notFound(wid(a)));
  EXPECT_EQ(error("qiv_move_task", {{"id", wid(a)}, {"parentId", wid(b)}, {"moveToRoot", true}}),
            "Pass either parentId or moveToRoot, not both.");
  // The same order as before the four refused moves, so none of them had renumbered anything.
  EXPECT_EQ(orders(std::nullopt), (Orders{{"a", 0}, {"a2", 1}, {"b", 2}}));
}

TEST_F(McpTaskApiTest, DeleteAsksForConfirmationAndRefusesHiddenSubtrees) {
  std::int64_t parent = add("parent");
  add("child", parent);
  // confirm: false works as a trial run: the refusal tells how many tasks would go along, and
  // nothing is deleted.
  EXPECT_EQ(error("qiv_delete_task", {{"id", wid(parent)}, {"confirm", false}}),
            "Deleting \"parent\" also deletes the 1 task underneath it. Pass confirm: true if that is intended.");
  std::int64_t leaf = add("leaf");
  EXPECT_EQ(error("qiv_delete_task", {{"id", wid(leaf)}, {"confirm", false}}), "Pass confirm: true to delete \"leaf\".");

  std::int64_t guarded = add("guarded");
  add("secret", guarded, -1, std::nullopt, QivDatabase::kTaskMcpExcludedFlag);
  // Confirmation does not override this. The message admits that something is hidden below, since
  // the refusal needs a reason, but gives neither its title nor a count.
  EXPECT_EQ(error("qiv_delete_task", {{"id", wid(guarded)}, {"confirm", true}}),
            "Cannot delete \"guarded\": something underneath it has been excluded from agent access, and deleting "
            "the task would delete that too. Ask the user to do it in the app.");

  Json out = ok("qiv_delete_task", {{"id", wid(parent)}, {"confirm", true}});
  // The count covers the tasks underneath, not the deleted task itself.
  EXPECT_EQ(out["descendantsDeleted"], 1);
  // Deleting marks the row and keeps it, so it can still be read by row id here while the tools
  // answer that it does not exist.
  EXPECT_EQ(db().getTaskById(parent)->removed, 1);
  EXPECT_EQ(error("qiv_get_task", {{"id", wid(parent)}}), notFound(wid(parent)));
}

TEST_F(McpTaskApiTest, DispatchRefusesBeforeLookingAtArguments) {
  // The arguments are wrong as well, yet only the read-only refusal comes back, so that check runs
  // first.
  EXPECT_EQ(error("qiv_delete_task", {{"bogus", 1}}, true),
            "Qiv is in read-only mode. Turn off Preferences \u2192 MCP \u2192 Read-only to allow writes.");
  EXPECT_EQ(error("qiv_nope", Json::object()), "Unknown tool \"qiv_nope\". Call tools/list for the available tools.");
  // All missing arguments are reported at once, one per line, so an agent can correct the call in
  // a single step.
  EXPECT_EQ(error("qiv_delete_task", Json::object()),
            "Missing required argument \"id\".\nMissing required argument \"confirm\".");
  EXPECT_FALSE(call("qiv_get_tree", Json::object(), true).isError);
}

TEST_F(McpTaskApiTest, AWriteThatFailsHalfWayLeavesNothing) {
  std::int64_t first = add("first");
  add("second");
  // The renumbering of the old siblings fails: the create goes with it.
  sql().executeScript(
      "CREATE TRIGGER refuse_renumber BEFORE UPDATE OF order_id ON tasks WHEN OLD.title = 'second' "
      "BEGIN SELECT RAISE(ABORT, 'renumbering refused'); END");
  McpToolResult r = call("qiv_create_task", {{"title", "new"}, {"afterId", wid(first)}});
  EXPECT_TRUE(r.isError);
  EXPECT_NE(r.text.find("The tool failed: "), std::string::npos) << r.text;
  EXPECT_EQ(db().getTopLevelTasks().size(), 2u);
  // The history entry must vanish with the task, or the history would record a creation that never
  // took effect.
  EXPECT_EQ(sql().queryInt64("SELECT count(*) FROM history_task WHERE new_value = 'new'"), 0);
}

}  // namespace
}  // namespace qiv::mcp
