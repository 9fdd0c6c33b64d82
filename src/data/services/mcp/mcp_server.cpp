#include "data/services/mcp/mcp_server.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "core/async/next_idle.h"
#include "core/async/spawn.h"
#include "core/async/timer_source.h"
#include "core/async/worker_thread.h"
#include "core/utils/bounded_json.h"
#include "core/utils/utf16.h"
#include "data/services/mcp/mcp_task_api.h"
#include "data/services/mcp/mcp_tool_catalogue.h"

namespace qiv::mcp {

namespace {

// Set on a message whose headers passed the checks before the body.
constexpr const char* kCheckedKey = "qiv-mcp-checked";

// Every value of header `name` (one per header line), in order.
std::vector<std::string> headerValues(SoupMessageHeaders* headers, const char* name) {
  struct Collect {
    const char* name;
    std::vector<std::string> values;
  } collect{name, {}};
  soup_message_headers_foreach(
      headers,
      [](const char* headerName, const char* value, gpointer data) {
        auto* c = static_cast<Collect*>(data);
        if (g_ascii_strcasecmp(headerName, c->name) == 0) c->values.emplace_back(value);
      },
      &collect);
  return collect.values;
}

// An answer without a body. The body was drained before the handler ran.
void refuse(SoupServerMessage* message, guint status) {
  soup_server_message_set_status(message, status, nullptr);
  soup_message_headers_set_content_length(soup_server_message_get_response_headers(message), 0);
}

// Hands `text` to the library without a copy (an answer may be tens of
// megabytes).
void writeBody(SoupServerMessage* message, std::string text, guint status = SOUP_STATUS_OK) {
  soup_server_message_set_status(message, status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  soup_message_headers_replace(headers, "cache-control", "no-store");
  soup_message_headers_replace(headers, "content-type", "application/json; charset=utf-8");
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer data) { delete static_cast<std::string*>(data); }, owned);
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  soup_message_body_truncate(body);
  soup_message_body_append_bytes(body, bytes);
  g_bytes_unref(bytes);
}

void writeJson(SoupServerMessage* message, const Json& envelope, guint status = SOUP_STATUS_OK) {
  writeBody(message, McpProtocol::dump(envelope), status);
}

// The bytes of the tool texts an envelope carries.
std::size_t toolTextBytes(const Json& envelope) {
  const auto result = envelope.find("result");
  if (result == envelope.end() || !result->is_object()) return 0;
  const auto content = result->find("content");
  if (content == result->end() || !content->is_array()) return 0;
  std::size_t bytes = 0;
  for (const Json& item : *content) {
    const auto text = item.is_object() ? item.find("text") : item.end();
    if (text != item.end() && text->is_string()) bytes += text->get_ref<const std::string&>().size();
  }
  return bytes;
}

// The text of an envelope. A long tool text (escaped here a second time,
// being the tool's own JSON) takes seconds to write: that runs on a worker
// thread, resuming on the main loop; a short one is written at once.
Task<std::string> envelopeText(Json envelope) {
  if (toolTextBytes(envelope) < McpTaskApi::kWorkerNoteBytes) co_return McpProtocol::dump(envelope);
  co_return co_await onWorkerThread([envelope = std::move(envelope)] { return McpProtocol::dump(envelope); });
}

// The closest we can come to dropping a reply that failed half-way: an
// empty answer that ends the connection.
void closeResponse(SoupServerMessage* message) {
  refuse(message, SOUP_STATUS_INTERNAL_SERVER_ERROR);
  soup_message_headers_replace(soup_server_message_get_response_headers(message), "connection", "close");
}

Json toolResultObject(std::string text, bool isError) {
  Json item = Json::object();
  item["type"] = "text";
  item["text"] = std::move(text);
  Json result = Json::object();
  result["content"] = Json::array({item});
  result["isError"] = isError;
  return result;
}

}  // namespace

McpServer::McpServer() = default;

McpServer::~McpServer() {
  changeTimer_.disconnect();
  unbind();
}

Task<void> McpServer::configure(std::string databaseName, QivDatabase* database, bool enabled, int port,
                                bool readOnly, std::optional<std::string> token) {
  // Applied from the next main loop turn, not inside the caller: applying
  // notifies the server's listeners, and the caller is often one of them
  // (a provider rebuilding). Idle callbacks of one priority run in the order
  // they were added and binding finishes synchronously, so reconfigurations
  // apply one after the other in the order asked.
  LifetimeToken alive = lifetime_.token();
  co_await nextIdle();
  if (!alive.alive() || changesClosed_) co_return;
  try {
    applyConfiguration(std::move(databaseName), database, enabled, port, readOnly, std::move(token));
  } catch (const std::exception& error) {
    g_warning("agent server: reconfiguration failed: %s", error.what());
  }
  co_return;
}

