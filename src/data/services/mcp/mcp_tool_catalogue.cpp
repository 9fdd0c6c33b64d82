/*
 * Describes the agent tools once, as JSON schemas, and uses that same description both to list
 * them and to check the arguments of a call. The catalogue is built on first use and then shared:
 * mcpToolDescriptors copies out the entries that suit the mode, and validateToolArgs looks up a
 * tool's schema and compares the arguments with it. A change to a property therefore alters what
 * clients see and what is accepted at the same time. Defaults are advertised here but not filled
 * in; the handlers apply their own.
 */
#include "data/services/mcp/mcp_tool_catalogue.h"

#include <algorithm>
#include <cstdio>

#include "core/utils/utf16.h"

namespace qiv::mcp {

namespace {

// The object keeps insertion order, so clients see the type, then the constraints, then the
// description.
Json property(std::string_view type, Json constraints, std::string_view description) {
  Json p = Json::object();
  p["type"] = type;
  for (auto& [key, value] : constraints.items()) p[key] = value;
  p["description"] = description;
  return p;
}

Json schema(Json properties, std::vector<std::string> required) {
  Json s = Json::object();
  s["type"] = "object";
  s["properties"] = std::move(properties);
  // Left out when empty, so code that reads a schema has to supply an empty list itself, as
  // validateToolArgs does.
  if (!required.empty()) s["required"] = required;
  // Tells clients what validateToolArgs enforces: an argument outside the properties is refused.
  s["additionalProperties"] = false;
  return s;
}

// Tools without annotations get no such key at all, rather than an empty or null one.
Json tool(std::string_view name, std::string_view description, std::optional<Json> annotations, Json inputSchema) {
  Json t = Json::object();
  t["name"] = name;
  t["description"] = description;
  if (annotations) t["annotations"] = *annotations;
  t["inputSchema"] = std::move(inputSchema);
  return t;
}

// The first control character of `text` other than tab and line feed (C0,
// DEL or C1), as "U+XXXX"; none when there is none. Such a character in a
// stored title or note is text the outline cannot show: a U+0000 ends the
// title there, while search and the tools still see what follows it.
std::optional<std::string> firstControlCharacter(const std::string& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed, in which case the bytes of non-ASCII letters would be negative and
    // pass for control characters in the test below.
    const auto byte = static_cast<unsigned char>(text[i]);
    int code = -1;
    // Carriage return is among the refused characters, so text with CR LF line ends is reported as
    // U+000D.
    if ((byte < 0x20 && byte != '\t' && byte != '\n') || byte == 0x7f) {
      code = byte;
    } else if (byte == 0xc2 && i + 1 < text.size()) {
      // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
      const auto next = static_cast<unsigned char>(text[i + 1]);
      // For a C2 lead byte the code point equals the second byte: C2 85 is U+0085 and is reported,
      // while C2 A9 is U+00A9, an ordinary sign, and passes.
      if (next >= 0x80 && next <= 0x9f) code = next;
    }
    if (code < 0) continue;
    // Codes here go up to U+009F, so the name takes six characters and a terminator, which fits in
    // eight.
    char name[8];
    std::snprintf(name, sizeof name, "U+%04X", code);
    return std::string(name);
  }
  return std::nullopt;
}

// The arguments whose text is stored as a title or a note.
bool isStoredText(std::string_view key) { return key == "title" || key == "content" || key == "appendContent"; }

// Filling the object key by key makes the result an object for any items, without leaning on how
// the JSON library tells arrays from objects in a brace list.
Json constraints(std::initializer_list<std::pair<const char*, Json>> items) {
  Json c = Json::object();
  for (const auto& [key, value] : items) c[key] = value;
  return c;
}

// Initialised on the first call, which the language makes thread-safe, and handed out by
// reference. Callers copy what they return.
const Json& catalogue() {
  static const Json tools = [] {
    const Json none = Json::object();
    const Json readOnlyHint = constraints({{"readOnlyHint", true}});
    Json list = Json::array();

    Json search = Json::object();
    // An empty needle is found at position 0 of any text, so the search handler relies on this
    // bound to keep an empty query from matching every candidate.
    search["query"] = property("string", constraints({{"minLength", 1}}),
                               "Text to find. All whitespace-separated words must appear.");
    // The default of 20 is repeated in searchTasks, which is where it takes effect; change both
    // together.
    search["limit"] = property("integer", constraints({{"minimum", 1}, {"maximum", 100}, {"default", 20}}),
                               "Maximum number of results.");
    list.push_back(tool("qiv_search_tasks",
                        "Search the outline for tasks whose title or note body contains every word in the query. "
                        "Returns matching tasks with a snippet and the path of ancestor titles.",
                        readOnlyHint, schema(std::move(search), {"query"})));

    Json tree = Json::object();
    tree["rootId"] = property("string", none, "worldId of the task to start from. Omit for the top level.");
    // The maximum also bounds how deep buildLevel recurses. The default of 3 is repeated in
    // getTree and has to stay the same there.
    tree["depth"] = property("integer", constraints({{"minimum", 1}, {"maximum", 10}, {"default", 3}}),
                             "How many levels below the root to include.");
    tree["includeContent"] = property("boolean", constraints({{"default", false}}),
                                      "Include each task note body as plain text. Expensive on large trees; prefer "
                                      "qiv_get_task for a single note.");
    list.push_back(tool("qiv_get_tree",
                        "Read the outline structure as nested tasks. Returns ids and titles; a node cut off by the "
                        "depth or size limit is marked truncated, which is the cue to call again with that node as "
                        "rootId.",
                        readOnlyHint, schema(std::move(tree), {})));

    Json get = Json::object();
    get["id"] = property("string", none, "worldId of the task.");
    list.push_back(tool("qiv_get_task",
                        "Read one task: its title, note body as plain text, ancestor path, children and attachment "
                        "count. There is no done or completed flag in this outline \u2014 tasks are not checked off.",
                        readOnlyHint, schema(std::move(get), {"id"})));

    Json create = Json::object();
    // Has no minimum length, so an empty title is accepted; messages and ancestor paths then show
    // it as (untitled).
    create["title"] = property("string", none, "Title of the new task.");
    create["parentId"] = property("string", none, "worldId of the parent. Omit to create at the top level.");
    create["content"] = property("string", none, "Note body, as plain text.");
    create["afterId"] = property("string", none, "worldId of the sibling to insert after. Omit to append last.");
    list.push_back(tool("qiv_create_task",
                        "Create a task, optionally under a parent and at a chosen position among its siblings.",
                        std::nullopt, schema(std::move(create), {"title"})));

    Json update = Json::object();
    update["id"] = property("string", none, "worldId of the task.");
    update["title"] = property("string", none, "New title.");
    update["content"] = property(
        "string", none, "Replace the whole note body with this plain text. Cannot be combined with appendContent.");
    update["appendContent"] = property(
        "string", none, "Append this plain text to the end of the note body. Cannot be combined with content.");
    update["force"] = property("boolean", constraints({{"default", false}}),
                               "Permit a content write that flattens a formatted note.");
    list.push_back(tool("qiv_update_task",
                        "Change a task title or note body. Note bodies are rich text; writing content replaces the "
                        "whole body with plain text, discarding any formatting and inline images, so a task that is "
                        "not already plain is refused unless force is set. Check contentIsPlain from qiv_get_task "
                        "first.",
                        std::nullopt, schema(std::move(update), {"id"})));

    Json move = Json::object();
    move["id"] = property("string", none, "worldId of the task to move.");
    move["parentId"] = property("string", none, "worldId of the new parent. Omit to keep the current parent.");
    move["moveToRoot"] = property("boolean", constraints({{"default", false}}),
                                  "Move to the top level. Cannot be combined with parentId.");
    move["afterId"] = property("string", none,
                               "worldId of the sibling to place it after. Omit to append last among the new siblings.");
    list.push_back(tool("qiv_move_task",
                        "Move a task to a different parent, a different position among its siblings, or both.",
                        std::nullopt, schema(std::move(move), {"id"})));

    Json del = Json::object();
    del["id"] = property("string", none, "worldId of the task.");
    // Required, yet false passes validation: deleteTask then refuses and says how many tasks lie
    // underneath. Leaving it out or sending null is reported as a missing argument instead.
    del["confirm"] = property("boolean", none,
                              "Must be true. Deleting a task also deletes every task under it.");
    list.push_back(tool("qiv_delete_task",
                        "Delete a task and everything underneath it. The deletion cascades to the whole subtree, so "
                        "check what is under the task first. This is a soft delete: the rows stay in the database "
                        "and the user can recover them, so there is no need to warn about permanent loss. Refused "
                        "when the subtree contains content the user has excluded from agent access.",
                        constraints({{"destructiveHint", true}, {"idempotentHint", false}}),
                        schema(std::move(del), {"id", "confirm"})));
    return list;
  }();
  return tools;
}

std::string inQuotes(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

bool isReadTool(std::string_view name) {
  return std::find(kReadTools.begin(), kReadTools.end(), name) != kReadTools.end();
}

bool isWriteTool(std::string_view name) {
  return std::find(kWriteTools.begin(), kWriteTools.end(), name) != kWriteTools.end();
}

Json mcpToolDescriptors(bool readOnly) {
  Json list = Json::array();
  for (const Json& entry : catalogue()) {
    // Keeps the tools known to read rather than dropping those known to write, so an entry in
    // neither list stays out of a read-only listing.
    if (readOnly && !isReadTool(entry["name"].get<std::string>())) continue;
    list.push_back(entry);
  }
  return list;
}

// Returns a copy, so callers may change it without touching the shared catalogue; an unknown name
// gives nothing.
std::optional<Json> mcpInputSchema(std::string_view name) {
  for (const Json& entry : catalogue()) {
    if (entry["name"].get<std::string>() == name) return entry["inputSchema"];
  }
  return std::nullopt;
}

// Gathers the problems instead of stopping at the first, so an agent can correct them in one go;
// an empty list means the arguments are accepted. Null counts as absent: missing for a required
// argument, omitted for an optional one.
std::vector<std::string> validateToolArgs(std::string_view name, const Json& arguments) {
  std::optional<Json> found = mcpInputSchema(name);
  if (!found) return {"Unknown tool \"" + std::string(name) + "\"."};
  const Json properties = found->value("properties", Json::object());
  const Json required = found->value("required", Json::array());
  const bool isObject = arguments.is_object();

  std::vector<std::string> problems;
  for (const Json& key : required) {
    const std::string k = key.get<std::string>();
    // The order of the tests matters. Indexing a constant JSON object by an absent key is
    // undefined, and indexing something that is not an object throws, so both are ruled out before
    // the value is read.
    if (!isObject || !arguments.contains(k) || arguments[k].is_null()) {
      problems.push_back("Missing required argument " + inQuotes(k) + ".");
    }
  }
  // Arguments that are not an object have nothing further to check. For qiv_get_tree, which
  // requires nothing, the list is empty here, and its argument readers fall back to their
  // defaults.
  if (!isObject) return problems;

  for (const auto& [key, value] : arguments.items()) {
    if (!properties.contains(key)) {
      std::string expected;
      // Lists the accepted names in catalogue order, so the message alone is enough to correct a
      // misspelt argument.
      for (const auto& [propertyName, unused] : properties.items()) {
        if (!expected.empty()) expected += ", ";
        expected += propertyName;
      }
      problems.push_back("Unknown argument " + inQuotes(key) + ". Expected any of: " + expected + ".");
      continue;
    }
    // A null for a required argument was already reported above, so skipping it here avoids a
    // second message.
    if (value.is_null()) continue;
    const Json& p = properties[key];
    const std::string type = p["type"].get<std::string>();
    if (type == "string") {
      if (!value.is_string()) {
        problems.push_back(inQuotes(key) + " must be a string.");
      } else if (p.contains("minLength") &&
                 utf16Length(value.get_ref<const std::string&>()) < p["minLength"].get<std::size_t>()) {
        problems.push_back(inQuotes(key) + " must not be empty.");
      } else if (isStoredText(key)) {
        if (const std::optional<std::string> control = firstControlCharacter(value.get_ref<const std::string&>())) {
          problems.push_back(inQuotes(key) + " contains the control character " + *control +
                             ", which the outline cannot show. Titles and notes take text, tab and line feed only.");
        }
      }
    } else if (type == "integer") {
      // Judges the JSON type and not the value: 20 passes, while 20.0 and a quoted 20 are refused.
      if (!value.is_number_integer()) {
        problems.push_back(inQuotes(key) + " must be an integer.");
        continue;
      }
      // An unsigned value above the signed range is above every maximum here.
      const bool huge = value.is_number_unsigned() && value.get<std::uint64_t>() > INT64_MAX;
      // Read directly as signed, 9223372036854775808 would turn negative and be reported as below
      // the minimum. Clamped to the largest signed value, it gets the message about the maximum.
      const std::int64_t n = huge ? INT64_MAX : value.get<std::int64_t>();
      if (p.contains("minimum") && n < p["minimum"].get<std::int64_t>()) {
        problems.push_back(inQuotes(key) + " must be at least " + std::to_string(p["minimum"].get<std::int64_t>()) + ".");
      } else if (p.contains("maximum") && n > p["maximum"].get<std::int64_t>()) {
        problems.push_back(inQuotes(key) + " must be at most " + std::to_string(p["maximum"].get<std::int64_t>()) + ".");
      }
    } else if (type == "boolean") {
      // Refuses 0, 1 and quoted words. Without this check boolArg would quietly use its fallback,
      // and a quoted true for confirm would count as false.
      if (!value.is_boolean()) problems.push_back(inQuotes(key) + " must be true or false.");
    }
  }
  return problems;
}

}  // namespace qiv::mcp
