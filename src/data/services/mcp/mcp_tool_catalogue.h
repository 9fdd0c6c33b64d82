// The seven tools the agent server offers: their names, the descriptions
// agents read, behaviour hints and argument schemas, and the argument check
// every call passes before it runs. The texts are part of the interface
// (agents act on them), so they stand here exactly as agents see them.
// Pure functions over one constant table; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qiv::mcp {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 3> kReadTools = {"qiv_search_tasks", "qiv_get_tree", "qiv_get_task"};
inline constexpr std::array<std::string_view, 4> kWriteTools = {"qiv_create_task", "qiv_update_task", "qiv_move_task",
                                                                "qiv_delete_task"};

bool isReadTool(std::string_view name);
bool isWriteTool(std::string_view name);

// The descriptors in catalogue order ({"name", "description",
// ["annotations",] "inputSchema"}); only the three read tools when
// `readOnly`.
Json mcpToolDescriptors(bool readOnly);

// The "inputSchema" of tool `name`; nullopt for a name outside the catalogue.
std::optional<Json> mcpInputSchema(std::string_view name);

// The problems with a call's arguments, in the order found (required
// arguments first, then each argument in the order sent); empty when the
// call may run. `arguments` is the call's arguments object. Null values
// count as absent; defaults are not filled in.
std::vector<std::string> validateToolArgs(std::string_view name, const Json& arguments);

}  // namespace qiv::mcp
