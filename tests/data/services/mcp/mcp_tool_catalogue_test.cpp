/*
 * Checks the tool catalogue from three sides: the published descriptors as text, the argument
 * check's messages, and the verdict of an outside schema compiler. One table of argument cases
 * feeds the last two. The message test compares each case's problem list exactly, and the schema
 * test reduces that list to accept or refuse. A case added to the table is therefore tried against
 * both the hand-written check and the published schema.
 */
#include "data/services/mcp/mcp_tool_catalogue.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace qiv::mcp {
namespace {

TEST(McpToolCatalogueTest, ReadOnlyListsTheThreeReadToolsInOrder) {
  std::vector<std::string> names;
  for (const Json& tool : mcpToolDescriptors(true)) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"qiv_search_tasks", "qiv_get_tree", "qiv_get_task"}));
  // With false the list holds the writing tools as well, seven in all against the three named
  // above.
  EXPECT_EQ(mcpToolDescriptors(false).size(), 7u);
  EXPECT_FALSE(mcpInputSchema("qiv_nope").has_value());
  // Key orders are part of what agents read.
  EXPECT_EQ(mcpToolDescriptors(true)[0].dump(),
            R"({"name":"qiv_search_tasks","description":"Search the outline for tasks whose title or note body )"
            R"(contains every word in the query. Returns matching tasks with a snippet and the path of ancestor )"
            R"(titles.","annotations":{"readOnlyHint":true},"inputSchema":{"type":"object","properties":{"query":)"
            R"({"type":"string","minLength":1,"description":"Text to find. All whitespace-separated words must )"
            R"(appear."},"limit":{"type":"integer","minimum":1,"maximum":100,"default":20,"description":"Maximum )"
            R"(number of results."}},"required":["query"],"additionalProperties":false}})");
  // Index 6 is the last of the seven descriptors, so a tool appended or reordered in the catalogue
  // breaks this line as well as the count.
  EXPECT_EQ(mcpToolDescriptors(false)[6]["annotations"].dump(), R"({"destructiveHint":true,"idempotentHint":false})");
}

// One call to check: the tool's name, its arguments as JSON text, and the messages expected in
// order. An empty problems list means the call is accepted, which is how the schema test reads it
// too.
struct ArgsCase {
  const char* tool;
  const char* arguments;
  std::vector<std::string> problems;
};

// Built once, on first use, and returned by reference, so both tests walk the same cases in the
// same order. The limits are tried on both sides: 100 passes as a limit and 101 fails, a depth of
// 10 passes and 11 fails.
const std::vector<ArgsCase>& argsCases() {
  static const std::vector<ArgsCase> cases = {
      {"qiv_search_tasks", "{}", {"Missing required argument \"query\"."}},
      {"qiv_search_tasks", R"({"query":""})", {"\"query\" must not be empty."}},
      {"qiv_search_tasks", R"({"query":"a","limit":0})", {"\"limit\" must be at least 1."}},
      {"qiv_search_tasks", R"({"query":"a","limit":101})", {"\"limit\" must be at most 100."}},
      {"qiv_search_tasks", R"({"query":"a","limit":2.5})", {"\"limit\" must be an integer."}},
      {"qiv_search_tasks", R"({"query":"a","limit":"5"})", {"\"limit\" must be an integer."}},
      {"qiv_search_tasks", R"({"query":"\ud83d\ude00","limit":100})", {}},
      {"qiv_delete_task", R"({"id":"x","confirm":"yes"})", {"\"confirm\" must be true or false."}},
      {"qiv_delete_task", "{}", {"Missing required argument \"id\".", "Missing required argument \"confirm\"."}},
      {"qiv_delete_task", R"({"id":"x","confirm":false})", {}},
      {"qiv_get_task", R"({"id":"x","rootId":"y"})", {"Unknown argument \"rootId\". Expected any of: id."}},
      {"qiv_get_task", R"({"id":7})", {"\"id\" must be a string."}},
      {"qiv_get_tree", "{}", {}},
      {"qiv_get_tree", R"({"depth":10,"includeContent":true,"rootId":"r"})", {}},
      {"qiv_get_tree", R"({"depth":11})", {"\"depth\" must be at most 10."}},
      {"qiv_create_task", R"({"title":""})", {}},
      {"qiv_create_task", R"({"title":"t","parentId":"p","content":"c","afterId":"a"})", {}},
      {"qiv_update_task", R"({"id":"x","force":1})", {"\"force\" must be true or false."}},
      {"qiv_move_task", R"({"id":"x","moveToRoot":true,"afterId":"a"})", {}},
      {"qiv_move_task", R"({"id":"x","where":"up"})",
       {"Unknown argument \"where\". Expected any of: id, parentId, moveToRoot, afterId."}},
  };
  return cases;
}

