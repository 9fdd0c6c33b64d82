// The set-up snippets as the agent clients' own readers take them: the TOML
// one by python's tomllib, the JSON one by jq, the command lines by shlex.
#include "presentation/widgets/dialogs/mcp_setup_snippets.h"

#include <gio/gio.h>

#include <algorithm>
#include <gtest/gtest.h>

namespace qiv {
namespace {

// Has the shape of a generated token, 32 lower-case hexadecimal digits, with nothing that a shell,
// TOML or JSON would have to escape.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef";

// Runs `argv` with `input` on its standard input; its standard output.
std::string pipeThrough(std::vector<std::string> argv, const std::string& input) {
  // The pointers refer into argv, which is taken by value to be writable and must not change while
  // they are in use. GLib finds the end of the list by the null pointer.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  GError* error = nullptr;
  // No shell is involved: each argument reaches the program as it stands, so the scripts below
  // need no extra quoting.
  GSubprocess* process = g_subprocess_newv(args.data(),
                                           static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                                                         G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                                           &error);
  // A program that cannot be started counts as a test failure and yields an empty text, so the
  // test goes on to its other checks.
  if (!process) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  char* out = nullptr;
  // Writes the input and reads the output side by side, so neither pipe can fill up and block the
  // other, and returns after the process has ended. The exit status is valid only for a normal
  // exit, which is therefore asked first.
  g_subprocess_communicate_utf8(process, input.c_str(), nullptr, &out, nullptr, &error);
  const bool ok = g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0;
  g_object_unref(process);
  std::string text = out ? out : "";
  g_free(out);
  EXPECT_TRUE(ok) << argv[0] << " refused:\n" << input;
  return text;
}

TEST(McpSetupSnippetsTest, EachClientReadsItsSnippet) {
  EXPECT_EQ(mcpEndpointUrl(8737), "http://127.0.0.1:8737/mcp");
  EXPECT_EQ(mcpSetupSnippet(McpClientHint::claudeCode, 8737, kToken),
            std::string("claude mcp add --scope user --transport http qiv http://127.0.0.1:8737/mcp --header "
                        "\"Authorization: Bearer ") + kToken + "\"");

  const std::string toml = pipeThrough(
      {"python3", "-c",
       "import sys, tomllib; d = tomllib.loads(sys.stdin.read())['mcp_servers']['qiv']; "
       "print(d['url']); print(d['http_headers']['Authorization'])"},
      mcpSetupSnippet(McpClientHint::codexCli, 9000, kToken));
  EXPECT_EQ(toml, std::string("http://127.0.0.1:9000/mcp\nBearer ") + kToken + "\n");

  const std::string json = mcpSetupSnippet(McpClientHint::openCode, 9000, kToken);
  // Pins the layout, which the JSON reader below would not notice.
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 11);
  EXPECT_EQ(pipeThrough({"jq", "-r", ".mcp.qiv | \"\\(.type) \\(.url) \\(.enabled) \\(.oauth) \\(.headers.Authorization)\""},
                        json),
            std::string("remote http://127.0.0.1:9000/mcp true false Bearer ") + kToken + "\n");

  // Joining the words with a bar makes their boundaries visible: the header must come out as one
  // argument although it contains a space.
  const std::string shlex = "import sys, shlex; print('|'.join(shlex.split(sys.stdin.read())))";
  EXPECT_EQ(pipeThrough({"python3", "-c", shlex}, mcpSetupSnippet(McpClientHint::claudeCode, 9000, kToken)),
            std::string("claude|mcp|add|--scope|user|--transport|http|qiv|http://127.0.0.1:9000/mcp|--header|"
                        "Authorization: Bearer ") + kToken + "\n");
  // The bridge's header has no space after the colon, unlike the one above.
  EXPECT_EQ(pipeThrough({"python3", "-c", shlex}, mcpStdioBridgeSnippet(9000, kToken)),
            std::string("npx|-y|mcp-remote|http://127.0.0.1:9000/mcp|--header|Authorization:Bearer ") + kToken + "\n");
}

TEST(McpSetupSnippetsTest, WithoutATokenTheSnippetsSaySo) {
  for (McpClientHint client : kMcpClientHints) {
    EXPECT_NE(mcpSetupSnippet(client, 8737, "").find("<enable the server first>"), std::string::npos);
  }
  // The closing quote in the search shows that the placeholder stands inside the quoted header,
  // where the token would be.
  EXPECT_NE(mcpStdioBridgeSnippet(8737, "").find("Bearer <enable the server first>\""), std::string::npos);
}

}  // namespace
}  // namespace qiv