void McpServer::applyConfiguration(std::string databaseName, QivDatabase* database, bool enabled, int port,
                                   bool readOnly, std::optional<std::string> token) {
  if (database == database_ && enabled == enabled_ && port == port_ && token == token_ && readOnly == readOnly_ &&
      databaseName == databaseName_) {
    return;
  }
  if (database != database_) api_ = database ? std::make_unique<McpTaskApi>(*database) : nullptr;
  database_ = database;
  enabled_ = enabled;
  port_ = port;
  token_ = std::move(token);
  readOnly_ = readOnly;
  databaseName_ = std::move(databaseName);

  if (!enabled_ || !database_ || !token_ || token_->empty()) {
    unbind();
  } else if (!listener_ || port_ != boundPort_) {
    unbind();
    bind();
  }
  notify();
}

void McpServer::bind() {
  HttpListener::Handlers handlers;
  handlers.onRequest = [this](SoupServerMessage* message, GHashTable*) { onRequest(message); };
  // The checks that need no body answer from the headers: a client without
  // the token holds no connection while it sends a body, however slowly.
  handlers.refuseFromHeaders = [this](SoupServerMessage* message) -> std::optional<HttpListener::Refusal> {
    const std::optional<guint> status = refusalBeforeBody(message);
    if (!status) {
      g_object_set_data(G_OBJECT(message), kCheckedKey, GINT_TO_POINTER(1));
      return std::nullopt;
    }
    HttpListener::Refusal refusal;
    refusal.status = static_cast<int>(*status);
    return refusal;
  };
  // A listener that fails must not leave the page saying "Listening" while
  // nothing is served.
  handlers.onFailed = [this] {
    unbind();
    lastBindError_ = "The listener stopped accepting connections.";
    notify();
  };
  HttpListenerOptions options;
  // Loopback only: agents on this machine, never the network.
  options.address = "127.0.0.1";
  options.port = port_;
  options.maxBodyBytes = kMaxBodyBytes;
  options.requestTimeout = requestTimeout_;
  try {
    http_ = std::make_unique<HttpListener>(std::move(options), std::move(handlers));
  } catch (const std::exception& error) {
    lastBindError_ = error.what();
    listener_ = nullptr;
    boundPort_ = 0;
    return;
  }
  listener_ = http_->server();
  boundPort_ = http_->port();
  lastBindError_.reset();
}

void McpServer::unbind() {
  listener_ = nullptr;
  boundPort_ = 0;
  http_.reset();
}

void McpServer::dispose() {
  changeTimer_.disconnect();
  unbind();
  changesClosed_ = true;
  stateChanged_.clear();
  changes_.clear();
}

std::string McpServer::instructions() const {
  std::string text = "Hierarchical outline from ";
  text += databaseName_.empty() ? std::string("the open Qiv database") : "the Qiv database '" + databaseName_ + "'";
  text +=
      ". Task ids are UUIDs that are stable across the user's devices \u2014 store those rather than titles or "
      "positions. Note bodies are rich text and are read and written here as plain text. There is no done or "
      "completed flag: tasks are organised, not checked off. The user can exclude branches of the outline from this "
      "server; anything excluded is simply absent here, so a task the user describes but no tool can find is theirs "
      "to unhide in the app.";
  if (readOnly_) text += " This server is in read-only mode.";
  return text;
}

// --- Requests ----------------------------------------------------------------

void McpServer::onRequest(SoupServerMessage* message) {
  try {
    handle(message);
  } catch (const std::exception&) {
    closeResponse(message);
  }
}

bool McpServer::originAllowed(SoupServerMessage* message) const {
  std::vector<std::string> origins = headerValues(soup_server_message_get_request_headers(message), "origin");
  if (origins.empty()) return true;
  if (origins.size() > 1) return false;
  GUri* uri = g_uri_parse(origins.front().c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  const char* rawHost = g_uri_get_host(uri);
  std::string host = rawHost ? rawHost : "";
  g_uri_unref(uri);
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return g_ascii_tolower(c); });
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

