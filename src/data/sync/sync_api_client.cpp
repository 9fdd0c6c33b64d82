/*
 * Talks to the relay over HTTP through coroutines that share one libsoup session, one cancel token
 * and two bearer tokens. Authenticated calls build a Request and pass it to request(), which wraps
 * send() with token renewal and a status check. Login, registration, refresh and the health check
 * use send() directly, so renewal cannot call itself. JSON answers go through parsers that throw
 * SyncFormatError on a wrong shape; the static ones also serve other callers. Renewal needs a
 * refresh token, so login() comes first, and nothing can be sent after dispose().
 */
#include "data/sync/sync_api_client.h"

#include <libsoup/soup.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <nlohmann/json.hpp>

#include "core/utils/bounded_json.h"
#include "core/utils/glib_ptr.h"
#include "core/utils/hashing.h"
#include "data/database/sql_error.h"
#include "data/sync/sync_format_error.h"

namespace qiv {

namespace {

using Json = nlohmann::ordered_json;


std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Serialises `json` to the bytes of a request body. dump() throws on text that is not valid UTF-8,
// so such a value fails here, before anything is sent.
std::vector<std::uint8_t> jsonBody(const Json& json) {
  const std::string text = json.dump();
  return {text.begin(), text.end()};
}

// Parses a relay answer or throws; `what` names the call in the error text. The cut-off check runs
// only after parsing has failed, and it decides between a SyncNetworkError for a broken connection
// and a SyncFormatError for an answer that is simply not JSON.
Json parseJson(const RelayResponse& response, const char* what) {
  Json json = parseBoundedJson<Json>(response.body);
  if (!json.is_discarded()) return json;
  // An answer whose length the relay did not declare ends where the
  // connection closed; JSON that stops short was cut there, not garbled.
  const std::string_view body(reinterpret_cast<const char*>(response.body.data()), response.body.size());
  if (jsonStopsShort(body)) {
    throw SyncNetworkError(std::string("The sync server's answer to ") + what +
                           " broke off: the connection was cut before it was complete");
  }
  throw SyncFormatError(std::string("Relay answer to ") + what + " is not JSON");
}

// Missing and null both read as 0, but a present value of another type throws: 5 is accepted,
// while "5" and 5.0 are format errors.
std::int64_t intOrZero(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw SyncFormatError(std::string("Relay \"") + key + "\" must be an integer");
  return it->get<std::int64_t>();
}

// The text counterpart of intOrZero: missing or null gives an empty string, any other non-string
// value throws.
std::string textOrEmpty(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  if (!it->is_string()) throw SyncFormatError(std::string("Relay \"") + key + "\" must be a string");
  return it->get<std::string>();
}

bool isLoopbackHost(std::string host) {
  host = lower(std::move(host));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  GInetAddress* address = g_inet_address_new_from_string(host.c_str());
  if (!address) return false;
  const bool loopback = g_inet_address_get_is_loopback(address);
  g_object_unref(address);
  return loopback;
}

// Overwrites the characters before the string is released. OPENSSL_cleanse is used because a
// compiler may drop an ordinary overwrite of memory that is about to be freed. Afterwards the
// optional is empty, so hasAccessToken() and hasRefreshToken() report false.
void wipe(std::optional<std::string>& secret) {
  if (secret) OPENSSL_cleanse(secret->data(), secret->size());
  secret.reset();
}

}  // namespace

std::string_view packetUploadResultName(PacketUploadResult result) {
  return result == PacketUploadResult::stored ? "stored" : "alreadyHeld";
}

// One HTTP call held by value. send() only reads it, so request() can send the same object a
// second time after renewing the tokens.
struct SyncApiClient::Request {
  std::string method;
  std::string path;
  bool auth = false;         // "Authorization: Bearer <access token>"
  bool jsonAccept = false;   // JSON auth: "Content-Type: application/json" without a body
  std::optional<std::string> contentType;
  std::optional<std::vector<std::uint8_t>> body;
  std::vector<std::pair<std::string, std::string>> extraHeaders;  // after the body's Content-Type
  // True by default, so a new call gets the transport check unless it opts out, as the health
  // check does.
  bool secret = true;        // carries a password or a token: https or loopback only
};

SyncApiClient::SyncApiClient(SyncConfig config, Options options)
    : config_(std::move(config)), options_(options) {
  // The property list is a C variadic call: the counts are cast to guint because nothing converts
  // them to the property's type, and the null pointer ends the list.
  session_ = soup_session_new_with_options("timeout", static_cast<guint>(options_.ioTimeout.count()), "idle-timeout",
                                           static_cast<guint>(options_.idleTimeout.count()), "user-agent", "qiv",
                                           nullptr);
}

SyncApiClient::~SyncApiClient() {
  dispose();
  wipe(accessToken_);
  wipe(refreshToken_);
}

// Aborts what is still running on the session and gives up the client's reference. A second call,
// such as the destructor's after an explicit one, returns at the null check. The tokens are left
// alone here; the destructor or clearTokens() wipes them.
void SyncApiClient::dispose() {
  if (!session_) return;
  soup_session_abort(session_);
  g_object_unref(session_);
  session_ = nullptr;
}

void SyncApiClient::clearTokens() {
  wipe(accessToken_);
  wipe(refreshToken_);
}

// Throws unless the configured URL is https, or http to a loopback host. The exceptions carry
// status 0, which request() does not mistake for a refusal by the relay. An unset URL becomes an
// empty string and fails as invalid.
void SyncApiClient::checkTransport() const {
  const std::string base = config_.serverUrl.value_or("");
  GUri* uri = g_uri_parse(base.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) throw SyncApiException("The sync server URL is not a valid URL", 0);
  // GLib owns the scheme and host texts, so both are copied before the unref below frees them.
  const std::string scheme = lower(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  g_uri_unref(uri);
  if (scheme == "https") return;
  if (scheme == "http" && isLoopbackHost(host)) return;
  if (scheme == "http") {
    throw SyncApiException(
        "Refusing to send the sync password or tokens over plain http to another computer; use an https:// server "
        "URL",
        0);
  }
  throw SyncApiException("The sync server URL must start with https://", 0);
}

// Builds and sends one message without judging the status, so callers receive 4xx and 5xx answers
// as ordinary responses. `request` is held by reference across the suspension and must outlive the
// awaited task.
Task<RelayResponse> SyncApiClient::send(const Request& request) {
  if (!session_) throw StateError("The relay client was disposed");
  if (request.secret) checkTransport();
  const std::string url = config_.serverUrl.value_or("") + request.path;
  // The encoded flag keeps percent escapes as they are written. Without it the query that
  // changesQuery() has escaped would be decoded while parsing.
  GUriPtr uri(g_uri_parse(url.c_str(), G_URI_FLAGS_ENCODED, nullptr));
  if (!uri) throw SyncApiException("The sync server URL is not a valid URL", 0);
  GObjectPtr<SoupMessage> message(soup_message_new_from_uri(request.method.c_str(), uri.get()));
  SoupMessageHeaders* headers = soup_message_get_request_headers(message.get());
  if (request.auth) {
    // The token is read at send time, so a resend after a refresh carries the new one. Without a
    // token the header still goes out, with nothing after "Bearer ".
    soup_message_headers_append(headers, "Authorization", ("Bearer " + accessToken_.value_or("")).c_str());
  }
  if (request.body) {
    // g_bytes_new copies the body, so the Request keeps its own bytes for a possible resend. The
    // unref drops only this function's reference; the message holds its own.
    GBytes* bytes = g_bytes_new(request.body->data(), request.body->size());
    soup_message_set_request_body_from_bytes(message.get(), request.contentType ? request.contentType->c_str() : nullptr,
                                             bytes);
    g_bytes_unref(bytes);
  } else if (request.contentType) {
    // With a body, libsoup sets Content-Type from the call above. This branch covers requests that
    // name a type but have no body, so the header is not added twice.
    soup_message_headers_append(headers, "Content-Type", request.contentType->c_str());
  }
  for (const auto& [name, value] : request.extraHeaders) soup_message_headers_append(headers, name.c_str(), value.c_str());

  // The limit is shown in MiB by shifting: 268435456 >> 20 gives 256.
  co_return co_await sendAndReadAnswer(
      session_, message.get(), options_.maxResponseBytes,
      {"The sync server", "The sync server",
       "The sync server's answer is larger than " + std::to_string(options_.maxResponseBytes >> 20) + " MiB"},
      cancel_);
}

// Sends, and on a 401 renews the tokens and sends once more. The longest path is four sends: the
// call (401), the refresh (refused), the login with the stored password, and the call again. A
// second 401 on the resend is not retried; it falls through to the status check at the end.
// `request` is taken by value so that it lives in this coroutine's frame for both sends.
Task<RelayResponse> SyncApiClient::request(Request request, std::vector<int> allowed) {
  RelayResponse response = co_await send(request);
  if (response.status == 401 && refreshToken_) {
    // A coroutine may not co_await inside a catch handler, so the handlers only set flags and the
    // login happens after they have ended. `refusedAgain` below follows the same pattern.
    bool loginAgain = false;
    try {
      co_await refreshAccessToken();
    } catch (const SyncApiException& refused) {
      // Only a refusal means the tokens are dead; a relay that is down or
      // failing keeps them for the next run.
      if (refused.statusCode() < 400 || refused.statusCode() >= 500) throw;
      clearTokens();
      // A relay that restarted has forgotten every token it gave, not the
      // account: the stored password gets new ones within this run.
      if (!config_.password || config_.password->empty()) throw SyncApiException("Authentication failed", 401);
      loginAgain = true;
    }
    if (loginAgain) {
      bool refusedAgain = false;
      try {
        co_await login();
      } catch (const SyncApiException& refused) {
        // Same split as for the refresh: only 4xx counts as a refusal. Status 0 from
        // checkTransport() and 5xx answers are passed on unchanged.
        if (refused.statusCode() < 400 || refused.statusCode() >= 500) throw;
        refusedAgain = true;
      }
      if (refusedAgain) {
        clearTokens();
        throw SyncApiException("Authentication failed", 401);
      }
    }
    response = co_await send(request);
  }
  // Redirects and other statuses below 400 count as success here. `allowed` lets a caller treat
  // chosen error statuses, such as 404, as an answer instead of an exception.
  if (response.status < 400) co_return response;
  if (std::find(allowed.begin(), allowed.end(), response.status) != allowed.end()) co_return response;
  throw SyncApiException("API error: " + response.bodyText(), response.status);
}

// Exchanges the configured credentials for a token pair; config fields that are not set go out as
// JSON null. The old tokens are replaced only after both new ones have been found in the answer,
// so a failed login leaves them as they were.
Task<void> SyncApiClient::login() {
  Json body = Json::object();
  auto orNull = [](const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); };
  body["username"] = orNull(config_.username);
  body["password"] = orNull(config_.password);
  body["device_id"] = orNull(config_.deviceId);
  body["device_name"] = orNull(config_.deviceName);
  body["platform"] = "linux";
  Request request{.method = "POST", .path = "/api/v2/auth/login/", .contentType = "application/json",
                  .body = jsonBody(body)};
  RelayResponse response = co_await send(request);
  OPENSSL_cleanse(request.body->data(), request.body->size());
  if (response.status != 200) throw SyncApiException("Login failed: " + response.bodyText(), response.status);
  const Json json = parseJson(response, "login");
  const auto access = json.find("access_token");
  const auto refresh = json.find("refresh_token");
  if (!json.is_object() || access == json.end() || !access->is_string() || refresh == json.end() ||
      !refresh->is_string()) {
    throw SyncFormatError("Relay login answer has no tokens");
  }
  wipe(accessToken_);
  wipe(refreshToken_);
  accessToken_ = access->get<std::string>();
  refreshToken_ = refresh->get<std::string>();
}

// Creates the account only. The answer's body is not read on success and no token is stored, so
// login() is still needed before authenticated calls.
Task<void> SyncApiClient::registerAccount() {
  Json body = Json::object();
  body["username"] = config_.username ? Json(*config_.username) : Json(nullptr);
  body["password"] = config_.password ? Json(*config_.password) : Json(nullptr);
  Request request{.method = "POST", .path = "/api/v2/auth/register/", .contentType = "application/json",
                  .body = jsonBody(body)};
  RelayResponse response = co_await send(request);
  OPENSSL_cleanse(request.body->data(), request.body->size());
  if (response.status != 200 && response.status != 201) {
    throw SyncApiException("Registration failed: " + response.bodyText(), response.status);
  }
}

// Trades the refresh token for a new access token through send(), so a 401 here comes back as a
// SyncApiException that request() can act on instead of starting another refresh.
Task<void> SyncApiClient::refreshAccessToken() {
  if (!refreshToken_) throw StateError("No refresh token available");
  Json body = Json::object();
  body["refresh_token"] = *refreshToken_;
  Request request{.method = "POST", .path = "/api/v2/auth/refresh/", .contentType = "application/json",
                  .body = jsonBody(body)};
  RelayResponse response = co_await send(request);
  OPENSSL_cleanse(request.body->data(), request.body->size());
  if (response.status != 200) throw SyncApiException("Token refresh failed: " + response.bodyText(), response.status);
  const Json json = parseJson(response, "token refresh");
  const auto access = json.is_object() ? json.find("access_token") : json.end();
  if (access == json.end() || !access->is_string()) throw SyncFormatError("Relay refresh answer has no access token");
  wipe(accessToken_);
  accessToken_ = access->get<std::string>();
  // The relay may omit a new refresh token; the current one then stays in use for the next
  // renewal.
  if (const auto refresh = json.find("refresh_token"); refresh != json.end() && refresh->is_string()) {
    wipe(refreshToken_);
    refreshToken_ = refresh->get<std::string>();
  }
}

Task<SyncVector> SyncApiClient::getVector() {
  RelayResponse response = co_await request(
      Request{.method = "GET", .path = "/api/v2/changes/vector", .auth = true, .contentType = "application/json"});
  co_return vectorFromAnswer(parseJson(response, "vector"), "Relay");
}

// Copies each origin's counter as sent, without a range check, so zero and negative values reach
// the caller. An empty "vectors" object is valid and gives an empty vector.
SyncVector SyncApiClient::vectorFromAnswer(const Json& answer, const char* speaker) {
  const auto vectors = answer.is_object() ? answer.find("vectors") : answer.end();
  if (vectors == answer.end() || !vectors->is_object()) {
    throw SyncFormatError(std::string(speaker) + " \"vectors\" must be an object");
  }
  SyncVector vector;
  for (const auto& [origin, counter] : vectors->items()) {
    if (!counter.is_number_integer()) throw SyncFormatError(std::string(speaker) + " vector entries must be integers");
    vector.set(origin, counter.get<std::int64_t>());
  }
  return vector;
}

// For a vector holding only a at 3, the JSON is {"a":3} and the query begins with
// have=%7B%22a%22%3A3%7D, followed by the limit.
std::string SyncApiClient::changesQuery(const SyncVector& have) {
  Json haveJson = Json::object();
  for (const auto& [origin, counter] : have) haveJson[origin] = counter;
  return "have=" + escapeComponent(haveJson.dump()) + "&limit=" + std::to_string(kPageSize);
}

std::string SyncApiClient::escapeComponent(std::string_view text) {
  // The temporary string supplies the terminating null that GLib needs. FALSE makes it escape
  // bytes outside ASCII too, so the result is plain ASCII. GLib allocates the result, hence the
  // copy and the g_free.
  char* escaped = g_uri_escape_string(std::string(text).c_str(), nullptr, FALSE);
  std::string out(escaped);
  g_free(escaped);
  return out;
}

// The second parameter has no name because it is not used; the page size is fixed in
// changesQuery().
Task<RemoteChanges> SyncApiClient::getChanges(SyncVector have, std::int64_t) {
  const std::string path = "/api/v2/changes/?" + changesQuery(have);
  RelayResponse response =
      co_await request(Request{.method = "GET", .path = path, .auth = true, .contentType = "application/json"});
  co_return changesFromAnswer(parseJson(response, "changes"), "Relay", StoredAt::textOrNull);
}

// Validates and decodes a whole page. One bad entry throws and discards the page, so a caller
// never receives part of it. Packets keep the order of the answer; counters are not checked for
// range or duplicates.
RemoteChanges SyncApiClient::changesFromAnswer(const Json& answer, const char* speaker, StoredAt storedAt) {
  const std::string who(speaker);
  if (!answer.is_object()) throw SyncFormatError(who + " changes answer must be an object");
  const auto changes = answer.find("changes");
  if (changes == answer.end() || !changes->is_array()) throw SyncFormatError(who + " \"changes\" must be an array");
  const auto hasMore = answer.find("has_more");
  if (hasMore == answer.end() || !hasMore->is_boolean()) {
    throw SyncFormatError(who + " \"has_more\" must be true or false");
  }
  RemoteChanges page;
  page.hasMore = hasMore->get<bool>();
  for (const Json& item : *changes) {
    if (!item.is_object()) throw SyncFormatError(who + " change must be an object");
    const auto origin = item.find("origin_device_id");
    const auto counter = item.find("counter");
    const auto payload = item.find("payload");
    const auto stored = item.find("stored_at");
    if (origin == item.end() || !origin->is_string()) throw SyncFormatError(who + " \"origin_device_id\" must be a string");
    if (counter == item.end() || !counter->is_number_integer()) throw SyncFormatError(who + " \"counter\" must be an integer");
    if (payload == item.end() || !payload->is_string()) throw SyncFormatError(who + " \"payload\" must be a string");
    // "stored_at" is checked but not kept. A missing one passes in both modes; null passes only
    // with textOrNull.
    if (stored != item.end() && !stored->is_string() && !(storedAt == StoredAt::textOrNull && stored->is_null())) {
      throw SyncFormatError(who + (storedAt == StoredAt::textOrNull ? " \"stored_at\" must be a string or null"
                                                                   : " \"stored_at\" must be a string"));
    }
    std::optional<std::vector<std::uint8_t>> bytes = base64Decode(payload->get<std::string>());
    if (!bytes) throw SyncFormatError(who + " \"payload\" is not Base64");
    page.changes.push_back(RemotePacket{origin->get<std::string>(), counter->get<std::int64_t>(), std::move(*bytes)});
  }
  return page;
}

std::map<std::int64_t, std::string> SyncApiClient::parseStreamHashes(std::string_view text) {
  const Json json = parseBoundedJson<Json>(text);
  if (json.is_discarded()) throw SyncFormatError("Stream hashes answer is not JSON");
  if (!json.is_object()) throw SyncFormatError("Stream hashes answer must be an object");
  std::map<std::int64_t, std::string> hashes;
  const auto it = json.find("hashes");
  if (it == json.end() || it->is_null()) return hashes;
  if (!it->is_object()) throw SyncFormatError("Stream \"hashes\" must be an object");
  for (const auto& [key, value] : it->items()) {
    std::int64_t counter = 0;
    // from_chars ignores the locale and must consume the entire key: "12" is taken, while "12x",
    // "+5" and a number too large for 64 bits are skipped. "-3" is a valid integer and is kept.
    // "7" and "07" give the same counter, and the later entry wins.
    const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), counter);
    if (key.empty() || error != std::errc() || end != key.data() + key.size()) continue;
    if (!value.is_string() || value.get<std::string>().empty()) continue;
    hashes[counter] = value.get<std::string>();
  }
  return hashes;
}