TEST(McpToolCatalogueTest, ValidateToolArgsNamesEachProblem) {
  for (const ArgsCase& c : argsCases()) {
    // The vectors are compared whole, so the order of the messages counts: an empty object for
    // qiv_delete_task has to report "id" before "confirm".
    EXPECT_EQ(validateToolArgs(c.tool, Json::parse(c.arguments)), c.problems) << c.tool << " " << c.arguments;
  }
  EXPECT_EQ(validateToolArgs("qiv_nope", Json::object()), std::vector<std::string>{"Unknown tool \"qiv_nope\"."});
  // A null counts as absent, also for a required argument.
  EXPECT_TRUE(validateToolArgs("qiv_update_task", Json::parse(R"({"id":"x","title":null})")).empty());
  // Here the null stands for a required argument, so exactly one problem comes back.
  EXPECT_EQ(validateToolArgs("qiv_get_task", Json::parse(R"({"id":null})")).size(), 1u);
}

// The published schemas, compiled by ajv, accept and refuse the same
// argument objects as our own check.
TEST(McpToolCatalogueTest, AjvAgreesWithTheCheckOnEveryCase) {
  Json input = Json::object();
  input["schemas"] = Json::object();
  // Schemas are keyed by tool name, so that each case below can name the one it is to be checked
  // against.
  for (const Json& tool : mcpToolDescriptors(false)) input["schemas"][tool["name"].get<std::string>()] = tool["inputSchema"];
  input["cases"] = Json::array();
  for (const ArgsCase& c : argsCases()) {
    input["cases"].push_back({{"tool", c.tool}, {"arguments", Json::parse(c.arguments)}});
  }
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's input.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("qiv-ajv-" + std::to_string(::getpid()) + ".json");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before the child process opens it.
  std::ofstream(file) << input.dump();
  // GLib splits this line into arguments without starting a shell, so env has to set NODE_PATH; a
  // bare assignment in front would be taken for the program's name.
  const std::string command = std::string("/usr/bin/env NODE_PATH=") + QIV_TEST_NODE_MODULES + " " + QIV_NODE + " " +
                              QIV_TEST_SUPPORT_DIR + "/node/validate_schemas.js " + file.string();
  gchar* out = nullptr;
  gint status = 0;
  ASSERT_TRUE(g_spawn_command_line_sync(command.c_str(), &out, nullptr, &status, nullptr));
  // Removed ahead of the checks on the status and the verdicts, which leave the test early when
  // they fail.
  std::filesystem::remove(file);
  std::string text = out ? out : "";
  g_free(out);
  ASSERT_EQ(status, 0) << text;
  Json verdicts = Json::parse(text);
  // Verdicts are matched to cases by position, so the counts must agree before the loop indexes
  // both.
  ASSERT_EQ(verdicts.size(), argsCases().size());
  for (std::size_t i = 0; i < argsCases().size(); ++i) {
    EXPECT_EQ(verdicts[i].get<bool>(), argsCases()[i].problems.empty())
        << argsCases()[i].tool << " " << argsCases()[i].arguments;
  }
}

}  // namespace
}  // namespace qiv::mcp