bool McpServer::authorized(SoupServerMessage* message) const {
  if (!token_ || token_->empty()) return false;
  std::vector<std::string> values =
      headerValues(soup_server_message_get_request_headers(message), "authorization");
  if (values.size() != 1) return false;
  const std::string& value = values.front();
  static constexpr std::string_view kScheme = "Bearer ";
  if (value.compare(0, kScheme.size(), kScheme) != 0) return false;
  // Compared without stopping early, so the time taken tells nothing about
  // how much of the token was right.
  const std::u16string given = toUtf16(std::string_view(value).substr(kScheme.size()));
  const std::u16string expected = toUtf16(*token_);
  if (given.size() != expected.size()) return false;
  char16_t difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i) difference |= given[i] ^ expected[i];
  return difference == 0;
}

std::optional<guint> McpServer::refusalBeforeBody(SoupServerMessage* message) {
  const char* path = g_uri_get_path(soup_server_message_get_uri(message));
  if (!path || (std::strcmp(path, "/mcp") != 0 && std::strcmp(path, "/mcp/") != 0)) return SOUP_STATUS_NOT_FOUND;
  if (!originAllowed(message)) return SOUP_STATUS_FORBIDDEN;
  if (!authorized(message)) {
    ++rejectedCount_;
    notify();
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "www-authenticate", "Bearer");
    return SOUP_STATUS_UNAUTHORIZED;
  }
  lastRequestAt_ = std::chrono::system_clock::now();
  notify();

  const char* method = soup_server_message_get_method(message);
  if (std::strcmp(method, "DELETE") == 0) return SOUP_STATUS_NO_CONTENT;
  if (std::strcmp(method, "POST") != 0) {
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "allow", "POST, DELETE");
    return SOUP_STATUS_METHOD_NOT_ALLOWED;
  }
  return std::nullopt;
}

void McpServer::handle(SoupServerMessage* message) {
  // Checked from its headers already, as every request the listener reads.
  if (!g_object_get_data(G_OBJECT(message), kCheckedKey)) {
    if (const std::optional<guint> refused = refusalBeforeBody(message)) {
      refuse(message, *refused);
      return;
    }
  }

  auto* body = HttpListener::bodyOf(message);
  if (body && body->tooLarge) {
    refuse(message, SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE);
    return;
  }
  const std::string text = sanitizeUtf8(body ? body->bytes : std::string());
  Json request = parseBoundedJson<Json>(text);
  if (request.is_discarded()) {
    const std::string why = isWellFormedJson(text) ? "JSON nested too deeply: at most " +
                                                         std::to_string(kMaxJsonDepth) +
                                                         " levels of arrays and objects are read."
                                                   : std::string("Invalid JSON.");
    writeJson(message, McpProtocol::error(nullptr, -32700, why), SOUP_STATUS_BAD_REQUEST);
    return;
  }
  if (request.is_array()) {
    writeJson(message, McpProtocol::error(nullptr, -32600, "JSON-RPC batching is not supported."),
              SOUP_STATUS_BAD_REQUEST);
    return;
  }
  if (!request.is_object()) {
    writeJson(message, McpProtocol::error(nullptr, -32600, "Expected a JSON-RPC request object."),
              SOUP_STATUS_BAD_REQUEST);
    return;
  }
  if (!request.contains("id")) {
    refuse(message, SOUP_STATUS_ACCEPTED);
    return;
  }

  // The dispatch may wait (a write first flushes the note editor, a long
  // answer is made beside the loop): then the message is held paused until
  // its envelope is ready. One that finishes at once is answered here,
  // without pausing.
  auto exchange = std::make_shared<Exchange>();
  exchange->message = message;
  g_object_ref(message);
  spawn([this, alive = lifetime_.token(), exchange, request = std::move(request)]() mutable -> Task<void> {
    try {
      Json envelope = co_await dispatch(std::move(request));
      exchange->body = co_await envelopeText(std::move(envelope));
    } catch (const std::exception&) {
    }
    exchange->done = true;
    if (!exchange->paused) co_return;
    // A message of a listener that was closed meanwhile has lost its
    // connection: it is let go without an answer.
    if (alive.alive() && exchange->origin && exchange->origin == listener_) {
      answer(*exchange);
      soup_server_message_unpause(exchange->message);
    }
  });
  if (exchange->done) {
    answer(*exchange);
    return;
  }
  exchange->paused = true;
  exchange->origin = listener_;
  if (exchange->origin) g_object_ref(exchange->origin);
  soup_server_message_pause(message);
}