// None and an empty map differ: none means the relay answered 404, an empty map means it answered
// but listed no usable hashes. Only `device` is escaped, as the two numbers cannot contain
// reserved characters.
Task<std::optional<std::map<std::int64_t, std::string>>> SyncApiClient::getStreamHashes(std::string device,
                                                                                       std::int64_t from,
                                                                                       std::int64_t to) {
  const std::string path = "/api/v2/changes/hashes?device=" + escapeComponent(device) +
                           "&from=" + std::to_string(from) + "&to=" + std::to_string(to);
  RelayResponse response =
      co_await request(Request{.method = "GET", .path = path, .auth = true, .contentType = "application/json"}, {404});
  if (response.status == 404) co_return std::nullopt;
  co_return parseStreamHashes(response.bodyText());
}

// Sends the payload as the raw body and everything about it in headers. Errors of 400 and above
// have already thrown in request(), so the status only separates 201, a new packet, from other
// successes, which count as already held.
Task<PacketUploadOutcome> SyncApiClient::uploadPacket(std::vector<std::string> blobIds, std::int64_t counter,
                                                      std::string originDeviceId, std::vector<std::uint8_t> payload,
                                                      std::optional<SyncVector> snapshotCovers) {
  Request upload{.method = "POST", .path = "/api/v2/changes/", .auth = true,
                 .contentType = "application/octet-stream", .body = std::move(payload)};
  upload.extraHeaders.emplace_back("X-Qiv-Origin-Device", originDeviceId);
  upload.extraHeaders.emplace_back("X-Qiv-Counter", std::to_string(counter));
  if (snapshotCovers) {
    Json covers = Json::object();
    for (const auto& [origin, covered] : *snapshotCovers) covers[origin] = covered;
    upload.extraHeaders.emplace_back("X-Qiv-Snapshot-Covers", covers.dump());
  }
  if (!blobIds.empty()) {
    std::string joined;
    // The comma goes before each id except the first, so ids a1 and b2 give "a1,b2". With no ids
    // the header is left out entirely.
    for (const std::string& id : blobIds) joined += (joined.empty() ? "" : ",") + id;
    upload.extraHeaders.emplace_back("X-Qiv-Blobs", joined);
  }
  RelayResponse response = co_await request(std::move(upload));
  PacketUploadOutcome outcome;
  outcome.result = response.status == 201 ? PacketUploadResult::stored : PacketUploadResult::alreadyHeld;
  if (snapshotCovers) {
    try {
      const Json json = parseBoundedJson<Json>(response.body);
      if (json.is_object()) {
        // An empty "pruned" object gives figures of 0 and 0, while a missing or null one leaves
        // `prune` unset. A figure of the wrong type makes intOrZero throw, which the handler below
        // absorbs because the packet has already been accepted.
        if (const auto pruned = json.find("pruned"); pruned != json.end() && pruned->is_object()) {
          outcome.prune = RelayPruneResult{intOrZero(*pruned, "pruned_packets"), intOrZero(*pruned, "pruned_bytes")};
        }
      }
    } catch (const std::exception&) {
      // An answer that does not decode gives no prune figures, and no failure.
    }
  }
  co_return outcome;
}