McpServer::Exchange::~Exchange() {
  g_object_unref(message);
  if (origin) g_object_unref(origin);
}

void McpServer::answer(Exchange& exchange) {
  if (exchange.body) {
    writeBody(exchange.message, std::move(*exchange.body));
  } else {
    closeResponse(exchange.message);
  }
}

Task<Json> McpServer::dispatch(Json request) {
  Json id = request.contains("id") ? std::move(request["id"]) : Json(nullptr);
  auto method = request.find("method");
  if (method == request.end() || !method->is_string()) {
    co_return McpProtocol::error(id, -32600, "Missing \"method\".");
  }
  const std::string name = method->get<std::string>();
  Json params = request.contains("params") ? std::move(request["params"]) : Json(nullptr);
  if (name == "initialize") {
    Json capabilities = Json::object();
    capabilities["tools"] = Json::object({{"listChanged", false}});
    Json serverInfo = Json::object();
    serverInfo["name"] = "qiv";
    serverInfo["version"] = "1.3.0";
    Json result = Json::object();
    result["protocolVersion"] =
        McpProtocol::negotiateVersion(params.is_object() && params.contains("protocolVersion")
                                          ? params["protocolVersion"]
                                          : Json(nullptr));
    result["capabilities"] = std::move(capabilities);
    result["serverInfo"] = std::move(serverInfo);
    result["instructions"] = instructions();
    co_return McpProtocol::result(id, std::move(result));
  }
  if (name == "ping") co_return McpProtocol::result(id, Json::object());
  if (name == "tools/list") {
    Json result = Json::object();
    result["tools"] = mcpToolDescriptors(readOnly_);
    co_return McpProtocol::result(id, std::move(result));
  }
  if (name == "tools/call") co_return co_await callTool(std::move(id), std::move(params));
  co_return McpProtocol::error(id, -32601, "Unknown method \"" + name + "\".");
}

Task<Json> McpServer::callTool(Json id, Json params) {
  if (!params.is_object()) co_return McpProtocol::error(id, -32602, "Expected an object for \"params\".");
  auto nameIt = params.find("name");
  if (nameIt == params.end() || !nameIt->is_string()) {
    co_return McpProtocol::error(id, -32602, "Expected a tool name in \"params.name\".");
  }
  const std::string name = nameIt->get<std::string>();
  auto argsIt = params.find("arguments");
  Json arguments = (argsIt != params.end() && argsIt->is_object()) ? std::move(*argsIt) : Json::object();

  const auto noDatabase = [&] {
    return McpProtocol::result(
        id, toolResultObject(
                "No Qiv database is open. The user has to unlock one before the outline can be read.", true));
  };
  if (!api_) co_return noDatabase();

  LifetimeToken alive = lifetime_.token();
  if (isWriteTool(name) && beforeWrite) {
    try {
      std::function<Task<void>()> hook = beforeWrite;
      co_await hook();
    } catch (...) {
      // A note that could not be flushed does not stop the agent's write.
    }
    if (!alive.alive()) co_return McpProtocol::error(id, -32603, "The server is shutting down.");
    // The store may have changed while the editor saved: use the current one.
    if (!api_) co_return noDatabase();
  }
  McpToolResult result = co_await api_->call(name, std::move(arguments), readOnly_);
  if (!alive.alive()) co_return McpProtocol::error(id, -32603, "The server is shutting down.");
  if (result.changed) scheduleChanged();
  co_return McpProtocol::result(id, toolResultObject(std::move(result.text), result.isError));
}

void McpServer::scheduleChanged() {
  lastChangeAt_ = now();
  if (!changeTimer_.connected()) armChangeTimer(kChangeDebounce);
}

void McpServer::armChangeTimer(std::chrono::milliseconds delay) {
  changeTimer_ = startTimer(std::max(delay, std::chrono::milliseconds(1)), sigc::mem_fun(*this, &McpServer::onChangeTimer));
}

// The burst has ended once the clock has passed the debounce since its last
// write; a timer that wakes earlier (a later write moved the end) sleeps on.
bool McpServer::onChangeTimer() {
  const auto quiet = now() - lastChangeAt_;
  if (quiet < kChangeDebounce) {
    armChangeTimer(std::chrono::ceil<std::chrono::milliseconds>(kChangeDebounce - quiet));
    return false;
  }
  changeTimer_.disconnect();
  if (!changesClosed_) changes_.emit();
  return false;
}

}  // namespace qiv::mcp