// False means exactly a 404. Other error statuses throw, so a failing relay is not mistaken for a
// missing blob.
Task<bool> SyncApiClient::hasBlob(std::string id) {
  RelayResponse response =
      co_await request(Request{.method = "HEAD", .path = "/api/v2/blobs/" + id, .auth = true}, {404});
  co_return response.status != 404;
}

// The bytes move into the Request, which keeps them until request() returns, so a resend after a
// 401 still has the full body.
Task<void> SyncApiClient::putBlob(std::string id, std::vector<std::uint8_t> bytes) {
  co_await request(Request{.method = "PUT", .path = "/api/v2/blobs/" + id, .auth = true,
                           .contentType = "application/octet-stream", .body = std::move(bytes)});
}

Task<std::optional<std::vector<std::uint8_t>>> SyncApiClient::getBlob(std::string id) {
  RelayResponse response =
      co_await request(Request{.method = "GET", .path = "/api/v2/blobs/" + id, .auth = true}, {404});
  if (response.status == 404) co_return std::nullopt;
  co_return std::move(response.body);
}

// For a status other than 206 the server sent the blob from its start, so the slice says offset 0
// whatever was asked for. Callers have to place the bytes by the slice's own offset. Error
// statuses are not filtered here; getBlobSlice() handles 404 and 416 first.
BlobSlice SyncApiClient::sliceFrom(const RelayResponse& response, std::int64_t offset) {
  if (response.status != 206) {
    const auto length = static_cast<std::int64_t>(response.body.size());
    return BlobSlice{response.body, 0, length, false};
  }
  std::optional<std::int64_t> total;
  if (const std::optional<std::string> range = response.header("content-range")) {
    const std::size_t slash = range->rfind('/');
    if (slash != std::string::npos) {
      std::string_view tail = std::string_view(*range).substr(slash + 1);
      while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.front()))) tail.remove_prefix(1);
      while (!tail.empty() && std::isspace(static_cast<unsigned char>(tail.back()))) tail.remove_suffix(1);
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(tail.data(), tail.data() + tail.size(), value);
      if (!tail.empty() && error == std::errc() && end == tail.data() + tail.size()) total = value;
    }
  }
  return BlobSlice{response.body, offset, total, true};
}

Task<std::optional<BlobSlice>> SyncApiClient::getBlobSlice(std::string id, std::int64_t, std::int64_t offset) {
  Request ranged{.method = "GET", .path = "/api/v2/blobs/" + id, .auth = true};
  // The end of an HTTP byte range is inclusive, hence the - 1: with slices of 524288 bytes, offset
  // 524288 asks for 524288-1048575.
  ranged.extraHeaders.emplace_back(
      "Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + kBlobSliceBytes - 1));
  RelayResponse response = co_await request(std::move(ranged), {404, 416});
  if (response.status == 404) co_return std::nullopt;
  // The relay cannot satisfy the range, for instance because the offset lies at or past the end.
  // The whole blob is fetched instead and returned from offset 0; it can be gone by then, which
  // gives none.
  if (response.status == 416) {
    std::optional<std::vector<std::uint8_t>> whole = co_await getBlob(id);
    if (!whole) co_return std::nullopt;
    // The length is read before the move in the next statement, which leaves the vector without
    // its contents.
    const auto length = static_cast<std::int64_t>(whole->size());
    co_return BlobSlice{std::move(*whole), 0, length, false};
  }
  co_return sliceFrom(response, offset);
}

// Absent figures read as 0 and absent names as empty, so an answer with fewer fields still works;
// a field of the wrong type throws.
Task<RelayUsage> SyncApiClient::getUsage() {
  RelayResponse response = co_await request(
      Request{.method = "GET", .path = "/api/v2/changes/usage", .auth = true, .contentType = "application/json"});
  const Json json = parseJson(response, "usage");
  if (!json.is_object()) throw SyncFormatError("Relay usage answer must be an object");
  // Filled by position, so the order must follow RelayUsage; the empty braces stand for `devices`,
  // which is filled below.
  RelayUsage usage{intOrZero(json, "packets"), intOrZero(json, "bytes"), {}, intOrZero(json, "blobs"),
                   intOrZero(json, "blob_bytes")};
  if (const auto devices = json.find("devices"); devices != json.end() && !devices->is_null()) {
    if (!devices->is_array()) throw SyncFormatError("Relay \"devices\" must be a list");
    for (const Json& device : *devices) {
      if (!device.is_object()) throw SyncFormatError("Relay device usage must be an object");
      usage.devices.push_back(RelayDeviceUsage{textOrEmpty(device, "device_id"), textOrEmpty(device, "device_name"),
                                               intOrZero(device, "packets"), intOrZero(device, "bytes"),
                                               intOrZero(device, "first_counter"), intOrZero(device, "last_counter"),
                                               intOrZero(device, "snapshots")});
    }
  }
  co_return usage;
}

// Uses send() so that a 401 cannot start a token refresh, and turns the transport check off
// because no credentials are sent, which lets a plain http server be probed. The catch-all also
// turns cancellation and a disposed client into false.
Task<bool> SyncApiClient::testConnection() {
  try {
    RelayResponse response = co_await send(Request{.method = "GET", .path = "/health", .secret = false});
    co_return response.status == 200;
  } catch (...) {
    co_return false;
  }
}

}  // namespace qiv
